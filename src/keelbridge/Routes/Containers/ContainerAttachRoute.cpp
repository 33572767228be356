/*
 * Answers attach requests by connecting a client to a container's output and, when asked, its
 * input. A running container has its log followed; a stopped one has pipes parked under its native
 * ID until the next start takes them. Either way a producer task fills a StreamOutbox, while the
 * answer, a streamed 200 or an upgraded connection, drains it to the client. The two sides share
 * only that outbox: the producer outlives a departing client and learns of the departure through
 * clientGone(). Pipes have to be parked before the answer is returned, so that a start that
 * follows finds them.
 */
#include "Routes/Containers/ContainerAttachRoute.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Http/UpgradedConnection.hpp"
#include "Routes/Containers/AttachStreams.hpp"
#include "Routes/Containers/ContainerLookup.hpp"
#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"
#include "Utilities/Server/StreamPumps.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using attach_streams::ParkedAttachment;
using attach_streams::LogFollow;
using attach_streams::Producer;
using attach_streams::spawnProducer;
using attach_streams::sleepFor;
using hostservice::RuntimeStatus;
using StreamType = DockerStreamFrame::StreamType;

namespace {

constexpr const char* rawStreamType = "application/vnd.docker.raw-stream";
constexpr const char* multiplexedStreamType = "application/vnd.docker.multiplexed-stream";
// Upper bound on how long an upgraded connection stays half open after our side has finished
// sending.
constexpr std::chrono::seconds peerCloseWait{10};

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absent parameter gives nullopt, so each attach path can apply its own default. Case is
// ignored: "True" becomes "true" and is accepted, while "off" or an empty value matches no word
// and is answered with 400.
std::optional<bool> queryBoolean(const Http::Request& request, const char* key) {
  auto value = request.query(key);
  if (!value) return std::nullopt;
  auto word = lowered(*value);
  if (word == "1" || word == "true" || word == "on") return true;
  if (word == "0" || word == "false") return false;
  throw Http::HttpError(400, std::string("Invalid value of query parameter \"") + key + "\": \"" + *value +
                                 "\" is not a Boolean");
}

const char* contentTypeFor(bool isTTY) { return isTTY ? rawStreamType : multiplexedStreamType; }

// A cancellable pause.
asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  // Cancellation makes async_wait throw, which is what ends the polling loops built on this pause
  // when the other side of a `||` finishes first.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A feeder of the process's standard input for a streamed answer; empty when none.
using StdinFeeder = std::function<asio::awaitable<void>()>;

// 200 with only the Content-Type; the body is what the producer queues.
Http::Response streamedAnswer(bool isTTY, Producer producer, StdinFeeder stdinFeeder = nullptr) {
  auto contentType = contentTypeFor(isTTY);
  auto response = Http::Response::stream(
      200,
      [producer = std::move(producer), stdinFeeder = std::move(stdinFeeder)](Http::BodyWriter& writer) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Shared ownership lets the producer task go on using the outbox after this body coroutine
        // has returned.
        auto outbox = std::make_shared<StreamOutbox>(executor);
        spawnProducer(executor, producer, outbox);
        std::function<asio::awaitable<void>(std::string_view)> write = [&writer](std::string_view bytes) {
          return writer.write(bytes);
        };
        auto closed = [&writer, outbox]() -> asio::awaitable<void> { co_await writer.waitUntilClosed(); };
        auto feed = [&stdinFeeder]() -> asio::awaitable<void> {
          if (stdinFeeder) co_await stdinFeeder();
          // The body may end before the output does: wait for the output.
          asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          // A timer set to the maximum time point does not expire in practice, so this wait ends
          // by cancellation. as_tuple delivers that as a result value instead of an exception.
          co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        try {
          // The first branch to succeed cancels the others: the outbox is drained to its end, or
          // the client has closed. A branch that throws does not win the race, so a failing stdin
          // feeder leaves the output running.
          co_await (outbox->drainTo(write) || closed() || feed());
        } catch (...) {
        }
        // Reached on each way out, including a complete drain. It therefore means that nobody
        // reads the outbox any more, not that the client left early.
        outbox->clientGone();
      },
      contentType);
  // Replaces the whole header set, so nothing that Response::stream may have added besides the
  // type survives.
  response.headers = Http::Headers{{"Content-Type", contentType}};
  return response;
}

// Polls until the client has closed the connection (a half-close does not count).
asio::awaitable<void> untilPeerClosed(std::shared_ptr<Http::UpgradedConnection> connection,
                                      std::chrono::milliseconds interval) {
  while (!connection->peerClosed()) co_await pause(interval);
}

// Ends an upgraded connection: our sending side first, so the client reads end of file; then
// the connection once the client has closed it too (or after a while).
asio::awaitable<void> finishUpgraded(std::shared_ptr<Http::UpgradedConnection> connection,
                                     std::chrono::milliseconds interval) {
  // The order matters: closing at once would leave the client no chance to finish its own side.
  // The wait ends when the peer closes or after peerCloseWait, and an exception from it still
  // leads to close().
  connection->shutdownSend();
  try {
    co_await (untilPeerClosed(connection, interval) || pause(peerCloseWait));
  } catch (...) {
  }
  connection->close();
}

// 101 with "Connection: Upgrade", "Upgrade: tcp" (and the Content-Type when given); the
// client's bytes go to the DockerTCPHandler the producer factory is given.
using UpgradedProducer = std::function<Producer(std::shared_ptr<DockerTCPHandler>)>;

Http::Response upgradedAnswer(const std::string& nativeId, bool isTTY, bool withContentType,
                              std::chrono::milliseconds pollInterval, UpgradedProducer makeProducer) {
  auto response = DockerTCPUpgrader::makeResponse(
      nativeId, isTTY,
      [makeProducer = std::move(makeProducer), pollInterval](std::shared_ptr<Http::UpgradedConnection> connection,
                                                             std::shared_ptr<DockerTCPHandler> handler) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto outbox = std::make_shared<StreamOutbox>(executor);
        // The factory runs only now, when the upgraded connection and its handler exist, which is
        // what lets a producer hook the handler up to the container's input.
        spawnProducer(executor, makeProducer(handler), outbox);
        std::function<asio::awaitable<void>(std::string_view)> write = [connection](std::string_view bytes) {
          return connection->write(bytes);
        };
        try {
          co_await (outbox->drainTo(write) || untilPeerClosed(connection, pollInterval));
        } catch (...) {
        }
        // Signalled before the closing handshake, so the producer does not have to wait up to ten
        // seconds to learn that its output is no longer read.
        outbox->clientGone();
        co_await finishUpgraded(connection, pollInterval);
      });
  if (withContentType) {
    // The fields are copied behind a new list's first entry so that Content-Type precedes the
    // upgrade headers.
    Http::Headers headers{{"Content-Type", contentTypeFor(isTTY)}};
    for (const auto& [name, value] : response.headers.fields()) headers.add(name, value);
    response.headers = std::move(headers);
  }
  return response;
}

// Streamed: the request body goes to `input` until it ends.
StdinFeeder bodyFeeder(Http::Request& req, std::shared_ptr<hostservice::UniqueFd> input) {
  // Only a pointer is kept, so the request must stay alive for as long as the streamed body runs.
  Http::Request* request = &req;
  return [input, request]() -> asio::awaitable<void> {
    // With an empty descriptor the request body is left unread. The check happens when the feeder
    // runs, not when it is made, so the descriptor may be filled in between.
    if (!*input) co_return;
    std::function<asio::awaitable<std::optional<std::string>>()> next = [request]() {
      return request->readBodyChunk();
    };
    // The descriptor is moved out, so a second run of this feeder would find it empty and return.
    co_await feedStdin(std::move(*input), next);
  };
}

// `input`: the write end into the container's held-open standard input, or empty.
Http::Response attachRunning(Http::Request& req, const hostservice::ContainerSnapshot& container,
                             const ContainerAttachQuery& query, bool isTTY, bool upgrade,
                             const AttachServices& services, hostservice::UniqueFd input) {
  auto follow = std::make_shared<LogFollow>();
  follow->container = container;
  follow->framing = isTTY ? OutputFraming::raw : OutputFraming::multiplexed;
  follow->stream = query.stream.value_or(false);
  // The log is sent under a single stream type. stderr=1 without stdout labels the frames stdErr;
  // stderr=1 with stdout=1, or neither, labels them stdOut.
  follow->streamType = query.stdErr.value_or(false) && !query.stdOut.value_or(false) ? StreamType::stdErr
                                                                                   : StreamType::stdOut;
  follow->broadcaster = attach_streams::broadcasterOf(req);
  follow->services = services;
  ContainerAttachRoute::publish(follow->broadcaster, container, "attach");
  Producer producer = [follow](std::shared_ptr<StreamOutbox> outbox) { return attach_streams::followLog(follow, outbox); };
  // UniqueFd is moved rather than copied, while std::function needs copyable captures; the shared
  // pointer lets the lambdas carry it.
  auto stdinWriter = std::make_shared<hostservice::UniqueFd>(std::move(input));
  if (upgrade)
    return upgradedAnswer(container.configuration.id, isTTY, true, services.timing.connectionPoll,
                          [producer, stdinWriter](std::shared_ptr<DockerTCPHandler> handler) {
                            // Without an input descriptor the handler is left without a writer.
                            if (*stdinWriter) handler->setStdinWriter(std::move(*stdinWriter));
                            return producer;
                          });
  return streamedAnswer(isTTY, producer, bodyFeeder(req, stdinWriter));
}

// ---- stopped container: pipes parked for its next start

// The attachment's run from the start to the recorded exit, with `clientGone` watching the
// client while it waits for the start.
Producer parkedProducer(std::shared_ptr<ParkedAttachment> attachment, bool isTTY,
                        std::function<void(const attach_streams::Process&)> onStarted) {
  return [attachment, isTTY, onStarted](std::shared_ptr<StreamOutbox> outbox) -> asio::awaitable<void> {
    auto interval = attachment->services.timing.probeInterval;
    // Watches for the client's departure during the wait for the start. The lambda shares
    // ownership of the outbox, which untilWriteFails takes only by reference.
    std::function<asio::awaitable<void>()> clientGone = [outbox, isTTY, interval]() {
      return ContainerAttachRoute::untilWriteFails(*outbox, isTTY, interval);
    };
    co_await attach_streams::runParkedAttachment(attachment, outbox, clientGone, onStarted);
  };
}

// The client's leaving after the start, while the process runs, is a "detach".
void publishDetachWhenClientLeaves(std::shared_ptr<ParkedAttachment> attachment, std::shared_ptr<StreamOutbox> outbox,
                                   const asio::any_io_executor& executor) {
  // The watcher exists only to publish, so without a broadcaster no task is spawned.
  if (!attachment->broadcaster) return;
  asio::co_spawn(
      executor,
      [attachment, outbox]() -> asio::awaitable<void> {
        co_await outbox->untilClientGone();
        // The outbox also reports the client gone after a normal end of output. A recorded exit
        // code tells the cases apart: if one is present the process has finished, and no "detach"
        // is due.
        if (!ContainerExitCodeStore::shared().get(attachment->nativeId))
          ContainerAttachRoute::publish(attachment->broadcaster, attachment->container, "detach");
      },
      asio::detached);
}

// Makes the pipe set or answers 500.
std::shared_ptr<StdioPipes> makePipes(unsigned channels) {
  auto pipes = StdioPipes::make(channels);
  if (!pipes) throw Http::HttpError(500, "Failed to create stdio pipes");
  return std::make_shared<StdioPipes>(std::move(*pipes));
}

Http::Response attachStoppedOutputOnly(Http::Request& req, const hostservice::ContainerSnapshot& container,
                                       const ContainerAttachQuery& query, bool isTTY, bool upgrade,
                                       const AttachServices& services, const asio::any_io_executor& executor) {
  // The input pipe is made even though this client sends nothing; withoutClientInput then settles
  // what the process will read. With no output parameters the set is input and stdout, and
  // stderr=1 adds the error pipe unless the container has a terminal.
  unsigned channels = StdioPipes::standardInput;
  if (query.stdOut.value_or(true)) channels |= StdioPipes::standardOutput;
  if (query.stdErr.value_or(false) && !isTTY) channels |= StdioPipes::standardError;
  auto pipes = makePipes(channels);
  // Has to happen before parking, because from then on a start may take the pipes.
  attach_streams::withoutClientInput(*pipes, container);
  // Throws 409 when another client is already waiting, which is why the "attach" event is
  // published only further down.
  auto token = ContainerAttachRoute::parkForStart(container, pipes, executor);

  auto attachment = std::make_shared<ParkedAttachment>(container, pipes, token, req, services);
  // Applies to the stdout pipe. With stdout=0 and stderr=1 on a terminal, channels holds only
  // standard input, so no output pipe uses this label.
  attachment->stdoutType = query.stdErr.value_or(false) && !query.stdOut.value_or(false) ? StreamType::stdErr
                                                                                       : StreamType::stdOut;
  attachment->stdoutFraming = isTTY ? OutputFraming::raw : OutputFraming::multiplexed;
  ContainerAttachRoute::publish(attachment->broadcaster, container, "attach");
  auto producer = parkedProducer(attachment, isTTY, nullptr);
  if (upgrade)
    return upgradedAnswer(attachment->nativeId, isTTY, true, services.timing.connectionPoll,
                          [producer](std::shared_ptr<DockerTCPHandler>) { return producer; });
  return streamedAnswer(isTTY, producer);
}

Http::Response createContainerForAttachment(Http::Request& req, const hostservice::ContainerSnapshot& container,
                                            const ContainerAttachQuery& query, bool shouldUpgrade, bool isTTY,
                                            const AttachServices& services, const asio::any_io_executor& executor) {
  // Here stderr defaults to on, unlike the output-only path: without output parameters a container
  // that has no terminal gets all three pipes.
  unsigned channels = StdioPipes::standardInput;
  if (query.stdOut.value_or(true)) channels |= StdioPipes::standardOutput;
  if (query.stdErr.value_or(true) && !isTTY) channels |= StdioPipes::standardError;
  auto pipes = makePipes(channels);
  auto token = ContainerAttachRoute::parkForStart(container, pipes, executor);

  auto attachment = std::make_shared<ParkedAttachment>(container, pipes, token, req, services);
  attachment->stdoutFraming = isTTY ? OutputFraming::raw : OutputFraming::multiplexed;
  ContainerAttachRoute::publish(attachment->broadcaster, container, "attach");

  if (shouldUpgrade) {
    return upgradedAnswer(
        attachment->nativeId, isTTY, false, services.timing.connectionPoll,
        [attachment, isTTY](std::shared_ptr<DockerTCPHandler> handler) -> Producer {
          return [attachment, isTTY, handler](std::shared_ptr<StreamOutbox> outbox) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // Runs once the process exists. Only then does the handler receive the write end of
            // the input pipe, and only then does the detach watcher begin, so a client that leaves
            // before the start causes no "detach" event.
            auto onStarted = [attachment, handler, outbox, executor](const attach_streams::Process&) {
              handler->setStdinWriter(std::move(attachment->pipes->stdinPipe->write));
              publishDetachWhenClientLeaves(attachment, outbox, executor);
            };
            // Kept in a local because a coroutine lambda's captures live in the closure, not in
            // the coroutine frame; the closure must last until the co_await below completes.
            auto producer = parkedProducer(attachment, isTTY, onStarted);
            co_await producer(outbox);
          };
        });
  }

  // Streamed: the request body is the process's input, fed once the process exists.
  struct StdinHandOver {
    // `ready` announces that `pipe` has its final value. The feeder reads `pipe` only after that
    // event, so the descriptor must be stored before the event is set.
    OneShotEvent ready;
    std::shared_ptr<hostservice::UniqueFd> pipe = std::make_shared<hostservice::UniqueFd>();
  };
  auto handOver = std::make_shared<StdinHandOver>();
  auto onStarted = [attachment, handOver](const attach_streams::Process&) {
    *handOver->pipe = std::move(attachment->pipes->stdinPipe->write);
    handOver->ready.set();
  };
  auto base = parkedProducer(attachment, isTTY, onStarted);
  Producer producer = [base, handOver](std::shared_ptr<StreamOutbox> outbox) -> asio::awaitable<void> {
    // Returns after the run has ended or when no process came. After a real start the event has
    // already been set by onStarted, so the call below then sets it a second time.
    co_await base(outbox);
    handOver->ready.set();  // no process: the feeder gives up
  };
  // Holds the same shared descriptor as the hand-over. It is still empty here and gets its value
  // in onStarted.
  StdinFeeder feedBody = bodyFeeder(req, handOver->pipe);
  StdinFeeder feeder = [handOver, feedBody]() -> asio::awaitable<void> {
    // Until the start, the request body is not read; if no process came, the pipe is still empty
    // and feedBody returns at once.
    co_await handOver->ready.wait();
    co_await feedBody();
  };
  return streamedAnswer(isTTY, producer, feeder);
}

asio::awaitable<Http::Response> handleAttachWithStdin(Http::Request& req, const hostservice::ContainerSnapshot& found,
                                                      const ContainerAttachQuery& query, bool isTTY,
                                                      const AttachServices& services) {
  bool shouldUpgrade = isRawStreamUpgradeRequest(req);
  const auto& nativeId = found.configuration.id;
  // Looked up again because the first snapshot may be stale: the DNS hook was possibly awaited
  // since then, and the container can have started meanwhile. A status other than stopped is
  // refused with 409, as parked pipes wait for a start.
  auto container = co_await lookUpContainer(*services.client, nativeId);
  if (!container) throw Http::HttpError(404, "No such container: " + nativeId);
  if (container->status != RuntimeStatus::stopped)
    throw Http::HttpError(409, "Container is in " + std::string(hostservice::statusName(container->status)) +
                                   " state and cannot be attached to");
  auto executor = co_await asio::this_coro::executor;
  co_return createContainerForAttachment(req, *container, query, shouldUpgrade, isTTY, services, executor);
}

}  // namespace

// ---- query and shared pieces

ContainerAttachQuery ContainerAttachQuery::decode(const Http::Request& request) {
  ContainerAttachQuery query;
  // The Booleans are decoded in this order, so the first malformed one determines the error text.
  // Absent values stay empty here and get their defaults in the attach paths.
  query.logs = queryBoolean(request, "logs");
  query.stream = queryBoolean(request, "stream");
  query.stdIn = queryBoolean(request, "stdin");
  query.stdOut = queryBoolean(request, "stdout");
  query.stdErr = queryBoolean(request, "stderr");
  query.detachKeys = request.query("detachKeys");
  return query;
}

bool ContainerAttachRoute::isUpgrade(const Http::Request& req) {
  // The whole value has to be "tcp" apart from case: "TCP" matches, but a list such as "tcp,
  // other" does not. Repeated headers are tried one by one.
  for (const auto& [name, value] : req.headers().fields())
    if (Http::Headers::namesEqual(name, "Upgrade") && lowered(value) == "tcp") return true;
  return false;
}

bool ContainerAttachRoute::hasConnectionUpgrade(const Http::Request& req) {
  // A substring test, because Connection is a list: "keep-alive, Upgrade" counts as an upgrade.
  for (const auto& [name, value] : req.headers().fields())
    if (Http::Headers::namesEqual(name, "Connection") && lowered(value).find("upgrade") != std::string::npos)
      return true;
  return false;
}

asio::awaitable<hostservice::ContainerSnapshot> ContainerAttachRoute::preparedContainer(const std::string& id,
                                                                                        ClientContainerProtocol& client) {
  auto found = co_await lookUpContainer(client, id);
  if (!found) throw Http::HttpError(404, "No such container: " + id);
  co_return std::move(*found);
}

std::string ContainerAttachRoute::parkForStart(const Container& container, const std::shared_ptr<StdioPipes>& pipes,
                                               const asio::any_io_executor& executor) {
  const auto& nativeId = container.configuration.id;
  // A container holds at most one waiting attachment; no token means the place is taken. The pipes
  // made for the refused client are then closed before the 409, so their descriptors do not
  // linger.
  auto token = PendingAttachStart::shared().park(nativeId, pipes, executor);
  if (!token) {
    pipes->closeAll();
    throw Http::HttpError(409, "Container " + nativeId + " already has a client attached and waiting for it to start");
  }
  return *token;
}

asio::awaitable<void> ContainerAttachRoute::untilWriteFails(StreamOutbox& outbox, bool isTTY,
                                                            std::chrono::milliseconds interval) {
  // Raw terminal output has no framing, so a probe's bytes would show up as output. The outbox's
  // own signal is used instead.
  if (isTTY) {
    co_await outbox.untilClientGone();
    co_return;
  }
  // A frame with an empty payload consists of its header alone, so the client's demultiplexer gets
  // no output from it, yet sending it makes a broken connection show up as a failed write.
  static const std::string probe = makeDockerFrame(StreamType::stdOut, "", false);
  for (;;) {
    // Pausing first means that a container started within one interval sends no probe at all.
    co_await pause(interval);
    if (!co_await outbox.push(probe)) co_return;
  }
}

void ContainerAttachRoute::publish(const std::shared_ptr<EventBroadcaster>& broadcaster, const Container& container,
                                   const std::string& status) {
  if (!broadcaster) return;
  broadcaster->broadcast(DockerEvent::simpleEvent(DockerContainerID::hexId(container), "container", status,
                                                  container.configuration.image.reference, container.configuration.id,
                                                  LabelNormalization::restore(container.configuration.labels)));
}

void ContainerAttachRoute::publish(const Http::Request& req, const Container& container, const std::string& status) {
  publish(attach_streams::broadcasterOf(req), container, status);
}

// ---- the route

asio::awaitable<Http::Response> ContainerAttachRoute::handleAttachRequest(Http::Request& req,
                                                                          const AttachServices& services) {
  auto id = req.parameter("id");
  if (!id) throw Http::HttpError(400, "Missing container ID");
  auto query = ContainerAttachQuery::decode(req);
  // Checked before the look-up, so a request with neither flag gets 400 even if the container does
  // not exist.
  if (!query.stream.value_or(false) && !query.logs.value_or(false))
    throw Http::HttpError(400, "Either the stream or logs parameter must be true");
  auto container = co_await preparedContainer(*id, *services.client);
  // Both headers are required; with only one of them the client gets the streamed 200 answer.
  bool upgrade = isUpgrade(req) && hasConnectionUpgrade(req);
  bool isTTY = container.configuration.initProcess.terminal;

  if (container.status == RuntimeStatus::stopped) {
    // The hook is optional and runs before the pipes are parked, so a failure in it leaves no
    // waiting attachment behind.
    if (services.ensureDNSSidecarBeforeStart) co_await services.ensureDNSSidecarBeforeStart(container, req);
    if (query.stdIn.value_or(false)) co_return co_await handleAttachWithStdin(req, container, query, isTTY, services);
    auto executor = co_await asio::this_coro::executor;
    co_return attachStoppedOutputOnly(req, container, query, isTTY, upgrade, services, executor);
  }
  // A running container created with OpenStdin takes the client's input.
  hostservice::UniqueFd input;
  // Each status other than stopped reaches this point, not just running. Without stdin=1, or when
  // no input can be had, the descriptor stays empty and the attachment only carries output.
  if (query.stdIn.value_or(false)) input = co_await attach_streams::runningInput(container, services);
  co_return attachRunning(req, container, query, isTTY, upgrade, services, std::move(input));
}

RouteHandler ContainerAttachRoute::handler(AttachServices services) {
  // The coroutine refers to `services` inside the closure, so the stored handler must outlive the
  // requests it is serving.
  return [services = std::move(services)](Http::Request& req) -> Http::awaitable<Http::Response> {
    co_return co_await handleAttachRequest(req, services);
  };
}

}  // namespace keelbridge
