#pragma once
// The host service's default CPUs and memory for containers, read once per process: the first
// call pings the host service and loads its configuration; every later call (also one that
// arrives while that load runs, and every call after a failed load) gets what is cached, or
// nothing.
//
// Concurrency: one std::mutex over the two fields, never held across the load.

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace keelbridge {

class ContainerResourceDefaults {
 public:
  using Section = hostservice::SystemConfiguration::Container;
  // Loads the host service's configuration given its ping answer; throws on failure.
  using Loader = std::function<hostservice::SystemConfiguration(const hostservice::HealthStatus&)>;

  static constexpr std::chrono::seconds pingTimeout{10};

  static ContainerResourceDefaults& shared();

  explicit ContainerResourceDefaults(Loader loader = defaultLoader());

  boost::asio::awaitable<std::optional<Section>> current(hostservice::HealthClient& health, spdlog::logger& logger);

  static Loader defaultLoader();

 private:
  Loader loader_;
  std::mutex mu_;
  std::optional<Section> cached_;
  bool attempted_ = false;
};

struct ContainerResourceResolution {
  // The requested bytes when positive, else the configured default, else nothing.
  static std::optional<std::uint64_t> memoryInBytes(std::optional<std::int64_t> requested,
                                                    const std::optional<ContainerResourceDefaults::Section>& configured);
};

}  // namespace keelbridge
