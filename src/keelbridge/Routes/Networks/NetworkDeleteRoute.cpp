/*
 * Deletes one network in a fixed order: look it up, clean up its DNS forwarder, remove it, publish
 * the event. The lookup only refines what follows, since without a record the raw path parameter
 * stands in for the identifier. The prune route calls the same forwarder step, so a change to it
 * affects both.
 */
#include "Routes/Networks/NetworkDeleteRoute.hpp"

#include <spdlog/spdlog.h>

#include "DNS/NetworkDNSManager.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/ResourceEvents.hpp"
#include "Utilities/Networks/NetworkReference.hpp"

namespace keelbridge {

Http::awaitable<void> NetworkDeleteRoute::removeDNSForwarder(Http::Request& request, const std::string& networkId) {
  if (!request.hasApplication()) co_return;
  // A manager that is not stored and a stored null both come out as a null pointer here, and then
  // nothing is cleaned up.
  if (auto manager = request.application().storage().get<NetworkDNSManagerKey>().value_or(nullptr))
    co_await manager->cleanupDNSContainer(networkId);
}

RouteHandler NetworkDeleteRoute::handler(std::shared_ptr<ClientNetworkProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto param = request.parameter("id");
    if (!param) {
      logger->warn("Missing network id parameter");
      throw Http::HttpError(400, "Missing network id parameter");
    }
    std::optional<Models::RESTNetworkSummary> network;
    try {
      network = co_await client->getNetwork(*param, *logger);
    } catch (const AmbiguousNetworkReference& e) {
      // An ambiguous reference ends the request before anything is removed.
      throw Http::HttpError(400, e.what());
    } catch (const std::exception&) {
      network.reset();  // treated as not found; the delete below decides
    }
    const std::string id = network ? network->Id : *param;
    co_await removeDNSForwarder(request, id);

    std::exception_ptr failure;
    try {
      co_await client->remove(id, *logger);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const auto text = ContainerRouteSupport::errorText(failure);
      // The status hangs on the words "not found" in the error text; any other wording gives 500.
      if (text.find("not found") != std::string::npos) throw Http::HttpError(404, "Network not found");
      throw Http::HttpError(500, "Network deletion failed: " + text);
    }
    // After a failed lookup the event carries the raw parameter as the name and "nat" as the type.
    ResourceEvents::publish(request, "network", "destroy", id,
                            {{"name", network ? network->Name : *param}, {"type", network ? network->Driver : "nat"}});
    co_return Http::Response(204);
  };
}

}  // namespace keelbridge
