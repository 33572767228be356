/*
 * Parses the request's filters, passes them as JSON text to the client and answers the networks it
 * returns, with a failure of that call reported as 500.
 */
#include "Routes/Networks/NetworkListRoute.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Server/DockerFilters.hpp"

namespace keelbridge {

RouteHandler NetworkListRoute::handler(std::shared_ptr<ClientNetworkProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    // Parsed outside the try, so an exception from here is not reworded as a listing failure.
    auto filters = DockerNetworkFilterUtility::parseNetworkFilters(request.query("filters"), false, logger.get());
    std::exception_ptr failure;
    std::string body;
    try {
      // The encoding runs inside the try too, so its failure also becomes the 500 below.
      body = Models::encode(co_await client->list(nlohmann::json(filters).dump(), *logger));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      throw Http::HttpError(500, "Failed to list networks: " + ContainerRouteSupport::errorText(failure));
    co_return Http::Response::jsonText(200, std::move(body));
  };
}

}  // namespace keelbridge
