/*
 * Follows one container run from the end of its process to the last clean-up, as a single
 * coroutine with strictly ordered steps. The exit code is obtained first, since the stored records
 * and the "die" event both carry it. Retries and the output pause share one sleep helper. The
 * shared registry, claim, exit-code and info-cache singletons carry the outcome to the rest of the
 * program; everything else travels in the inputs, which the coroutine owns by value.
 */
#include "Utilities/Lifecycle/ContainerProcessExitMonitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Events/DieEventOwnership.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

// A pause that a cancelled caller sleeps through too (its result is ignored).
asio::awaitable<void> sleepIgnoringCancellation(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Takes the inputs by reference, which holds because run() awaits it while its own copy is alive.
asio::awaitable<std::int32_t> exitCodeOf(const ContainerProcessExitMonitor::Inputs& inputs) {
  for (int call = 1; call <= ContainerProcessExitMonitor::maxWaitCalls; ++call) {
    try {
      co_return co_await inputs.wait();
    } catch (...) {
      // Dropped without a log line; tried again below.
    }
    // The pause stands outside the handler because co_await is not allowed inside a catch block.
    // No pause follows the last try, so five failures at the default 100 ms cost 400 ms of
    // waiting.
    if (call < ContainerProcessExitMonitor::maxWaitCalls) co_await sleepIgnoringCancellation(inputs.exitCodeRetryDelay);
  }
  co_return -1;
}

}  // namespace

asio::awaitable<std::int32_t> ContainerProcessExitMonitor::run(Inputs inputs) {
  const std::int32_t code = co_await exitCodeOf(inputs);
  ProcessRegistry::shared().remove(inputs.nativeId);

  bool claimed = false;
  // The claim is settled before the pause below and its result kept until the codes are stored.
  if (inputs.broadcaster) claimed = DieEventOwnership::shared().claimForMonitor(inputs.nativeId, inputs.runEpoch);

  co_await sleepIgnoringCancellation(inputs.outputFlushGrace);
  auto& store = ContainerExitCodeStore::shared();
  // Both IDs get the code before "die" goes out, so a listener that reacts to the event can
  // already look it up.
  store.set(inputs.nativeId, code, std::chrono::system_clock::now());
  store.set(inputs.hexId, code, std::chrono::system_clock::now());

  if (inputs.broadcaster) {
    // A lost claim ends the run here: neither events nor auto-remove clean-up follow, and the
    // auto-remove mark is left unconsumed.
    if (!claimed) co_return code;
    if (inputs.oomKilled && co_await inputs.oomKilled())
      inputs.broadcaster->broadcast(DockerEvent::simpleEvent(inputs.hexId, "container", "oom", inputs.fallbackImage,
                                                             inputs.nativeId, inputs.fallbackLabels));
    // Works on a copy, so "exitCode" appears on "die" but not in the fallback labels handed to the
    // clean-up.
    auto labels = inputs.fallbackLabels;
    labels["exitCode"] = std::to_string(code);
    inputs.broadcaster->broadcast(
        DockerEvent::simpleEvent(inputs.hexId, "container", "die", inputs.fallbackImage, inputs.nativeId, labels));
  }

  if (!ContainerInfoCache::shared().consumeAutoRemove(inputs.hexId) || !inputs.autoRemoveCleanup) co_return code;
  CleanupContext context;
  context.hexId = inputs.hexId;
  context.nativeId = inputs.nativeId;
  context.fallbackImage = inputs.fallbackImage;
  context.fallbackLabels = inputs.fallbackLabels;
  context.dnsServer = inputs.dnsServer;
  context.broadcaster = inputs.broadcaster;
  try {
    co_await inputs.autoRemoveCleanup(std::move(context));
  } catch (...) {
    // The clean-up reports its own failures; the code stands.
  }
  co_return code;
}

}  // namespace keelbridge
