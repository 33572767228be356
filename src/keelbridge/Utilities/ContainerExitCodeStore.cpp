/*
 * Keeps the latest exit code and finish time per container ID and lets coroutines wait for a code
 * that is not there yet. set() stores the code and wakes the group registered for that ID;
 * waitForCode() returns a stored code at once or joins the group. One mutex guards the maps and is
 * released before a caller suspends or the event fires.
 */
#include "Utilities/ContainerExitCodeStore.hpp"

#include "Utilities/AsyncPrimitives.hpp"

namespace keelbridge {

// The callers waiting for one container's next code; the event fires once that code is known.
struct ContainerExitCodeStore::Waiters {
  OneShotEvent recorded;
  std::int32_t code = -1;
};

ContainerExitCodeStore& ContainerExitCodeStore::shared() {
  static ContainerExitCodeStore store;
  return store;
}

void ContainerExitCodeStore::set(const std::string& id, std::int32_t code, TimePoint finishedAt) {
  std::shared_ptr<Waiters> taken;
  {
    std::lock_guard lock(mu_);
    codes_[id] = code;
    finishedDates_[id] = finishedAt;
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      taken = std::move(it->second);
      waiters_.erase(it);
      // Written before the event fires: woken callers read the code from this shared object, so a
      // remove() that runs before they resume cannot take it away.
      taken->code = code;
    }
  }
  if (taken) taken->recorded.set();
}

std::optional<std::int32_t> ContainerExitCodeStore::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = codes_.find(id); it != codes_.end()) return it->second;
  return std::nullopt;
}

std::optional<ContainerExitCodeStore::TimePoint> ContainerExitCodeStore::finishedAt(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = finishedDates_.find(id); it != finishedDates_.end()) return it->second;
  return std::nullopt;
}

void ContainerExitCodeStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  codes_.erase(id);
  finishedDates_.erase(id);
}

boost::asio::awaitable<std::int32_t> ContainerExitCodeStore::waitForCode(const std::string& id) {
  std::shared_ptr<Waiters> waiters;
  {
    std::lock_guard lock(mu_);
    if (auto it = codes_.find(id); it != codes_.end()) co_return it->second;
    auto& slot = waiters_[id];
    if (!slot) slot = std::make_shared<Waiters>();
    waiters = slot;
  }
  co_await waiters->recorded.wait();
  co_return waiters->code;
}

}  // namespace keelbridge
