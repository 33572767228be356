/*
 * Looks a network up through the shared client and answers its record as JSON, turning an
 * ambiguous reference into 400 and an empty result into 404.
 */
#include "Routes/Networks/NetworkInspectRoute.hpp"

#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"
#include "Utilities/Networks/NetworkReference.hpp"

namespace keelbridge {

RouteHandler NetworkInspectRoute::handler(std::shared_ptr<ClientNetworkProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing network ID");
    std::optional<Models::RESTNetworkSummary> network;
    try {
      // Only the ambiguity is translated here; any other exception of the lookup leaves the
      // handler as it is, whereas the delete route carries on.
      network = co_await client->getNetwork(*id, *logger);
    } catch (const AmbiguousNetworkReference& e) {
      throw Http::HttpError(400, e.what());
    }
    if (!network) throw Http::HttpError(404, "Network not found");
    co_return Http::Response::jsonText(200, Models::encode(*network));
  };
}

}  // namespace keelbridge
