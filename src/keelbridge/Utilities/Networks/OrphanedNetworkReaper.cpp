/*
 * Lists the host's networks, picks those that are unprotected and have no containers, and removes
 * them one after another. The choice is a separate function without I/O; the coroutine around it
 * does the calls and the logging, and works from a single listing.
 */
#include "Utilities/Networks/OrphanedNetworkReaper.hpp"

#include <spdlog/logger.h>

#include "Clients/ClientNetworkService.hpp"

namespace keelbridge {

const std::set<std::string>& OrphanedNetworkReaper::protectedNames() {
  static const std::set<std::string> names{"default"};
  return names;
}

std::vector<std::string> OrphanedNetworkReaper::orphanedNetworkIDs(
    const std::vector<Models::RESTNetworkSummary>& networks) {
  std::vector<std::string> ids;
  for (const auto& network : networks) {
    // Protection goes by name, whereas removal goes by ID.
    if (protectedNames().contains(network.Name)) continue;
    // An absent container list counts as an empty one.
    if (!network.Containers || network.Containers->empty()) ids.push_back(network.Id);
  }
  return ids;
}

boost::asio::awaitable<void> OrphanedNetworkReaper::reap(ClientNetworkProtocol& networkClient, spdlog::logger& logger) {
  std::vector<Models::RESTNetworkSummary> networks;
  try {
    networks = co_await networkClient.list(std::nullopt, logger);
  } catch (const std::exception&) {
    co_return;
  }
  // The loop keeps the returned vector alive, so `id` stays valid across the suspension at each
  // removal.
  for (const auto& id : orphanedNetworkIDs(networks)) {
    std::string failure;
    try {
      co_await networkClient.remove(id, logger);
      logger.info("[startup] reaped orphaned network {}", id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) logger.warn("[startup] failed to reap orphaned network {}: {}", id, failure);
  }
}

}  // namespace keelbridge
