/*
 * Stores exit codes and finish times and hands each new code to the coroutines waiting for it.
 * set() and seed() both go through record(), which updates the maps under the lock and fires the
 * waiters' event after releasing it. waitForCode() either finds a code at once or joins the shared
 * Waiters object that the next record() takes away.
 */
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"

#include "Utilities/Server/AsyncPrimitives.hpp"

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
  record(id, code, finishedAt, true);
}

void ContainerExitCodeStore::seed(const std::string& id, std::int32_t code, std::optional<TimePoint> finishedAt) {
  record(id, code, finishedAt, false);
}

void ContainerExitCodeStore::record(const std::string& id, std::int32_t code, std::optional<TimePoint> finishedAt,
                                    bool replace) {
  std::shared_ptr<Waiters> taken;
  {
    std::lock_guard lock(mu_);
    // No waiter is stranded by this return: callers register only while no code is recorded.
    if (!replace && codes_.count(id)) return;
    codes_[id] = code;
    // Without a new time the old one must go, or lastRun() would pair this code with an earlier
    // run's date.
    if (finishedAt) finishedDates_[id] = *finishedAt;
    else finishedDates_.erase(id);
    // Taking the object out of the map means callers arriving after a later remove() get a fresh
    // one. The code is written before the event fires, so woken callers read the final value.
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      taken = std::move(it->second);
      waiters_.erase(it);
      taken->code = code;
    }
  }
  if (taken) taken->recorded.set();
}

// The store's own entry wins as a whole: a missing time is not filled in from the snapshot.
std::optional<ContainerExitCodeStore::LastRun> ContainerExitCodeStore::lastRun(
    const hostservice::ContainerSnapshot& container) const {
  {
    std::lock_guard lock(mu_);
    const auto& id = container.configuration.id;
    if (auto it = codes_.find(id); it != codes_.end()) {
      auto finished = finishedDates_.find(id);
      return LastRun{it->second, finished == finishedDates_.end() ? std::nullopt : std::optional(finished->second)};
    }
  }
  if (!container.lastExitStatus) return std::nullopt;
  return LastRun{*container.lastExitStatus, container.finishedDate};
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

// Looking for a code and joining the waiters happen under one lock, so no record() can slip in
// between. The result comes from the shared object, not from codes_, and so survives a remove()
// before the caller resumes.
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
