#pragma once
// Which path publishes a container run's one "die" event: the start route's exit observer or an
// attached client's exit monitor. Each run (one start until its exit) gets an epoch; the start
// path reserves the run for its generation; at most one claim per run succeeds. Keyed by the
// host service's (native) container ID.
//
// Concurrency: thread-safe; every operation is one critical section, so a claim is an atomic
// test-and-set.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace keelbridge {

class DieEventOwnership {
 public:
  struct RunKey {
    std::string id;
    std::int64_t epoch = 0;
    bool operator==(const RunKey&) const = default;
  };
  struct RunKeyHash {
    std::size_t operator()(const RunKey& key) const noexcept;
  };
  struct Run {
    std::optional<std::int64_t> reservedGeneration;
    bool emitterDecided = false;
  };

  // The process-wide instance.
  static DieEventOwnership& shared();

  // The container's current run when still undecided, else a new run.
  std::int64_t beginRun(const std::string& id);
  // Always a new run.
  std::int64_t beginRestartedRun(const std::string& id);
  // Reserves the run for the start of `generation` (replaces an earlier reservation).
  void reserveForStart(const std::string& id, std::int64_t epoch, std::int64_t generation);
  // The start observer's claim: the run must be reserved for `generation` and undecided.
  bool claimForStart(const std::string& id, std::int64_t epoch, std::int64_t generation);
  // An exit monitor's claim: the run must be unreserved and undecided.
  bool claimForMonitor(const std::string& id, std::int64_t epoch);
  // The container is being removed; an undecided current run stays claimable once.
  void forget(const std::string& id);

  // Inspection for tests.
  std::optional<Run> run(const std::string& id, std::int64_t epoch) const;
  std::size_t runCount() const;

 private:
  std::int64_t openRunLocked(const std::string& id);
  // Marks the run decided and drops it when its container was already forgotten.
  void decideLocked(const RunKey& key, Run& run);

  mutable std::mutex mutex_;
  std::int64_t nextEpoch_ = 0;
  std::unordered_map<std::string, std::int64_t> currentEpochs_;
  std::unordered_map<std::string, std::int64_t> previousEpochs_;
  std::unordered_map<RunKey, Run, RunKeyHash> runs_;
  std::unordered_set<RunKey, RunKeyHash> pendingForget_;
};

}  // namespace keelbridge
