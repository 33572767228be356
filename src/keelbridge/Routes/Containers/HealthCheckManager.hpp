#pragma once
// Docker-style health checks: one probe loop per container (keyed by the host service's ID)
// that runs the container's test command inside it at the configured interval and keeps its
// status ("starting", "healthy", "unhealthy"), failing streak and last five results. A change
// of status is published as "health_status: <status>". A loop ends when stop() is called (the
// container was removed) or when a probe finds the container gone; a later start() for the same
// ID begins afresh.
//
// Concurrency: one mutex over the maps, held for short critical sections only; each loop is a
// coroutine on the manager's executor and runs its probe without holding anything.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Events/EventBroadcaster.hpp"
#include "Models/Healthcheck.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

class HealthCheckManager : public std::enable_shared_from_this<HealthCheckManager> {
 public:
  using Clock = std::chrono::steady_clock;

  struct ProbeResult {
    std::int32_t exitCode = 1;
    bool containerGone = false;  // the container no longer exists: the loop ends
  };
  // Runs the command in the container within the time limit (ns). Never throws.
  using Probe =
      std::function<boost::asio::awaitable<ProbeResult>(std::string containerId, std::vector<std::string> command,
                                                        std::uint64_t timeoutNs)>;

  // The loop's settings from a configuration, range-checked (no overflow for any input).
  struct Timing {
    std::chrono::nanoseconds interval;       // raised to the floor
    std::chrono::nanoseconds timeout;        // at least 1 s
    std::int64_t retries;                    // 3 when absent
    std::chrono::nanoseconds startInterval;  // raised to the floor
    std::optional<std::chrono::nanoseconds> startPeriod;
  };
  static Timing timing(const Models::HealthcheckConfig& config, std::uint64_t intervalFloorNs);

  // The status machine of one loop: feed it each probe's result.
  class Tracker {
   public:
    Tracker(Timing timing, Clock::time_point loopStart);
    struct Step {
      std::string status;
      std::int64_t streak;
    };
    // The record after a probe that began at `probeStart`; `current` is the stored status.
    Step record(std::int32_t exitCode, Clock::time_point probeStart, const std::string& current);
    // The pause before the next probe.
    std::chrono::nanoseconds pause(Clock::time_point now) const;

   private:
    Timing timing_;
    std::optional<Clock::time_point> startDeadline_;
    std::int64_t failures_ = 0;
  };

  HealthCheckManager(Probe probe, std::uint64_t intervalFloorNs, std::shared_ptr<EventBroadcaster> broadcaster,
                     boost::asio::any_io_executor executor);

  // The default probe: a process "hc-<uuid>" in the container through the host service, killed
  // (SIGTERM, then SIGKILL a second later) when it outlives the time limit. At most one probe
  // process per container is waited for at a time; a second one answers 1 at once.
  static Probe execProbe(std::shared_ptr<hostservice::ClientFactory> clients);

  // The command a `Test` asks for: ["CMD", args...] gives args, ["CMD-SHELL", words...] gives
  // /bin/sh -c with the words joined by blanks, another first word gives the whole list;
  // "NONE", a bare "CMD" or an empty test give nothing.
  static std::optional<std::vector<std::string>> parseTest(const std::vector<std::string>& test);
  static std::optional<std::vector<std::string>> parseTest(const std::optional<std::vector<std::string>>& test);

  // Begins probing with status "starting"; nothing when the configuration has no test or the
  // container is already probed.
  void start(const std::string& containerId, const Models::HealthcheckConfig& config);
  // Ends the container's loop and forgets its record.
  void stop(const std::string& containerId);
  std::optional<Models::ContainerHealth> currentHealth(const std::string& containerId) const;
  bool isProbing(const std::string& containerId) const;

  std::uint64_t intervalFloorNs() const { return intervalFloorNs_; }

 private:
  struct Loop;
  boost::asio::awaitable<void> runLoop(std::string containerId, Models::HealthcheckConfig config,
                                       std::shared_ptr<Loop> loop);
  // Stores the record when `loop` is still the container's loop; publishes a status change.
  void updateStatus(const std::string& id, const std::shared_ptr<Loop>& loop, Models::ContainerHealth health,
                    std::optional<Models::HealthLogEntry> entry);
  bool isCurrent(const std::string& id, const std::shared_ptr<Loop>& loop) const;
  void endLoop(const std::string& id, const std::shared_ptr<Loop>& loop);

  Probe probe_;
  std::uint64_t intervalFloorNs_;
  std::shared_ptr<EventBroadcaster> broadcaster_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex lock_;
  std::map<std::string, Models::ContainerHealth> statuses_;
  std::map<std::string, std::shared_ptr<Loop>> tasks_;
  std::map<std::string, std::vector<Models::HealthLogEntry>> logs_;
};

struct HealthCheckManagerKey {
  using Value = std::shared_ptr<HealthCheckManager>;
};

}  // namespace keelbridge
