/*
 * Decides which one caller may publish the exit event of a container run, by letting a single
 * claim per run succeed. A run is opened by beginRun or beginRestartedRun, may be reserved by
 * reserveForStart, and is then claimed by its epoch; the reservation settles which kind of claim
 * can win. The epoch counter is shared by all containers, so a removed and recreated id never gets
 * an old epoch again.
 */
#include "Events/DieEventOwnership.hpp"

#include <functional>

namespace keelbridge {

std::size_t DieEventOwnership::RunKeyHash::operator()(const RunKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.id);
  return h ^ (std::hash<std::int64_t>{}(key.epoch) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

DieEventOwnership& DieEventOwnership::shared() {
  static DieEventOwnership instance;
  return instance;
}

// Keeps the run before the current one, so that a late observer of it can still claim. Opening
// epochs 1, 2 and 3 for one id erases run 1, leaving 2 as previous and 3 as current. The caller
// holds mutex_.
std::int64_t DieEventOwnership::openRunLocked(const std::string& id) {
  std::int64_t epoch = ++nextEpoch_;
  if (auto previous = previousEpochs_.find(id); previous != previousEpochs_.end()) {
    runs_.erase(RunKey{id, previous->second});
  }
  if (auto current = currentEpochs_.find(id); current != currentEpochs_.end()) {
    previousEpochs_[id] = current->second;
  } else {
    previousEpochs_.erase(id);
  }
  currentEpochs_[id] = epoch;
  runs_[RunKey{id, epoch}] = Run{};
  return epoch;
}

std::int64_t DieEventOwnership::beginRun(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto current = currentEpochs_.find(id); current != currentEpochs_.end()) {
    auto run = runs_.find(RunKey{id, current->second});
    // Callers that arrive before a claim share one epoch and so compete for the same event.
    if (run != runs_.end() && !run->second.emitterDecided) return current->second;
  }
  return openRunLocked(id);
}

std::int64_t DieEventOwnership::beginRestartedRun(const std::string& id) {
  std::lock_guard lock(mutex_);
  return openRunLocked(id);
}

void DieEventOwnership::reserveForStart(const std::string& id, std::int64_t epoch, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  if (auto run = runs_.find(RunKey{id, epoch}); run != runs_.end()) run->second.reservedGeneration = generation;
}

void DieEventOwnership::decideLocked(const RunKey& key, Run& run) {
  run.emitterDecided = true;
  // The erase invalidates `run`, so callers must not use their iterator after this returns.
  if (pendingForget_.erase(key) != 0) runs_.erase(key);
}

bool DieEventOwnership::claimForStart(const std::string& id, std::int64_t epoch, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  RunKey key{id, epoch};
  auto run = runs_.find(key);
  if (run == runs_.end()) return false;
  // An empty reservation compares unequal to any generation, so an unreserved run is refused as
  // well.
  if (run->second.emitterDecided || run->second.reservedGeneration != generation) return false;
  decideLocked(key, run->second);
  return true;
}

bool DieEventOwnership::claimForMonitor(const std::string& id, std::int64_t epoch) {
  std::lock_guard lock(mutex_);
  RunKey key{id, epoch};
  auto run = runs_.find(key);
  if (run == runs_.end()) return false;
  if (run->second.emitterDecided || run->second.reservedGeneration) return false;
  decideLocked(key, run->second);
  return true;
}

void DieEventOwnership::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto previous = previousEpochs_.find(id); previous != previousEpochs_.end()) {
    runs_.erase(RunKey{id, previous->second});
    previousEpochs_.erase(previous);
  }
  auto current = currentEpochs_.find(id);
  if (current == currentEpochs_.end()) return;
  RunKey key{id, current->second};
  currentEpochs_.erase(current);
  auto run = runs_.find(key);
  if (run != runs_.end() && !run->second.emitterDecided) {
    // The id no longer leads to this run, so the marker tells decideLocked to erase it once it is
    // claimed.
    pendingForget_.insert(key);
    return;
  }
  runs_.erase(key);
}

std::optional<DieEventOwnership::Run> DieEventOwnership::run(const std::string& id, std::int64_t epoch) const {
  std::lock_guard lock(mutex_);
  auto run = runs_.find(RunKey{id, epoch});
  if (run == runs_.end()) return std::nullopt;
  return run->second;
}

std::size_t DieEventOwnership::runCount() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace keelbridge
