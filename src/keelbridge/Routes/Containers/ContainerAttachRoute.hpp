#pragma once
// POST /containers/{id}/attach: the container's output (and, with stdin, its input) as a raw
// stream after a 101 upgrade ("Upgrade: tcp") or as a streamed 200 body. A running container's
// output log is followed; a stopped container gets pipes parked for its next start, and the
// stream ends once that process has exited and its exit was recorded. 400 on a bad query or
// neither stream nor logs, 404 for an unknown container, 409 when another attach already waits.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <hostservice/Client.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Lifecycle/ContainerProcessExitMonitor.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "Utilities/Server/StdioPipes.hpp"

namespace keelbridge {

class StreamOutbox;

// The query of an attach. Booleans read "1", "true", "on" / "0", "false" (any letter case);
// any other value fails the whole query with 400. Absent differs from false.
struct ContainerAttachQuery {
  std::optional<bool> logs;
  std::optional<bool> stream;
  std::optional<bool> stdIn;   // key "stdin"
  std::optional<bool> stdOut;  // key "stdout"
  std::optional<bool> stdErr;  // key "stderr"
  std::optional<std::string> detachKeys;

  static ContainerAttachQuery decode(const Http::Request& request);
};
// The WebSocket attach reads the same keys.
using ContainerAttachWSQuery = ContainerAttachQuery;

// Intervals of the attach streams; tests shorten them.
struct AttachTiming {
  std::chrono::milliseconds logHandleRetry{50};
  int logHandleAttempts = 200;                  // then the stream ends without output
  std::chrono::milliseconds followPoll{150};    // idle follow: one status query per poll
  std::chrono::milliseconds stoppedDrain{100};  // after the container is seen stopped
  std::chrono::milliseconds probeInterval{1000};
  std::chrono::milliseconds connectionPoll{100};  // upgraded: has the client closed?
  std::chrono::milliseconds outputAfterExit{2000};  // pumps' time to reach end of file after the exit
  std::chrono::nanoseconds outputFlushGrace{200'000'000};
  std::chrono::nanoseconds exitCodeRetryDelay{100'000'000};
};

// What the attach routes use besides the request.
struct AttachServices {
  std::shared_ptr<ClientContainerProtocol> client;
  // Fresh host-service clients for following a running container's log.
  std::shared_ptr<hostservice::ClientFactory> hostClients;
  // Before a stopped container is attached: makes sure its network's DNS forwarder exists.
  // Never fails; empty: nothing to do.
  std::function<Http::awaitable<void>(const hostservice::ContainerSnapshot&, Http::Request&)> ensureDNSSidecarBeforeStart;
  // Empty: ContainerProcessExitMonitor::defaultAutoRemoveCleanup.
  ContainerProcessExitMonitor::AutoRemoveCleanup autoRemoveCleanup;
  AttachTiming timing;
};

struct ContainerAttachRoute {
  using Container = hostservice::ContainerSnapshot;
  using Labels = std::map<std::string, std::string>;

  static RouteHandler handler(AttachServices services);
  static Http::awaitable<Http::Response> handleAttachRequest(Http::Request& req, const AttachServices& services);

  // The container of `id` under the look-up admission. 404 "No such container: <id>" when
  // none matches.
  static Http::awaitable<Container> preparedContainer(const std::string& id, ClientContainerProtocol& client);

  // Parks the pipes for the container's next start; 409 when an attach already waits (the
  // pipes are closed then).
  static std::string parkForStart(const Container& container, const std::shared_ptr<StdioPipes>& pipes,
                                  const boost::asio::any_io_executor& executor);

  // An empty stdout frame into `outbox` every interval until a push fails (the client is gone).
  // With a terminal nothing is written and it waits for the writer to find the client gone.
  static Http::awaitable<void> untilWriteFails(StreamOutbox& outbox, bool isTTY, std::chrono::milliseconds interval);

  // "attach" or "detach" of the container (nothing without a broadcaster in storage).
  static void publish(const Http::Request& req, const Container& container, const std::string& status);
  static void publish(const std::shared_ptr<class EventBroadcaster>& broadcaster, const Container& container,
                      const std::string& status);

  // Upgrade headers over all header lines: "Upgrade" with the value "tcp" and "Connection"
  // containing "upgrade" (letter case ignored).
  static bool isUpgrade(const Http::Request& req);
  static bool hasConnectionUpgrade(const Http::Request& req);
};

}  // namespace keelbridge
