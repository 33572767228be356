/*
 * Follows one container process to its exit, records the code under both of its IDs, announces the
 * "die" event and cleans up when auto-removal was asked for. run() stores the code before it
 * broadcasts, so a listener that reacts to "die" can already read it from the store. The clean-up
 * step can be replaced through the inputs and otherwise is defaultAutoRemoveCleanup().
 */
#include "Utilities/ContainerProcessExitMonitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Utilities/ContainerExitCodeStore.hpp"
#include "Utilities/ContainerInfoCache.hpp"
#include "Utilities/ExtraHostsFile.hpp"
#include "Utilities/ProcessRegistry.hpp"
#include "Utilities/RestartPolicyManager.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

// A pause that a cancelled caller sleeps through too (its result is ignored).
asio::awaitable<void> sleepIgnoringCancellation(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Gives the code of the first wait that succeeds. A wait that throws is repeated until
// maxWaitCalls calls have been made, and -1 then stands for a code that could not be learned.
asio::awaitable<std::int32_t> exitCodeOf(const ContainerProcessExitMonitor::Inputs& inputs) {
  for (int call = 1; call <= ContainerProcessExitMonitor::maxWaitCalls; ++call) {
    try {
      co_return co_await inputs.wait();
    } catch (...) {
      // Dropped without a log line; tried again below.
    }
    // The pause sits outside the handler because C++ forbids co_await in a catch block; the last
    // failed call is not followed by one.
    if (call < ContainerProcessExitMonitor::maxWaitCalls) co_await sleepIgnoringCancellation(inputs.exitCodeRetryDelay);
  }
  co_return -1;
}

// The container's own DNS names: its host-service ID and the names of `keelbridge.dns.names`.
std::vector<std::string> dnsNamesOf(const std::string& nativeId, const ContainerProcessExitMonitor::Labels& labels) {
  // For the ID "n1" and the label "web,,db" the result is n1, web, db: empty pieces are dropped,
  // duplicates are kept.
  std::vector<std::string> names{nativeId};
  if (auto it = labels.find("keelbridge.dns.names"); it != labels.end()) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (auto piece = rest.substr(0, comma); !piece.empty()) names.emplace_back(piece);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return names;
}

}  // namespace

asio::awaitable<std::int32_t> ContainerProcessExitMonitor::run(Inputs inputs) {
  const std::int32_t code = co_await exitCodeOf(inputs);
  ProcessRegistry::shared().remove(inputs.nativeId);

  bool claimed = false;
  if (inputs.broadcaster) claimed = DieEventOwnership::shared().claimForMonitor(inputs.nativeId, inputs.runEpoch);

  // Callers in waitForCode() wake no earlier than the end of this pause, since the code is stored
  // after it.
  co_await sleepIgnoringCancellation(inputs.outputFlushGrace);
  auto& store = ContainerExitCodeStore::shared();
  store.set(inputs.nativeId, code, std::chrono::system_clock::now());
  store.set(inputs.hexId, code, std::chrono::system_clock::now());

  if (inputs.broadcaster) {
    // Without the claim this run neither broadcasts nor cleans up. With no broadcaster the claim
    // is not asked for, and the clean-up below can still happen.
    if (!claimed) co_return code;
    // A copy, so that the added exitCode stays out of the fallback labels handed to the clean-up.
    auto labels = inputs.fallbackLabels;
    labels["exitCode"] = std::to_string(code);
    inputs.broadcaster->broadcast(
        DockerEvent::simpleEvent(inputs.hexId, "container", "die", inputs.fallbackImage, inputs.nativeId, labels));
  }

  if (!ContainerInfoCache::shared().consumeAutoRemove(inputs.hexId)) co_return code;
  CleanupContext context{inputs.hexId,         inputs.nativeId,  inputs.fallbackImage,
                         inputs.fallbackLabels, inputs.dnsServer, inputs.broadcaster};
  auto cleanup = inputs.autoRemoveCleanup ? inputs.autoRemoveCleanup : AutoRemoveCleanup(&defaultAutoRemoveCleanup);
  try {
    co_await cleanup(std::move(context));
  } catch (...) {
    // The clean-up reports its own failures; the code stands.
  }
  co_return code;
}

asio::awaitable<void> ContainerProcessExitMonitor::defaultAutoRemoveCleanup(CleanupContext context) {
  auto& cache = ContainerInfoCache::shared();
  // Read first, because the steps below use the cached labels, address and image, and
  // cache.remove() near the end drops the entry.
  auto info = cache.get(context.hexId);
  const Labels& labels = info ? info->labels : context.fallbackLabels;
  try {
    // A failure here is swallowed so that the DNS, event and cache steps still run.
    ExtraHostsFile::remove(labels);
  } catch (...) {
  }
  if (context.dnsServer && info && info->ip)
    for (const auto& name : dnsNamesOf(context.nativeId, labels)) context.dnsServer->unregisterIfOwned(name, *info->ip);
  if (context.broadcaster)
    context.broadcaster->broadcast(DockerEvent::simpleEvent(context.hexId, "container", "destroy",
                                                            info ? info->image : context.fallbackImage,
                                                            info ? info->nativeId : context.nativeId, labels));
  cache.remove(context.hexId);
  RestartPolicyOverrideStore::shared().remove(context.hexId);
  DieEventOwnership::shared().forget(info ? info->nativeId : context.nativeId);
  co_return;
}

}  // namespace keelbridge
