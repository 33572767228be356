#include "Routes/Containers/HealthCheckManager.hpp"

namespace keelbridge {

std::optional<std::vector<std::string>> HealthCheckManager::parseTest(const std::vector<std::string>& test) {
  if (test.empty()) return std::nullopt;
  const auto& kind = test.front();
  if (kind == "CMD" && test.size() > 1) return std::vector<std::string>(test.begin() + 1, test.end());
  if (kind == "CMD-SHELL" && test.size() > 1) return std::vector<std::string>{"/bin/sh", "-c", test[1]};
  return std::nullopt;
}

void HealthCheckManager::start(const std::string& containerId, const Models::HealthcheckConfig& config) {
  if (!config.Test || !parseTest(*config.Test)) return;
  std::lock_guard guard(lock_);
  status_.try_emplace(containerId, "starting");
}

std::optional<std::string> HealthCheckManager::status(const std::string& containerId) const {
  std::lock_guard guard(lock_);
  auto it = status_.find(containerId);
  return it == status_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace keelbridge
