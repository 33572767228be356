#pragma once
// Health probing of containers; configuration creates it and stores it. This holds the
// probed containers and their status; the probe loops arrive with the lifecycle routes.
//
// Concurrency: one mutex over the probed set, held only for short critical sections.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Events/EventBroadcaster.hpp"
#include "Models/Healthcheck.hpp"

namespace keelbridge {

class HealthCheckManager {
 public:
  HealthCheckManager(std::uint64_t intervalFloorNs, std::shared_ptr<EventBroadcaster> broadcaster)
      : intervalFloorNs_(intervalFloorNs), broadcaster_(std::move(broadcaster)) {}
  std::uint64_t intervalFloorNs() const { return intervalFloorNs_; }

  // The command a `Test` asks for: ["CMD", args...] gives args, ["CMD-SHELL", line] gives
  // /bin/sh -c line; "NONE", an empty test or an unknown form give nothing.
  static std::optional<std::vector<std::string>> parseTest(const std::vector<std::string>& test);

  // Begins probing a container with status "starting"; nothing when the configuration has no
  // test or the container is already probed.
  void start(const std::string& containerId, const Models::HealthcheckConfig& config);
  std::optional<std::string> status(const std::string& containerId) const;

 private:
  std::uint64_t intervalFloorNs_;
  std::shared_ptr<EventBroadcaster> broadcaster_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> status_;
};

struct HealthCheckManagerKey {
  using Value = std::shared_ptr<HealthCheckManager>;
};

}  // namespace keelbridge
