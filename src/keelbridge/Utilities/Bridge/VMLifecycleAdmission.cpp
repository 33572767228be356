/*
 * Sizes and hands out the process-wide semaphores that throttle container work, and keeps a table
 * of one-permit gates keyed by container ID. The two shared admissions are function-local statics,
 * built on first use and then reused by later callers.
 */
#include "Utilities/Bridge/VMLifecycleAdmission.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace keelbridge {

VMLifecycleAdmission::VMLifecycleAdmission(std::int64_t limit) : semaphore_(limit < 1 ? 1 : limit) {}

// 7 processors give 2, and 18 give 18 / 4 = 4.
std::int64_t VMLifecycleAdmission::limitForProcessorCount(std::int64_t processors) {
  return processors < 8 ? 2 : processors / 4;
}

VMLifecycleAdmission& VMLifecycleAdmission::shared() {
  static VMLifecycleAdmission admission([] {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return limitForProcessorCount(online > 0 ? online : 1);
  }());
  return admission;
}

VMLifecycleAdmission& VMLifecycleAdmission::preStartInjectionAdmission() {
  static VMLifecycleAdmission admission(1);
  return admission;
}

boost::asio::awaitable<FifoSemaphore::Permit> VMLifecycleAdmission::containerGate(const std::string& containerId) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<FifoSemaphore>> gates;
  std::shared_ptr<FifoSemaphore> gate;
  {
    std::lock_guard lock(mu);
    // Gates nobody holds or waits for are dropped on the way.
    std::erase_if(gates, [&](const auto& entry) {
      return entry.first != containerId && entry.second.use_count() == 1 && entry.second->available() == 1 &&
             entry.second->waiting() == 0;
    });
    auto& slot = gates[containerId];
    if (!slot) slot = std::make_shared<FifoSemaphore>(1);
    // This copy lifts the use count above 1, so another caller's sweep cannot drop the gate before
    // acquire() finishes; afterwards the taken permit keeps it in the map.
    gate = slot;
  }
  co_return co_await gate->acquire();
}

}  // namespace keelbridge
