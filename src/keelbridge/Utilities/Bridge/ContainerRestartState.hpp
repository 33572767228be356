#pragma once
// Restart bookkeeping per container (host service's ID): explicit stops requested through the
// API, restart attempts, pending restarts, the back-off delay and a lifecycle generation that
// tells an exit observer whether it still belongs to the container's current lifecycle. Owns
// the back-off rule. Nothing is persisted here: the attempt counts are seeded at server start
// from what ManualStopStore kept.
//
// Concurrency: state guarded by a std::mutex; every operation is one short atomic step.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace keelbridge {

class ContainerRestartState {
 public:
  static ContainerRestartState& shared();

  void markExplicitlyStopped(const std::string& id);
  // True when the mark was there; removes it.
  bool consumeExplicitlyStopped(const std::string& id);
  // Raises the attempt count (from 0) and gives the new value.
  std::int64_t nextAttempt(const std::string& id);
  std::int64_t count(const std::string& id) const;
  // Sets the attempt count of a container that has none yet (server start).
  void seedCount(const std::string& id, std::int64_t count);
  void markPendingRestart(const std::string& id);
  void clearPendingRestart(const std::string& id);
  bool isPendingRestart(const std::string& id) const;
  // Commits a restart by policy: false (and the explicit-stop mark removed) when a stop has
  // marked the container, else the restart is under way until endRestart(). A stop that marks
  // the container after the commit finds isRestarting() true, or the container running again.
  bool beginRestart(const std::string& id);
  void endRestart(const std::string& id);
  bool isRestarting(const std::string& id) const;
  // 100 ms after no delay, a zero delay or a run of 10 s or more; else twice the last delay, at
  // most 60 s. Given in nanoseconds.
  std::uint64_t nextBackoffDelayNanoseconds(const std::string& id, bool ranAtLeast10Seconds);
  bool isCurrent(const std::string& id, std::int64_t generation) const;
  std::int64_t currentGeneration(const std::string& id) const;
  // Forgets marks, attempts and delay, and raises the generation.
  void reset(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::set<std::string> explicitlyStopped_;
  std::map<std::string, std::int64_t> attempts_;
  std::set<std::string> pendingRestart_;
  std::set<std::string> restarting_;
  std::map<std::string, std::uint64_t> backoffMillis_;
  std::map<std::string, std::int64_t> generation_;
};

}  // namespace keelbridge
