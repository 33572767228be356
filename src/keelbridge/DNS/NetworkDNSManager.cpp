#include "DNS/NetworkDNSManager.hpp"

#include <set>

#include <hostservice/Network.hpp>

namespace keelbridge {

boost::asio::awaitable<void> NetworkDNSManager::adoptOrRemoveSidecarsFromPreviousRun() {
  std::vector<hostservice::ContainerSnapshot> containers;
  std::set<std::string> networks;
  try {
    auto containerClient = clients_->containers();
    containers = co_await containerClient->list();
    auto networkClient = clients_->networks();
    for (const auto& network : co_await networkClient->list()) networks.insert(network.id());
  } catch (const std::exception& e) {
    log_->warn("[dns-manager] could not list DNS containers of the previous run: {}", e.what());
    co_return;
  }
  const std::string prefix = containerPrefix;
  for (const auto& container : containers) {
    const auto& id = container.configuration.id;
    auto role = container.configuration.labels.find("keelbridge.role");
    if (role == container.configuration.labels.end() || role->second != "dns" || !id.starts_with(prefix)) continue;
    auto network = id.substr(prefix.size());
    if (container.status == hostservice::RuntimeStatus::running && networks.contains(network)) {
      log_->info("[dns-manager] adopted DNS container for network {}", network);
      continue;
    }
    try {
      auto containerClient = clients_->containers();
      co_await containerClient->remove(id, true);
      log_->info("[dns-manager] removed DNS container for network {}", network);
    } catch (const std::exception& e) {
      log_->warn("[dns-manager] could not remove DNS container {}: {}", id, e.what());
    }
  }
}

}  // namespace keelbridge
