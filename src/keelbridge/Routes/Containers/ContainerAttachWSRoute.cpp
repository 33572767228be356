/*
 * Serves a container attach over a WebSocket. The handler looks the container up, builds a Session
 * and picks a producer: one that follows the log when the container is not stopped, or one that
 * parks pipes for the next start of a stopped container. The serve coroutine then drains the
 * outbox to the socket while receiveLoop queues client input, feedInput writes it to the process
 * and the producer fills the outbox. These tasks meet through the shared Session: input waits for
 * its started event, and its closed event ends the output.
 */
#include "Routes/Containers/ContainerAttachWSRoute.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "Http/HttpError.hpp"
#include "Http/WebSocketSession.hpp"
#include "Routes/Containers/AttachStreams.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using attach_streams::ParkedAttachment;
using attach_streams::Producer;

namespace {

// A second waiting attach gives policyViolation; serverError covers both pipes that could not be
// made and a start that never came.
enum CloseCode : std::uint16_t { goingAway = 1001, policyViolation = 1008, serverError = 1011 };

constexpr std::size_t heldInputMessages = 64;

// What one WebSocket attachment shares between its tasks.
struct Session {
  std::shared_ptr<Http::WebSocketSession> ws;
  std::shared_ptr<StreamOutbox> outbox;
  OneShotEvent closed;  // the client closed the socket (or it failed)
  // This default stands for a log that ended or a process that ran, so producers write it only for
  // other outcomes or to confirm it.
  std::uint16_t closeCode = goingAway;
  // Standard input: binary messages queue here until the process exists.
  bool wantsInput = false;
  std::shared_ptr<StreamOutbox> input;
  // Set by onStarted, and again by serve at the end, so a set event alone does not prove that a
  // process exists; feedInput therefore checks the pipe as well.
  OneShotEvent started;
  // Stays empty unless the client's input is wanted. The started callback fills it before setting
  // the event, and feedInput then takes it over.
  hostservice::UniqueFd stdinPipe;
};

// Reads the client's messages until it closes: binary ones go to the input queue.
asio::awaitable<void> receiveLoop(std::shared_ptr<Session> session) {
  while (auto message = co_await session->ws->receive()) {
    // Unwanted and text messages are dropped, but reading goes on, because the end of this loop is
    // how a closed socket is noticed.
    if (!session->wantsInput || !message->binary) continue;
    co_await session->input->push(std::move(message->data));
  }
  session->closed.set();
  // After the start, feedInput is reading the queue, so it is ended in order and what is queued
  // can still reach the process. Before the start nobody reads it, so it is abandoned.
  if (session->started.isSet()) co_await session->input->end();
  else session->input->clientGone();
}

// Writes the queued input to the process once it exists; the pipe closes with the input.
asio::awaitable<void> feedInput(std::shared_ptr<Session> session) {
  co_await session->started.wait();
  if (!session->stdinPipe) co_return;
  std::function<asio::awaitable<std::optional<std::string>>()> next = [session]() { return session->input->next(); };
  co_await feedStdin(std::move(session->stdinPipe), next);
  // The feeder was the queue's reader. Marking it gone lets receiveLoop's later pushes fail; the
  // loop ignores their result and keeps watching for the close.
  session->input->clientGone();
}

// Runs the producer, writes its output as binary messages and closes with the code it left.
asio::awaitable<void> serve(std::shared_ptr<Session> session, Producer producer) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, receiveLoop(session), asio::detached);
  asio::co_spawn(executor, feedInput(session), asio::detached);
  attach_streams::spawnProducer(executor, std::move(producer), session->outbox);
  std::function<asio::awaitable<void>(std::string_view)> send = [session](std::string_view bytes) {
    return session->ws->send(bytes, true);
  };
  auto clientClosed = [session]() -> asio::awaitable<void> { co_await session->closed.wait(); };
  try {
    // Whichever side succeeds first cancels the other. A drain that throws does not count as
    // success, so the wait then lasts until closed is set.
    co_await (session->outbox->drainTo(send) || clientClosed());
  } catch (...) {
  }
  // Tells the producer that its output has no taker any more, which matters when the client left
  // first.
  session->outbox->clientGone();
  // The code is read only now, after the drain, so that a value the producer left in the session
  // is the one sent.
  co_await session->ws->close(session->closeCode);
  // Nothing more will start: a feeder still waiting gives up.
  session->started.set();
}

Producer runningProducer(std::shared_ptr<Session> session, const hostservice::ContainerSnapshot& container,
                         const ContainerAttachWSQuery& query, const Http::Request& req, const AttachServices& services) {
  auto follow = std::make_shared<attach_streams::LogFollow>();
  follow->container = container;
  follow->stream = query.stream.value_or(false);
  follow->framing = OutputFraming::raw;
  follow->broadcaster = attach_streams::broadcasterOf(req);
  follow->services = services;
  // An absent flag counts as false. With neither logs nor stream the producer returns at once: no
  // "attach" is published and the socket closes with the default code.
  bool any = query.logs.value_or(false) || follow->stream;
  return [follow, any](std::shared_ptr<StreamOutbox> outbox) -> asio::awaitable<void> {
    if (!any) co_return;
    ContainerAttachRoute::publish(follow->broadcaster, follow->container, "attach");
    co_await attach_streams::followLog(follow, outbox);
  };
}

Producer stoppedProducer(std::shared_ptr<Session> session, const hostservice::ContainerSnapshot& container,
                         const ContainerAttachWSQuery& query, Http::Request& req, const AttachServices& services,
                         const asio::any_io_executor& executor) {
  bool isTTY = container.configuration.initProcess.terminal;
  // The input pipe is made in every case; output and error are on unless the query turns them off.
  // With a terminal there is no separate error channel, so an empty query gives input and output
  // there, and all three without one.
  unsigned channels = StdioPipes::standardInput;
  if (query.stdOut.value_or(true)) channels |= StdioPipes::standardOutput;
  if (query.stdErr.value_or(true) && !isTTY) channels |= StdioPipes::standardError;
  auto made = StdioPipes::make(channels);
  if (!made) {
    session->closeCode = serverError;
    return [](std::shared_ptr<StreamOutbox>) -> asio::awaitable<void> { co_return; };
  }
  auto pipes = std::make_shared<StdioPipes>(std::move(*made));
  // Decided before serve spawns receiveLoop, so the loop sees the final value from the first
  // message on.
  session->wantsInput = query.stdIn.value_or(false);
  if (!session->wantsInput) attach_streams::withoutClientInput(*pipes, container);
  auto token = PendingAttachStart::shared().park(container.configuration.id, pipes, executor);
  // Another attach already waits for this container. The pipes were not taken over, so they are
  // closed here, and the empty producer leaves serve nothing to send but the close code.
  if (!token) {
    pipes->closeAll();
    session->closeCode = policyViolation;
    return [](std::shared_ptr<StreamOutbox>) -> asio::awaitable<void> { co_return; };
  }
  auto attachment = std::make_shared<ParkedAttachment>(container, pipes, *token, req, services);
  attachment->stdoutFraming = OutputFraming::raw;
  attachment->stderrFraming = OutputFraming::raw;
  return [session, attachment](std::shared_ptr<StreamOutbox> outbox) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::function<asio::awaitable<void>()> clientGone = [session]() { return session->closed.wait(); };
    auto onStarted = [session, attachment, executor](const attach_streams::Process&) {
      ContainerAttachRoute::publish(attachment->broadcaster, attachment->container, "attach");
      // The write end must be in the session before started is set, since feedInput looks at it as
      // soon as it wakes and gives up if it is empty.
      if (session->wantsInput) session->stdinPipe = std::move(attachment->pipes->stdinPipe->write);
      session->started.set();
      if (!attachment->broadcaster) return;
      // A client that leaves while the process runs is a "detach".
      auto detach = [session, attachment]() -> asio::awaitable<void> {
        co_await session->closed.wait();
        // A stored exit code means the process ended before the socket did, so the close is no
        // detach.
        if (!ContainerExitCodeStore::shared().get(attachment->nativeId))
          ContainerAttachRoute::publish(attachment->broadcaster, attachment->container, "detach");
      };
      asio::co_spawn(executor, detach, asio::detached);
    };
    bool ran = co_await attach_streams::runParkedAttachment(attachment, outbox, clientGone, onStarted);
    session->closeCode = ran ? goingAway : serverError;
  };
}

}  // namespace

RouteHandler ContainerAttachWSRoute::handler(AttachServices services) {
  return [services = std::move(services)](Http::Request& req) -> Http::awaitable<Http::Response> {
    auto id = req.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    auto query = ContainerAttachWSQuery::decode(req);
    auto container = co_await ContainerAttachRoute::preparedContainer(*id, *services.client);
    // The socket function runs after this handler has returned and keeps just the address, so the
    // request must still exist when the producer is built from it.
    Http::Request* request = &req;
    // Errors up to here are answered as plain HTTP statuses; once the socket is open, an outcome
    // can be told only by its close code.
    co_return Http::Response::webSocket(
        [services, container, query, request](std::shared_ptr<Http::WebSocketSession> ws) -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          auto session = std::make_shared<Session>();
          session->ws = ws;
          session->outbox = std::make_shared<StreamOutbox>(executor);
          session->input = std::make_shared<StreamOutbox>(executor, heldInputMessages);
          Producer producer;
          // Uses the status from the look-up above. Every status other than stopped, such as
          // stopping, takes the log-following path.
          if (container.status == hostservice::RuntimeStatus::stopped) {
            if (services.ensureDNSSidecarBeforeStart) co_await services.ensureDNSSidecarBeforeStart(container, *request);
            producer = stoppedProducer(session, container, query, *request, services, executor);
          } else {
            producer = runningProducer(session, container, query, *request, services);
          }
          co_await serve(session, std::move(producer));
        });
  };
}

}  // namespace keelbridge
