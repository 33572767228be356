#pragma once
// The stream side shared by the HTTP and WebSocket attach routes: an attachment parked for a
// container's next start, run from the start's hand-off to the recorded exit.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <hostservice/Client.hpp>

#include "Routes/Containers/ContainerAttachRoute.hpp"
#include "Utilities/Server/StreamPumps.hpp"

namespace keelbridge {

class EventBroadcaster;
class KeelbridgeDNSServer;

namespace attach_streams {

using Process = std::shared_ptr<hostservice::ClientProcess>;

// The event broadcaster and DNS server in the request's application storage (either may be
// absent).
std::shared_ptr<EventBroadcaster> broadcasterOf(const Http::Request& req);
std::shared_ptr<KeelbridgeDNSServer> dnsServerOf(const Http::Request& req);

// One attachment to a container that has not started yet.
struct ParkedAttachment {
  hostservice::ContainerSnapshot container;
  std::string nativeId;
  std::string dockerId;  // always the container's Docker ID, whatever reference the client used
  std::string image;
  std::map<std::string, std::string> labels;  // restored keys
  std::shared_ptr<StdioPipes> pipes;
  std::string token;
  DockerStreamFrame::StreamType stdoutType = DockerStreamFrame::StreamType::stdOut;
  OutputFraming stdoutFraming = OutputFraming::multiplexed;
  OutputFraming stderrFraming = OutputFraming::multiplexed;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::shared_ptr<KeelbridgeDNSServer> dnsServer;
  AttachServices services;

  ParkedAttachment(const hostservice::ContainerSnapshot& container, std::shared_ptr<StdioPipes> pipes,
                   std::string token, Http::Request& req, const AttachServices& services);
};

// Waits for the start (or for `clientGone`, which releases the parked pipes), then registers
// the process, calls `onStarted`, pumps its output into `outbox` and runs the exit monitor.
// Returns once the exit is recorded and the pumps reached end of file (or ran out of time);
// false when no process came. Never fails. The caller ends the outbox afterwards.
boost::asio::awaitable<bool> runParkedAttachment(std::shared_ptr<ParkedAttachment> attachment,
                                                 std::shared_ptr<StreamOutbox> outbox,
                                                 std::function<boost::asio::awaitable<void>()> clientGone,
                                                 std::function<void(const Process&)> onStarted);

// The stdin pipe of a parked attachment whose client sends no input: a container whose
// standard input is held open (created with OpenStdin) gets none, so that the host service keeps
// it open; any other reads end of input at once.
void withoutClientInput(StdioPipes& pipes, const hostservice::ContainerSnapshot& container);

// For an attachment with input to a running container created with OpenStdin: the write end of
// a pipe whose read end now feeds the container's standard input (closing it ends that input).
// Empty when the container takes no input or the host service refuses it.
boost::asio::awaitable<hostservice::UniqueFd> runningInput(const hostservice::ContainerSnapshot& container,
                                                           const AttachServices& services);

// What a stream queues for its client. It runs as a task of its own (spawnProducer): the
// client leaving never cancels it. The outbox is ended when it returns.
using Producer = std::function<boost::asio::awaitable<void>(std::shared_ptr<StreamOutbox>)>;
void spawnProducer(const boost::asio::any_io_executor& executor, Producer producer,
                   std::shared_ptr<StreamOutbox> outbox);

// Following a running container's output log.
struct LogFollow {
  hostservice::ContainerSnapshot container;
  bool stream = false;  // false: what the log holds now, then the end
  OutputFraming framing = OutputFraming::multiplexed;
  DockerStreamFrame::StreamType streamType = DockerStreamFrame::StreamType::stdOut;
  std::shared_ptr<EventBroadcaster> broadcaster;
  AttachServices services;
};

// Sends the log from its start in pieces of at most 4096 bytes, then (with `stream`) what
// comes, until the container no longer runs. A client that leaves while the container runs
// and `stream` is set gets a "detach" event. The log handle is closed at the end.
boost::asio::awaitable<void> followLog(std::shared_ptr<LogFollow> follow, std::shared_ptr<StreamOutbox> outbox);

// A pause that a cancelled caller sleeps through too.
boost::asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration);

}  // namespace attach_streams
}  // namespace keelbridge
