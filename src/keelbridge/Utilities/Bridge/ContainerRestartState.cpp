/*
 * Tracks restart bookkeeping by container ID: stop marks, pending and running restarts, attempt
 * counts, backoff delays and a generation number. Each method takes the one mutex for its whole
 * step, so a check and its change cannot be split by another thread. reset() clears most of this
 * and raises the generation, which lets work holding an older number find out through isCurrent()
 * that it is stale.
 */
#include "Utilities/Bridge/ContainerRestartState.hpp"

#include <algorithm>

namespace keelbridge {

namespace {
constexpr std::uint64_t initialBackoffMillis = 100;
constexpr std::uint64_t maximumBackoffMillis = 60'000;
}  // namespace

ContainerRestartState& ContainerRestartState::shared() {
  static ContainerRestartState state;
  return state;
}

void ContainerRestartState::markExplicitlyStopped(const std::string& id) {
  std::lock_guard lock(mu_);
  explicitlyStopped_.insert(id);
}

bool ContainerRestartState::consumeExplicitlyStopped(const std::string& id) {
  std::lock_guard lock(mu_);
  return explicitlyStopped_.erase(id) > 0;
}

std::int64_t ContainerRestartState::nextAttempt(const std::string& id) {
  std::lock_guard lock(mu_);
  // A missing entry starts at 0, so the first call returns 1.
  return ++attempts_[id];
}

std::int64_t ContainerRestartState::count(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(id);
  return it == attempts_.end() ? 0 : it->second;
}

void ContainerRestartState::seedCount(const std::string& id, std::int64_t count) {
  std::lock_guard lock(mu_);
  // try_emplace leaves a count that is already there untouched, so seeding cannot undo attempts
  // made since.
  if (count > 0) attempts_.try_emplace(id, count);
}

void ContainerRestartState::markPendingRestart(const std::string& id) {
  std::lock_guard lock(mu_);
  pendingRestart_.insert(id);
}

void ContainerRestartState::clearPendingRestart(const std::string& id) {
  std::lock_guard lock(mu_);
  pendingRestart_.erase(id);
}

bool ContainerRestartState::isPendingRestart(const std::string& id) const {
  std::lock_guard lock(mu_);
  return pendingRestart_.count(id) > 0;
}

// A stop mark is used up here and refuses the restart. Otherwise the container is flagged as
// restarting until endRestart() is called.
bool ContainerRestartState::beginRestart(const std::string& id) {
  std::lock_guard lock(mu_);
  if (explicitlyStopped_.erase(id) > 0) return false;
  restarting_.insert(id);
  return true;
}

void ContainerRestartState::endRestart(const std::string& id) {
  std::lock_guard lock(mu_);
  restarting_.erase(id);
}

bool ContainerRestartState::isRestarting(const std::string& id) const {
  std::lock_guard lock(mu_);
  return restarting_.count(id) > 0;
}

// Quick exits double the delay: 100, 200, 400 and so on to 51,200 ms, then 60,000 ms, where it
// stays. A run of at least 10 seconds starts again at 100 ms.
std::uint64_t ContainerRestartState::nextBackoffDelayNanoseconds(const std::string& id, bool ranAtLeast10Seconds) {
  std::lock_guard lock(mu_);
  auto it = backoffMillis_.find(id);
  std::uint64_t next = initialBackoffMillis;
  if (it != backoffMillis_.end() && it->second != 0 && !ranAtLeast10Seconds)
    next = std::min(it->second * 2, maximumBackoffMillis);
  backoffMillis_[id] = next;
  return next * 1'000'000;
}

// Takes no lock itself because currentGeneration() does.
bool ContainerRestartState::isCurrent(const std::string& id, std::int64_t generation) const {
  return currentGeneration(id) == generation;
}

std::int64_t ContainerRestartState::currentGeneration(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = generation_.find(id);
  return it == generation_.end() ? 0 : it->second;
}

void ContainerRestartState::reset(const std::string& id) {
  std::lock_guard lock(mu_);
  explicitlyStopped_.erase(id);
  pendingRestart_.erase(id);
  attempts_.erase(id);
  backoffMillis_.erase(id);
  // The generation is raised, never erased, so numbers handed out before the reset no longer
  // match. The restarting flag is left to endRestart().
  ++generation_[id];
}

}  // namespace keelbridge
