/*
 * Lists the networks that match the prune filters and removes them one by one, reusing the delete
 * route's DNS forwarder step. A failed listing fails the request, but a failed removal is recorded
 * under the network's Id and the loop goes on. Each removed network gets its own "destroy" event,
 * and one "prune" event closes the run.
 */
#include "Routes/Networks/NetworkPruneRoute.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Networks/NetworkDeleteRoute.hpp"
#include "Routes/ResourceEvents.hpp"
#include "Utilities/Server/DockerFilters.hpp"

namespace keelbridge {

namespace {

// The prune filters; an empty parameter ("", "{}" or none) prunes only unused networks.
DockerFilters pruneFilters(std::optional<std::string> param, spdlog::logger* logger) {
  // Blank text holds no character outside this set, so it reaches the parser as an absent
  // parameter.
  if (param && param->find_first_not_of(" \t\r\n") == std::string::npos) param.reset();
  auto filters = DockerNetworkFilterUtility::parseNetworkPruneFilters(param, logger);
  // Without this default the listing would get no condition at all, and what it returns is up for
  // removal.
  if (filters.empty()) filters["dangling"] = {"true"};
  return filters;
}

}  // namespace

RouteHandler NetworkPruneRoute::handler(std::shared_ptr<ClientNetworkProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    using ContainerRouteSupport::errorText;
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto filters = pruneFilters(request.query("filters"), logger.get());
    std::exception_ptr failure;
    std::vector<Models::RESTNetworkSummary> networks;
    try {
      networks = co_await client->list(nlohmann::json(filters).dump(), *logger);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw Http::HttpError(500, "Failed to prune networks: " + errorText(failure));

    auto deleted = nlohmann::json::array();
    auto errors = nlohmann::json::object();
    for (const auto& network : networks) {
      // The match is on the exact name; a skipped network appears in neither part of the answer.
      if (network.Name == "default") {
        logger->info("Skipping deletion of default network: {}", network.Id);
        continue;
      }
      co_await NetworkDeleteRoute::removeDNSForwarder(request, network.Id);
      std::exception_ptr removal;
      try {
        co_await client->remove(network.Id, *logger);
      } catch (...) {
        removal = std::current_exception();
      }
      if (removal) {
        const auto text = errorText(removal);
        errors[network.Id] = text;
        logger->error("Failed to delete network {}: {}", network.Id, text);
        continue;
      }
      deleted.push_back(network.Id);
      ResourceEvents::publish(request, "network", "destroy", network.Id,
                              {{"name", network.Name}, {"type", network.Driver}});
    }
    nlohmann::json answer{{"NetworksDeleted", std::move(deleted)}, {"Errors", std::move(errors)}};
    // Published even when nothing was removed; the event concerns no single network, so its id is
    // empty.
    ResourceEvents::publish(request, "network", "prune", "", {{"reclaimed", "0"}});
    co_return Http::Response::jsonText(200, Models::dump(answer));
  };
}

}  // namespace keelbridge
