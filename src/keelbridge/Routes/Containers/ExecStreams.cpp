// The three ways of an exec start: detached, a streamed 200 body, and a raw stream after 101.
// Output pipes are read with readiness I/O on the connection's event loop into a bounded
// outbox with one writer, so a slow client slows the process's output instead of growing a
// buffer. Descriptors live in UniqueFd or stream_descriptor owners: each is closed once, and
// the process's ends leave the server when they are handed to the host service. The exit is
// waited for without a bound and recorded whenever it comes.

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <atomic>

#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Http/UpgradedConnection.hpp"
#include "Routes/Containers/ExecHijackCompletion.hpp"
#include "Routes/Containers/ExecRoutes.hpp"
#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"
#include "Utilities/Server/StdioPipes.hpp"
#include "Utilities/Server/StreamPumps.hpp"

namespace keelbridge {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Process = std::shared_ptr<hostservice::ClientProcess>;

namespace ExecStart {

namespace {

constexpr int outputPipeSize = 1024 * 1024;
// Large reads, each sent as one write of whole frames: few system calls per byte. The queue
// holds a few reads, so a stream keeps about one pipe's worth in memory.
constexpr std::size_t outputReadSize = 256 * 1024;
constexpr std::size_t outputQueueDepth = 4;
constexpr auto streamedExitCodeWait = std::chrono::seconds(12);
constexpr auto exitCodePoll = std::chrono::milliseconds(25);
constexpr auto exitStallTimeout = std::chrono::seconds(10);
constexpr auto detachPoll = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> logger() { return namedLogger("keelbridge.exec"); }

void logDetachedFailure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger()->warn("[exec] background task failed: {}", e.what());
  } catch (...) {
  }
}

void publish(const ExecStartContext& context, const std::string& status,
             std::map<std::string, std::string> extraLabels = {}) {
  if (!context.broadcaster) return;
  auto labels = context.labels;
  labels["execID"] = context.execId;
  for (auto& [key, value] : extraLabels) labels[key] = std::move(value);
  context.broadcaster->broadcast(
      DockerEvent::simpleEvent(context.hexId, "container", status, context.image, context.nativeId, labels));
}

// The exit status; none when the wait fails. Waits as long as the process runs.
asio::awaitable<std::optional<std::int32_t>> waitForExit(Process process) {
  try {
    co_return co_await process->wait();
  } catch (const std::exception& e) {
    logger()->debug("[exec] wait for {} failed: {}", process->id(), e.what());
    co_return std::nullopt;
  }
}

// Records the result of an ended process: its code (-1 without one), and "exec_die" with one.
void recordExit(const ExecStartContext& context, std::optional<std::int32_t> code) {
  ExecManager::shared().setExitCode(context.execId, code.value_or(-1));
  ProcessRegistry::shared().remove(context.execId);
  if (code) publish(context, "exec_die", {{"exitCode", std::to_string(*code)}});
}

// Waits for the exit in the background, however long the process runs, and records it.
void watchExit(const ExecStartContext& context, Process process, asio::any_io_executor executor) {
  asio::co_spawn(
      executor,
      [context, process]() -> asio::awaitable<void> { recordExit(context, co_await waitForExit(process)); },
      logDetachedFailure);
}

using ClientWrite = std::function<asio::awaitable<void>(std::string_view)>;

// The process's output pipes into one bounded outbox whose single writer task writes to the
// client, in frames of at most `stdoutFrame` / `stderrFrame` payload bytes. None without an output
// pipe; else true when the output ran to its end with the client there, false when the client
// left first (the pipes are still read to their end, the bytes dropped).
asio::awaitable<std::optional<bool>> forwardOutput(StdioPipes& pipes, bool tty, std::size_t stdoutFrame,
                                                   std::size_t stderrFrame, ClientWrite write) {
  using namespace asio::experimental::awaitable_operators;
  if (!pipes.stdoutPipe && !pipes.stderrPipe) co_return std::nullopt;
  hostservice::UniqueFd out, err;
  if (pipes.stdoutPipe) out = std::move(pipes.stdoutPipe->read);
  if (pipes.stderrPipe) err = std::move(pipes.stderrPipe->read);
  StreamOutbox outbox(co_await asio::this_coro::executor, outputQueueDepth);
  auto framing = tty ? OutputFraming::raw : OutputFraming::multiplexed;
  using Type = DockerStreamFrame::StreamType;
  bool clientLeft = false;
  auto pumps = [&]() -> asio::awaitable<void> {
    if (out && err)
      co_await (pumpOutput(std::move(out), Type::stdOut, framing, outbox, stdoutFrame, outputReadSize) &&
                pumpOutput(std::move(err), Type::stdErr, framing, outbox, stderrFrame, outputReadSize));
    else if (out)
      co_await pumpOutput(std::move(out), Type::stdOut, framing, outbox, stdoutFrame, outputReadSize);
    else
      co_await pumpOutput(std::move(err), Type::stdErr, framing, outbox, stderrFrame, outputReadSize);
    clientLeft = outbox.isClientGone();
    co_await outbox.end();
  };
  co_await (pumps() && outbox.drainTo(std::move(write)));
  co_return !clientLeft;
}

// Makes the pipes and launches the process; on failure records the exit code and rethrows.
asio::awaitable<std::pair<StdioPipes, Process>> launchWithPipes(const ExecStartContext& context) {
  auto& manager = ExecManager::shared();
  auto pipes = StdioPipes::make(ExecRoute::stdioChannels(context.config, context.config.tty));
  if (!pipes) {
    manager.setExitCode(context.execId, -1);
    throw Http::HttpError(500, "Failed to create I/O pipes");
  }
  // Roomier output pipes: fewer wake-ups per byte (the system may refuse; then they stay).
  for (auto* pipe : {&pipes->stdoutPipe, &pipes->stderrPipe})
    if (*pipe) ::fcntl((*pipe)->read.get(), F_SETPIPE_SZ, outputPipeSize);
  auto ends = pipes->handOffProcessEnds();
  hostservice::Stdio stdio(std::move(ends[0]), std::move(ends[1]), std::move(ends[2]));
  try {
    auto process = co_await launchExecProcess(context, std::move(stdio));
    co_return std::make_pair(std::move(*pipes), std::move(process));
  } catch (const ExecLaunchError& failure) {
    pipes->closeAll();
    manager.setExitCode(context.execId, failure.atStart() ? ExecRoute::failedLaunchExitCode(failure.what()) : -1);
    throw;
  }
}

// The launch for a stream whose head has gone out: on failure the reason goes to the client
// as the stream's output (as the process's would have) and the stream ends; none then.
asio::awaitable<std::optional<std::pair<StdioPipes, Process>>> launchOrTell(const ExecStartContext& context,
                                                                           ClientWrite write) {
  std::optional<std::pair<StdioPipes, Process>> launched;
  std::string reason;
  try {
    launched.emplace(co_await launchWithPipes(context));
  } catch (const ExecLaunchError& failure) {
    reason = failure.what();
  }
  if (launched) co_return launched;
  logger()->warn("[exec] {} did not start: {}", context.execId, reason);
  const std::string frame = makeDockerFrame(DockerStreamFrame::StreamType::stdOut, reason + "\r\n", context.tty);
  try {
    co_await write(frame);
  } catch (const std::exception& e) {
    logger()->debug("[exec] the reason did not reach the client of {}: {}", context.execId, e.what());
  }
  co_return launched;
}

asio::awaitable<void> applyInitialSize(const ExecStartContext& context, Process process) {
  if (!context.terminalSize) co_return;
  try {
    co_await process->resize(*context.terminalSize);
  } catch (const std::exception& e) {
    logger()->debug("[exec] initial resize of {} failed: {}", context.execId, e.what());
  }
}

// Whether the client still holds the connection: open on our side and not hung up by the
// peer (a half-close of its sending side keeps it active).
bool connectionActive(Http::UpgradedConnection& connection) {
  if (!connection.isOpen()) return false;
  pollfd p{connection.socket().native_handle(), 0, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// The stream after 101.
asio::awaitable<void> upgradedStream(ExecStartContext context, std::shared_ptr<Http::UpgradedConnection> connection,
                                     std::shared_ptr<DockerTCPHandler> handler) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  ClientWrite tell = [connection](std::string_view bytes) { return connection->write(bytes); };
  auto launched = co_await launchOrTell(context, tell);
  if (!launched) {
    connection->shutdownSend();
    connection->close();
    co_return;
  }
  auto& pipes = launched->first;
  auto& process = launched->second;
  publish(context, context.startAction);
  if (pipes.stdinPipe) handler->setStdinWriter(std::move(pipes.stdinPipe->write));
  ProcessRegistry::shared().set(context.execId, process);
  co_await applyInitialSize(context, process);

  auto closedByUs = std::make_shared<std::atomic<bool>>(false);
  auto clientLeft = std::make_shared<std::atomic<bool>>(false);
  bool tty = context.tty;

  ExecHijackCompletion::Steps steps;
  steps.waitForExit = [process]() { return waitForExit(process); };
  steps.awaitOutputEnd = [&pipes, connection, clientLeft, tty]() -> asio::awaitable<ExecHijackCompletion::OutputEnd> {
    ClientWrite write = [connection](std::string_view bytes) { return connection->write(bytes); };
    auto ran = co_await forwardOutput(pipes, tty, stdoutFrameLimit, stderrFrameLimit, std::move(write));
    if (!ran) co_return ExecHijackCompletion::OutputEnd::noOutput;
    if (*ran) co_return ExecHijackCompletion::OutputEnd::drained;
    clientLeft->store(true);
    co_return ExecHijackCompletion::OutputEnd::clientDisconnected;
  };
  steps.recordExit = [context](std::optional<std::int32_t> code) -> asio::awaitable<void> {
    recordExit(context, code);
    co_return;
  };
  // The process runs on and keeps its running state until its exit is recorded.
  steps.recordStall = [context]() -> asio::awaitable<void> {
    logger()->info("[exec] output of {} ended but the process still runs; closing its stream", context.execId);
    co_return;
  };
  // Every frame has been written once the output was forwarded to its end.
  steps.flush = []() -> asio::awaitable<void> { co_return; };
  steps.close = [connection, closedByUs, clientLeft]() -> asio::awaitable<void> {
    // Closing after the client left is no detach of ours: the watcher reports that one.
    if (!clientLeft->load()) closedByUs->store(true);
    // Our sending side ends first, so the client reads every byte and then its end.
    connection->shutdownSend();
    connection->close();
    co_return;
  };

  auto detachWatcher = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor);
    while (connectionActive(*connection) && !clientLeft->load()) {
      timer.expires_after(detachPoll);
      co_await timer.async_wait(tuple_awaitable);
    }
    if (closedByUs->load()) co_return;
    if (!ExecManager::shared().isRunning(context.execId) || !context.broadcaster) co_return;
    auto labels = LabelNormalization::restore(context.container.configuration.labels);
    context.broadcaster->broadcast(DockerEvent::simpleEvent(context.hexId, "container", "exec_detach",
                                                            context.container.configuration.image.reference,
                                                            context.container.configuration.id, labels,
                                                            {{"execID", context.execId}}));
  };
  auto completion = [&]() -> asio::awaitable<void> { co_await ExecHijackCompletion::run(steps, exitStallTimeout); };
  co_await (detachWatcher() && completion());
}

}  // namespace

asio::awaitable<Process> launchExecProcess(const ExecStartContext& context, hostservice::Stdio stdio) {
  auto configuration = context.process;
  configuration.executable = context.config.cmd.empty() ? std::string() : context.config.cmd.front();
  configuration.arguments.clear();
  if (context.config.cmd.size() > 1)
    configuration.arguments.assign(context.config.cmd.begin() + 1, context.config.cmd.end());
  // The process runs as the instance was created; the start's flag only frames the output.
  configuration.terminal = context.config.tty;
  auto processId = boost::uuids::to_string(boost::uuids::random_generator()());
  auto containers = context.clients->containers();
  Process process;
  try {
    process = co_await containers->createProcess(context.nativeId, processId, std::move(configuration), std::move(stdio));
  } catch (const std::exception& e) {
    throw ExecLaunchError(e.what(), false);
  }
  try {
    co_await process->start();
  } catch (const std::exception& e) {
    throw ExecLaunchError(e.what(), true);
  }
  co_return process;
}

asio::awaitable<void> runDetachedExec(ExecStartContext context) {
  Process process;
  try {
    hostservice::Stdio none;
    process = co_await launchExecProcess(context, std::move(none));
  } catch (const ExecLaunchError& failure) {
    ExecManager::shared().setExitCode(context.execId, ExecRoute::failedLaunchExitCode(failure.what()));
    throw;
  }
  publish(context, context.startAction);
  watchExit(context, process, co_await asio::this_coro::executor);
}

Http::Response streamedResponse(ExecStartContext context) {
  auto contentType = context.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream";
  auto response = Http::Response::stream(
      200,
      [context = std::move(context)](Http::BodyWriter& writer) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        ClientWrite tell = [&writer](std::string_view bytes) { return writer.write(bytes); };
        auto launched = co_await launchOrTell(context, tell);
        if (!launched) co_return;
        auto& pipes = launched->first;
        auto& process = launched->second;
        publish(context, context.startAction);
        ProcessRegistry::shared().set(context.execId, process);
        co_await applyInitialSize(context, process);
        watchExit(context, process, executor);
        // The request body was the start's JSON: the process's input ends at once.
        if (pipes.stdinPipe) pipes.stdinPipe->write.close();
        ClientWrite write = [&writer](std::string_view bytes) { return writer.write(bytes); };
        co_await forwardOutput(pipes, context.tty, streamedFrameLimit, streamedFrameLimit, std::move(write));
        // Lets an exit that comes right after the output land before the body ends.
        co_await ExecManager::shared().waitForExitCode(context.execId, streamedExitCodeWait, exitCodePoll);
      },
      contentType);
  response.headers = Http::Headers{{"Content-Type", contentType}};
  return response;
}

Http::Response upgradedResponse(ExecStartContext context) {
  auto execId = context.execId;
  bool tty = context.tty;
  return DockerTCPUpgrader::makeResponse(
      std::move(execId), tty,
      [context = std::move(context)](std::shared_ptr<Http::UpgradedConnection> connection,
                                     std::shared_ptr<DockerTCPHandler> handler) -> asio::awaitable<void> {
        co_await upgradedStream(context, std::move(connection), std::move(handler));
      });
}

}  // namespace ExecStart

}  // namespace keelbridge
