/*
 * Carries a container's output to a client by pushing frames into a StreamOutbox. followLog reads
 * the log file of a container and polls it for more, while runParkedAttachment waits for a start
 * that is still to come, pumps the new process's pipes and then runs the exit monitor.
 * ParkedAttachment gathers beforehand what that later run needs from the request. spawnProducer
 * runs such a coroutine as its own task and ends the outbox after it.
 */
#include "Routes/Containers/AttachStreams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include "Clients/ClientServiceSupport.hpp"
#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace keelbridge::attach_streams {

namespace asio = boost::asio;
using hostservice::RuntimeStatus;

// Null both without an application and when nothing is stored under the key, so callers must test
// the result, as followLog does before it publishes.
std::shared_ptr<EventBroadcaster> broadcasterOf(const Http::Request& req) {
  if (!req.hasApplication()) return nullptr;
  return req.application().storage().get<EventBroadcasterKey>().value_or(nullptr);
}

// May be null for the same two reasons as broadcasterOf; runParkedAttachment passes it on to the
// exit monitor as it is.
std::shared_ptr<KeelbridgeDNSServer> dnsServerOf(const Http::Request& req) {
  if (!req.hasApplication()) return nullptr;
  return req.application().storage().get<KeelbridgeDNSServerKey>().value_or(nullptr);
}

// With openStdin the pipe is dropped whole. Without it only the write end is closed: the read end
// stays, and its reader finds end of file instead of waiting for input that nobody will send.
void withoutClientInput(StdioPipes& pipes, const hostservice::ContainerSnapshot& container) {
  if (!pipes.stdinPipe) return;
  if (container.configuration.initProcess.openStdin)
    pipes.stdinPipe.reset();
  else
    pipes.stdinPipe->write.close();
}

// Makes a pipe, gives its read end to the host service and returns the write end for the client's
// input. An empty descriptor means no input: no host client, a container without openStdin, no
// pipe, or a failed attach, which is logged at debug level and not thrown.
asio::awaitable<hostservice::UniqueFd> runningInput(const hostservice::ContainerSnapshot& container,
                                                    const AttachServices& services) {
  if (!services.hostClients || !container.configuration.initProcess.openStdin) co_return hostservice::UniqueFd();
  auto pipe = ProcessPipe::make();
  if (!pipe) co_return hostservice::UniqueFd();
  const auto& id = container.configuration.id;
  std::string failure;
  try {
    co_await services.hostClients->containers()->attachStdin(id, std::move(pipe->read));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    namedLogger("keelbridge.attach")->debug("[container] input of {} not attached: {}", id, failure);
    co_return hostservice::UniqueFd();
  }
  // The move has to be spelled out, since a member of a local object is not moved from implicitly.
  co_return std::move(pipe->write);
}

// Copies the container's identity, image and labels and looks up the broadcaster and DNS server
// now, while the request is at hand; the start may come later. Labels are restored from their
// normalized form, so the exit monitor's fallback labels are the restored ones.
ParkedAttachment::ParkedAttachment(const hostservice::ContainerSnapshot& container, std::shared_ptr<StdioPipes> pipes,
                                   std::string token, Http::Request& req, const AttachServices& services)
    : container(container),
      nativeId(container.configuration.id),
      dockerId(DockerContainerID::hexId(container)),
      image(container.configuration.image.reference),
      labels(LabelNormalization::restore(container.configuration.labels)),
      pipes(std::move(pipes)),
      token(std::move(token)),
      broadcaster(broadcasterOf(req)),
      dnsServer(dnsServerOf(req)),
      services(services) {
  // Plain "services" names the const parameter here, so the member needs this->. A clean-up that
  // the caller supplied is kept.
  if (this->services.autoRemoveCleanup) return;
  // The clean-up after an automatic removal is the lifecycle's, with this request's services.
  auto lifecycle = LifecycleServices::from(req, services.client);
  // lifecycle is captured by copy because the clean-up runs long after this constructor's locals
  // are gone.
  this->services.autoRemoveCleanup = [lifecycle](ContainerProcessExitMonitor::CleanupContext context) {
    return ContainerLifecycle::autoRemoveCleanup(std::move(context.hexId), std::move(context.nativeId),
                                                 std::move(context.fallbackImage), std::move(context.fallbackLabels),
                                                 lifecycle);
  };
}

// Zero or negative durations return at once. as_tuple hands the timer's error back as a value,
// which is dropped, so a cancelled timer is not reported to the caller.
asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void spawnProducer(const asio::any_io_executor& executor, Producer producer, std::shared_ptr<StreamOutbox> outbox) {
  asio::co_spawn(
      executor,
      [producer = std::move(producer), outbox]() -> asio::awaitable<void> {
        // Whatever the producer throws is swallowed so that control reaches end(). That call sits
        // below the handler because co_await is not allowed inside one.
        try {
          co_await producer(outbox);
        } catch (...) {
        }
        co_await outbox->end();
      },
      asio::detached);
}

namespace {

// Largest payload of one log frame. A single read asks for 16 times as much, 65536 bytes, to save
// trips to the pool.
constexpr std::size_t logReadSize = 4096;

// Reads of a running container's output log (a regular file) happen here, off the loops.
asio::thread_pool& logReadPool() {
  // Made on the first call and shared by all followers, so at most two log reads run at a time and
  // the others queue.
  static asio::thread_pool pool(2);
  return pool;
}

// Thrown by drainAvailable and followLog to leave nested loops; followLog catches this type alone,
// so other exceptions pass on to its caller.
struct ClientLeft {};

// The container's output log (its first log handle); the others are closed. None when the
// host service gives none in time or the client left meanwhile.
asio::awaitable<hostservice::UniqueFd> outputLog(const LogFollow& follow, StreamOutbox& outbox) {
  const auto& id = follow.container.configuration.id;
  // A logs call that throws counts as a try without handles: the vector stays empty and the next
  // try follows after the pause.
  for (int attempt = 1; attempt <= follow.services.timing.logHandleAttempts && !outbox.isClientGone(); ++attempt) {
    std::vector<hostservice::UniqueFd> handles;
    try {
      auto containers = follow.services.hostClients->containers();
      handles = co_await containers->logs(id);
    } catch (...) {
    }
    if (!handles.empty()) co_return std::move(handles.front());
    co_await sleepFor(follow.services.timing.logHandleRetry);
  }
  co_return hostservice::UniqueFd();
}

// Sends what the log holds now, in frames of at most 4096 bytes; true when it sent anything.
// Throws ClientLeft when the client is gone.
asio::awaitable<bool> drainAvailable(const LogFollow& follow, const std::shared_ptr<hostservice::UniqueFd>& log,
                                     StreamOutbox& outbox) {
  bool wrote = false;
  for (;;) {
    // The lambda shares ownership of the descriptor, so it stays open while a pool thread reads
    // from it.
    auto read = [log]() {
      std::string data(16 * logReadSize, '\0');
      ssize_t n;
      do n = ::read(log->get(), data.data(), data.size());
      while (n < 0 && errno == EINTR);
      // End of file and a read error both give an empty string, which ends the drain. The
      // descriptor keeps its offset, so the next drain goes on with the bytes appended since.
      data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return data;
    };
    auto data = co_await runOnPool(logReadPool(), read);
    if (data.empty()) co_return wrote;
    // 10000 bytes go out as frames of 4096, 4096 and 1808; substr shortens the last piece by
    // itself.
    for (std::size_t at = 0; at < data.size(); at += logReadSize) {
      auto piece = std::string_view(data).substr(at, logReadSize);
      if (!co_await outbox.push(makeDockerFrame(follow.streamType, piece, follow.framing == OutputFraming::raw))) throw ClientLeft{};
      wrote = true;
    }
  }
}

// Asks the host service anew, since the snapshot in follow is from an earlier moment. A failed
// request gives no value, which callers comparing with running treat as not running.
asio::awaitable<std::optional<RuntimeStatus>> statusOf(const LogFollow& follow) {
  try {
    auto containers = follow.services.hostClients->containers();
    auto snapshot = co_await containers->get(follow.container.configuration.id);
    co_return snapshot.status;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

// Sends what the log holds, then, if streaming, repeats until the container no longer runs or the
// client leaves. Without a log handle it returns having sent nothing.
asio::awaitable<void> followLog(std::shared_ptr<LogFollow> follow, std::shared_ptr<StreamOutbox> outbox) {
  auto handle = co_await outputLog(*follow, *outbox);
  if (!handle) co_return;
  auto log = std::make_shared<hostservice::UniqueFd>(std::move(handle));
  bool clientLeft = false;
  try {
    co_await drainAvailable(*follow, log, *outbox);
    while (follow->stream) {
      // A quiet log pushes nothing, so a drain alone would not notice that the client has left.
      if (outbox->isClientGone()) throw ClientLeft{};
      // While output keeps coming, the loop skips both the status request and the pause.
      if (co_await drainAvailable(*follow, log, *outbox)) continue;
      if (co_await statusOf(*follow) == RuntimeStatus::running) {
        co_await sleepFor(follow->services.timing.followPoll);
        continue;
      }
      // Output written just before the stop may reach the log after the last drain, hence one more
      // pause and drain. A failed status request also ends the follow this way.
      co_await sleepFor(follow->services.timing.stoppedDrain);
      co_await drainAvailable(*follow, log, *outbox);
      break;
    }
  } catch (const ClientLeft&) {
    clientLeft = true;
  }
  // Only a client that leaves a stream counts as detached, and only while the container still
  // runs. The cheap tests come first, so the status request is made only when they hold.
  if (clientLeft && follow->stream && follow->broadcaster &&
      co_await statusOf(*follow) == RuntimeStatus::running)
    ContainerAttachRoute::publish(follow->broadcaster, follow->container, "detach");
  // No read can be under way here, as each one was awaited before going on.
  log->close();
}


namespace {

constexpr std::size_t attachChunkBytes = 8192;

// Starts a pump of one read end as its own task; `done` is set when it has ended.
void spawnPump(hostservice::UniqueFd source, DockerStreamFrame::StreamType type, OutputFraming framing,
               std::shared_ptr<StreamOutbox> outbox, std::shared_ptr<OneShotEvent> done,
               const asio::any_io_executor& executor) {
  asio::co_spawn(
      executor,
      [source = std::move(source), type, framing, outbox, done]() mutable -> asio::awaitable<void> {
        // An error in the pump must not skip done->set(), or runParkedAttachment would wait for
        // this pump until its deadline.
        try {
          // Attach keeps one read a chunk: terminal and WebSocket messages stay within 8 KiB.
          co_await pumpOutput(std::move(source), type, framing, *outbox, attachChunkBytes, attachChunkBytes);
        } catch (...) {
        }
        done->set();
      },
      asio::detached);
}

}  // namespace

// Returns false when no process was started and true once the process has ended and its output was
// given time to drain. The order matters: the run is opened and the process registered before
// onStarted is called, and the pumps start before the exit monitor is awaited, because a process
// whose pipes nobody reads can block on a full one.
asio::awaitable<bool> runParkedAttachment(std::shared_ptr<ParkedAttachment> attachment,
                                          std::shared_ptr<StreamOutbox> outbox,
                                          std::function<asio::awaitable<void>()> clientGone,
                                          std::function<void(const Process&)> onStarted) {
  auto& a = *attachment;
  auto process = co_await PendingAttachStart::shared().awaitStart(a.nativeId, a.token, a.pipes, clientGone);
  if (!process || !*process) co_return false;

  // This number goes to the exit monitor as runEpoch, tying its work to this run and not to
  // another run of the same container.
  auto epoch = DieEventOwnership::shared().beginRun(a.nativeId);
  ProcessRegistry::shared().set(a.nativeId, *process);
  if (onStarted) onStarted(*process);

  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<OneShotEvent>> pumps;
  auto start = [&](std::optional<ProcessPipe>& pipe, DockerStreamFrame::StreamType type, OutputFraming framing) {
    // A stream without a pipe or read end gets no pump and no event, so nothing waits for it
    // below.
    if (!pipe || !pipe->read) return;
    pumps.push_back(std::make_shared<OneShotEvent>());
    // The pump takes over the read end, and the event it sets is already in the list.
    spawnPump(std::move(pipe->read), type, framing, outbox, pumps.back(), executor);
  };
  start(a.pipes->stdoutPipe, a.stdoutType, a.stdoutFraming);
  start(a.pipes->stderrPipe, DockerStreamFrame::StreamType::stdErr, a.stderrFraming);

  ContainerProcessExitMonitor::Inputs inputs;
  inputs.wait = [process = *process]() { return process->wait(std::nullopt); };
  inputs.hexId = a.dockerId;
  inputs.nativeId = a.nativeId;
  inputs.fallbackImage = a.image;
  inputs.fallbackLabels = a.labels;
  inputs.dnsServer = a.dnsServer;
  inputs.broadcaster = a.broadcaster;
  inputs.runEpoch = epoch;
  inputs.outputFlushGrace = a.services.timing.outputFlushGrace;
  inputs.exitCodeRetryDelay = a.services.timing.exitCodeRetryDelay;
  inputs.autoRemoveCleanup = a.services.autoRemoveCleanup;
  // The check is set only when there is a client. A container not found or a failed lookup counts
  // as not killed for lack of memory, so the exit is still handled.
  if (auto client = a.services.client)
    inputs.oomKilled = [client, id = a.nativeId]() -> asio::awaitable<bool> {
      try {
        auto found = co_await client->getContainerWithoutPreparationWait(id);
        co_return found && found->oomKilled;
      } catch (...) {
        co_return false;
      }
    };
  co_await ContainerProcessExitMonitor::run(std::move(inputs));

  // The process is gone; what it wrote last is still on its way through the pumps.
  auto deadline = std::chrono::steady_clock::now() + a.services.timing.outputAfterExit;
  // The pumps share one deadline: with 2 s allowed, a first pump that takes 1.5 s leaves 0.5 s for
  // the second.
  for (auto& done : pumps) {
    auto left = deadline - std::chrono::steady_clock::now();
    // Out of time ends only the waiting; a pump still running is its own task and holds the outbox
    // itself.
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    try {
      // An exception from one wait is dropped, and the loop goes on to the next pump with the time
      // that is left.
      co_await done->waitFor(left);
    } catch (...) {
    }
  }
  co_return true;
}

}  // namespace keelbridge::attach_streams
