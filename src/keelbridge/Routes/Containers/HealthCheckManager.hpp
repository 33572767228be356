#pragma once
// Health probing of containers; configuration creates it and stores it.

#include <cstdint>
#include <memory>

#include "Events/EventBroadcaster.hpp"

namespace keelbridge {

class HealthCheckManager {
 public:
  HealthCheckManager(std::uint64_t intervalFloorNs, std::shared_ptr<EventBroadcaster> broadcaster)
      : intervalFloorNs_(intervalFloorNs), broadcaster_(std::move(broadcaster)) {}
  std::uint64_t intervalFloorNs() const { return intervalFloorNs_; }

 private:
  std::uint64_t intervalFloorNs_;
  std::shared_ptr<EventBroadcaster> broadcaster_;
};

struct HealthCheckManagerKey {
  using Value = std::shared_ptr<HealthCheckManager>;
};

}  // namespace keelbridge
