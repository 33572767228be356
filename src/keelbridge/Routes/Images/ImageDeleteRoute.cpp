/*
 * Deletes an image reference, or with force possibly several, and reports what went. The removal
 * itself is done by ClientImageService through a store built per request; the handler turns its
 * typed errors into HTTP answers. Each result then feeds both the events and the JSON list, and
 * the same placeholder test keeps the two in agreement.
 */
#include "Routes/Images/ImageDeleteRoute.hpp"

#include <hostservice/Client.hpp>

#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"
#include "Utilities/Server/MobyBool.hpp"

namespace keelbridge {

bool ImageDeleteRoute::isPlaceholderReference(const std::string& reference) {
  return reference.starts_with("untagged@") || reference.find("<none>") != std::string::npos;
}

// A result gives zero to two elements. Removing "alpine:3" along with its content gives Untagged,
// then Deleted; a placeholder whose content stays gives nothing, so the whole answer can be an
// empty array.
std::vector<RESTImageDeletedItem> ImageDeleteRoute::answer(const ImageDeletionResult& result) {
  std::vector<RESTImageDeletedItem> items;
  if (!isPlaceholderReference(result.untagged)) items.push_back({std::nullopt, result.untagged});
  if (result.deletedDigest) items.push_back({result.deletedDigest, std::nullopt});
  return items;
}

std::string ImageDeleteRoute::shortID(const std::string& id) {
  auto hex = ImageIDResolver::candidateID(id);
  return hex ? hex->substr(0, 12) : id;
}

RouteHandler ImageDeleteRoute::handler(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing image name parameter");
    const bool force = MobyBool::queryValue(request.query("force"));
    auto images = clients->images();
    // The container client is fetched only for a forced removal; otherwise the store gets null in
    // its place.
    LiveImageDeletionStore store(images, force ? clients->containers() : nullptr);
    std::vector<ImageDeletionResult> results;
    try {
      if (force)
        results = co_await ClientImageService::removeForced(*name, *images, store);
      else
        results.push_back(co_await ClientImageService::remove(*name, *images, store));
    } catch (const ClientImageError& e) {
      if (e.kind() == ClientImageError::Kind::notFound) throw Http::HttpError(404, "No such image: " + e.id());
      if (e.kind() == ClientImageError::Kind::conflict)
        throw Http::HttpError(409, "conflict: unable to delete " + e.id() +
                                       " (must be forced) - image is referenced in multiple repositories");
      if (e.kind() == ClientImageError::Kind::usedByRunningContainer)
        throw Http::HttpError(409, "conflict: unable to delete " + shortID(e.id()) +
                                       " (cannot be forced) - image is being used by running container " +
                                       e.container().substr(0, 12));
      throw;
    }
    std::vector<RESTImageDeletedItem> items;
    // Reached only when the removal did not throw. For each result "untag" goes out before
    // "delete"; the first carries the digest as its ID and the reference as its name, the second
    // the deleted digest as both.
    for (const auto& result : results) {
      if (!isPlaceholderReference(result.untagged))
        ImageCatalogSupport::publishImageEvent(request, "untag", result.digest, {{"name", result.untagged}});
      if (result.deletedDigest)
        ImageCatalogSupport::publishImageEvent(request, "delete", *result.deletedDigest,
                                               {{"name", *result.deletedDigest}});
      auto answered = answer(result);
      items.insert(items.end(), answered.begin(), answered.end());
    }
    co_return Http::Response::jsonText(200, Models::encode(items));
  };
}

}  // namespace keelbridge
