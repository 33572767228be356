/*
 * Checks the query, has the client normalise the target, resolves the source, then asks the host
 * service to tag it. Each step ends the request with its own HttpError, so the event at the end
 * goes out only for a tag that was made.
 */
#include "Routes/Images/ImageTagRoute.hpp"

#include <hostservice/Client.hpp>
#include <spdlog/spdlog.h>

#include "Clients/ClientImageService.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"

namespace keelbridge {

RouteHandler ImageTagRoute::handler(std::shared_ptr<ClientImageService> client,
                                    std::shared_ptr<hostservice::ClientFactory> clients) {
  return [client, clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing image name parameter");
    auto repo = request.query("repo");
    if (!repo || repo->empty()) throw Http::HttpError(400, "repo parameter is required");
    auto tag = request.query("tag");
    std::string target;
    try {
      // Repo "web" with tag "v2" gives "web:v2". An empty tag counts as absent, so normalize then
      // gets the repo alone.
      target = client->normalize(tag && !tag->empty() ? *repo + ":" + *tag : *repo);
    } catch (...) {
      ContainerRouteSupport::rethrowRefusalAs400(std::current_exception());  // an invalid name
    }

    auto images = clients->images();
    const auto resolved = co_await ImageCatalogSupport::resolveOr404(*images, *name, "No such image: " + *name);

    std::optional<std::string> failure;
    try {
      // The source is passed by the reference found while resolving, not by the name in the
      // request, which may be a short ID or digest.
      co_await images->tag(resolved.image.reference, target);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
      logger->error("Failed to tag image: {}", *failure);
      throw Http::HttpError(500, "Failed to tag image: " + *failure);
    }
    // The event carries the source image's digest as its ID and the normalised target as its name.
    ImageCatalogSupport::publishImageEvent(request, "tag", resolved.image.digest(), {{"name", target}});
    co_return Http::Response(201);
  };
}

}  // namespace keelbridge
