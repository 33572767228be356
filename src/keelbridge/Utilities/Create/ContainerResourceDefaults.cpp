/*
 * Loads the host service's container defaults at most once per instance and resolves a memory
 * limit from the request and those defaults. Callers that should share one load go through
 * shared(); the loader is injectable, so an instance can be given another source.
 */
#include "Utilities/Create/ContainerResourceDefaults.hpp"

namespace keelbridge {

ContainerResourceDefaults& ContainerResourceDefaults::shared() {
  static ContainerResourceDefaults instance;
  return instance;
}

ContainerResourceDefaults::ContainerResourceDefaults(Loader loader) : loader_(std::move(loader)) {}

ContainerResourceDefaults::Loader ContainerResourceDefaults::defaultLoader() {
  return [](const hostservice::HealthStatus& status) {
    return hostservice::loadSystemConfiguration(status.appRoot, status.installRoot);
  };
}

boost::asio::awaitable<std::optional<ContainerResourceDefaults::Section>> ContainerResourceDefaults::current(
    hostservice::HealthClient& health, spdlog::logger& logger) {
  {
    std::lock_guard lock(mu_);
    // While the first load is still running this returns nothing rather than waiting for it.
    if (cached_ || attempted_) co_return cached_;
    // Set before the lock is released, so that no second caller starts a load while this one is
    // suspended.
    attempted_ = true;
  }
  try {
    auto status = co_await health.ping(std::chrono::duration_cast<std::chrono::milliseconds>(pingTimeout));
    auto section = loader_(status).container;
    logger.debug("[container] defaults loaded: cpus={} memory={} bytes", section.cpus, section.memoryInBytes);
    std::lock_guard lock(mu_);
    cached_ = section;
    co_return cached_;
  } catch (const std::exception& e) {
    logger.warn(
        "could not read Apple Container's [container] configuration ({}); containers created without explicit "
        "limits keep the built-in defaults",
        e.what());
  }
  co_return std::nullopt;
}

std::optional<std::uint64_t> ContainerResourceResolution::memoryInBytes(
    std::optional<std::int64_t> requested, const std::optional<ContainerResourceDefaults::Section>& configured) {
  // Zero and negative requests fall through to the configured default, which also keeps a value
  // like -1 from becoming a huge unsigned number.
  if (requested && *requested > 0) return static_cast<std::uint64_t>(*requested);
  if (!configured) return std::nullopt;
  return configured->memoryInBytes;
}

}  // namespace keelbridge
