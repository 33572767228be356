#include "Routes/Containers/AttachStreams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Utilities/DockerContainerID.hpp"
#include "Utilities/LabelNormalization.hpp"
#include "Utilities/PendingAttachStart.hpp"
#include "Utilities/ProcessRegistry.hpp"

namespace keelbridge::attach_streams {

namespace asio = boost::asio;

std::shared_ptr<EventBroadcaster> broadcasterOf(const Http::Request& req) {
  if (!req.hasApplication()) return nullptr;
  return req.application().storage().get<EventBroadcasterKey>().value_or(nullptr);
}

std::shared_ptr<KeelbridgeDNSServer> dnsServerOf(const Http::Request& req) {
  if (!req.hasApplication()) return nullptr;
  return req.application().storage().get<KeelbridgeDNSServerKey>().value_or(nullptr);
}

ParkedAttachment::ParkedAttachment(const hostservice::ContainerSnapshot& container, std::shared_ptr<StdioPipes> pipes,
                                   std::string token, const Http::Request& req, const AttachServices& services)
    : container(container),
      nativeId(container.configuration.id),
      dockerId(DockerContainerID::hexId(container)),
      image(container.configuration.image.reference),
      labels(LabelNormalization::restore(container.configuration.labels)),
      pipes(std::move(pipes)),
      token(std::move(token)),
      broadcaster(broadcasterOf(req)),
      dnsServer(dnsServerOf(req)),
      services(services) {}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

// Starts a pump of one read end as its own task; `done` is set when it has ended.
void spawnPump(hostservice::UniqueFd source, DockerStreamFrame::StreamType type, OutputFraming framing,
               std::shared_ptr<StreamOutbox> outbox, std::shared_ptr<OneShotEvent> done,
               const asio::any_io_executor& executor) {
  asio::co_spawn(
      executor,
      [source = std::move(source), type, framing, outbox, done]() mutable -> asio::awaitable<void> {
        try {
          co_await pumpOutput(std::move(source), type, framing, *outbox);
        } catch (...) {
        }
        done->set();
      },
      asio::detached);
}

}  // namespace

asio::awaitable<bool> runParkedAttachment(std::shared_ptr<ParkedAttachment> attachment,
                                          std::shared_ptr<StreamOutbox> outbox,
                                          std::function<asio::awaitable<void>()> clientGone,
                                          std::function<void(const Process&)> onStarted) {
  auto& a = *attachment;
  auto process = co_await PendingAttachStart::shared().awaitStart(a.nativeId, a.token, a.pipes, clientGone);
  if (!process || !*process) co_return false;

  auto epoch = DieEventOwnership::shared().beginRun(a.nativeId);
  ProcessRegistry::shared().set(a.nativeId, *process);
  if (onStarted) onStarted(*process);

  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<OneShotEvent>> pumps;
  auto start = [&](std::optional<ProcessPipe>& pipe, DockerStreamFrame::StreamType type, OutputFraming framing) {
    if (!pipe || !pipe->read) return;
    pumps.push_back(std::make_shared<OneShotEvent>());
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
  co_await ContainerProcessExitMonitor::run(std::move(inputs));

  // The process is gone; what it wrote last is still on its way through the pumps.
  auto deadline = std::chrono::steady_clock::now() + a.services.timing.outputAfterExit;
  for (auto& done : pumps) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    try {
      co_await done->waitFor(left);
    } catch (...) {
    }
  }
  co_return true;
}

}  // namespace keelbridge::attach_streams
