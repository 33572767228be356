/*
 * Runs the prune on the image client, publishes events for the results, then has answer turn that
 * same result list into the JSON reply.
 */
#include "Routes/Images/ImagePruneRoute.hpp"

#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Server/DockerFilters.hpp"

namespace keelbridge {

RESTImagePruneResponse ImagePruneRoute::answer(const ImagePruneResult& result) {
  std::vector<RESTImageDeletedItem> items;
  for (const auto& r : result.results) {
    // A result yields one or two items, the untagged name first: two results of which one also
    // lost its content make three items.
    items.push_back({std::nullopt, r.untagged});
    if (r.deletedDigest) items.push_back({r.deletedDigest, std::nullopt});
  }
  RESTImagePruneResponse response;
  // With nothing removed the list stays unset rather than becoming an empty one.
  if (!items.empty()) response.ImagesDeleted = std::move(items);
  response.SpaceReclaimed = result.spaceReclaimed;
  return response;
}

RouteHandler ImagePruneRoute::handler(std::shared_ptr<ClientImageProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    // Parsed outside the try below, so a rejected filter keeps its own error instead of turning
    // into the 500 for a failed prune.
    auto filters = DockerImageFilterUtility::parseImagePruneFilters(request.query("filters"), logger.get());
    std::optional<ImagePruneResult> result;
    std::optional<std::string> failure;
    try {
      result = co_await client->prune(filters, logger);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      logger->error("Failed to prune images: {}", *failure);
      throw Http::HttpError(500, "Failed to prune images: " + *failure);
    }
    for (const auto& r : result->results) {
      ImageCatalogSupport::publishImageEvent(request, "untag", r.digest, {{"name", r.untagged}});
      if (r.deletedDigest) ImageCatalogSupport::publishImageEvent(request, "delete", *r.deletedDigest, {{"name", *r.deletedDigest}});
    }
    co_return Http::Response::jsonText(200, Models::encode(answer(*result)));
  };
}

}  // namespace keelbridge
