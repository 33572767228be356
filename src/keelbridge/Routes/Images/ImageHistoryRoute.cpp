/*
 * Builds the history answer for one platform of an image. The handler resolves the name and
 * chooses a preferred platform, then the index entries are tried from best to worst match until
 * one yields both its configuration and its manifest. Those two documents are merged into rows,
 * newest first: the configuration supplies the steps and the manifest supplies the layer digests
 * and sizes.
 */
#include "Routes/Images/ImageHistoryRoute.hpp"

#include <algorithm>

#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Images/ImageIndexEntries.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge {

namespace {

using Json = nlohmann::json;
using namespace ImageIndexEntries;

Http::HttpError notFound(const std::string& name) { return Http::HttpError(404, "Image '" + name + "' not found"); }

}  // namespace

std::vector<Json> ImageHistoryRoute::prioritizedManifests(const Json& manifests,
                                                          const std::optional<hostservice::Platform>& preferredPlatform,
                                                          const hostservice::Platform& host) {
  // The host platform counts only when no platform is preferred. Sorting drops nothing, so an
  // entry for another platform stays as a fallback, and the stable sort leaves equal scores in
  // index order. A value that is not an array gives an empty list.
  const auto& reference = preferredPlatform ? *preferredPlatform : host;
  std::vector<Json> ordered;
  if (manifests.is_array()) ordered.assign(manifests.begin(), manifests.end());
  std::stable_sort(ordered.begin(), ordered.end(), [&reference](const Json& a, const Json& b) {
    return platformScore(entryPlatform(a), reference) > platformScore(entryPlatform(b), reference);
  });
  return ordered;
}

std::vector<Models::RESTImageHistoryResponseItem> ImageHistoryRoute::items(const Json& configuration,
                                                                           const Json& manifest,
                                                                           const hostservice::ImageRecord& image) {
  // Static so that the pointers below stay valid when a key is missing or is not an array; both
  // cases are treated as an empty list.
  static const Json none = Json::array();
  const Json* history = &none;
  if (auto it = configuration.find("history"); it != configuration.end() && it->is_array()) history = &*it;
  const Json* layers = &none;
  if (auto it = manifest.find("layers"); it != manifest.end() && it->is_array()) layers = &*it;
  auto configCreated = text(configuration, "created");

  std::vector<Models::RESTImageHistoryResponseItem> out;
  // Without history there are no steps to pair with layers, so one row stands for the whole image:
  // layers of 100 and 50 bytes give a size of 150.
  if (history->empty()) {
    std::int64_t size = 0;
    for (const auto& layer : *layers) size += descriptorSize(layer);
    out.push_back({image.digest(), AppleContainerTimestampResolver::unixTimestampSeconds(configCreated), "",
                   {image.reference}, size, ""});
    return out;
  }
  // History and layers both run from oldest to newest, but steps that changed no files have no
  // layer, so the cursor moves only when a layer is used. With steps ADD, ENV (empty_layer), RUN
  // and layers of 100 and 50 bytes, ADD gets 100, ENV gets "<missing>" and 0, and RUN gets 50.
  std::size_t cursor = 0;
  for (const auto& entry : *history) {
    Models::RESTImageHistoryResponseItem item{};
    auto flag = entry.is_object() ? entry.find("empty_layer") : entry.end();
    // Only a JSON true marks a step as empty; an absent or non-boolean flag lets it take the next
    // layer.
    bool emptyLayer = entry.is_object() && flag != entry.end() && flag->is_boolean() && flag->get<bool>();
    if (emptyLayer || cursor >= layers->size()) {
      item.Id = "<missing>";
      item.Size = 0;
    } else {
      const auto& layer = (*layers)[cursor++];
      item.Id = text(layer, "digest").value_or("");
      item.Size = descriptorSize(layer);
    }
    auto created = text(entry, "created");
    // A step without its own time takes that of the configuration.
    item.Created = AppleContainerTimestampResolver::unixTimestampSeconds(created ? created : configCreated);
    item.CreatedBy = text(entry, "created_by").value_or("");
    item.Comment = text(entry, "comment").value_or("");
    out.push_back(std::move(item));
  }
  // The last step is the newest, so it gets the reference before the reversal puts it first. `out`
  // cannot be empty here, as an empty history returned above.
  out.back().Tags = {image.reference};
  std::reverse(out.begin(), out.end());
  return out;
}

Http::awaitable<std::vector<Models::RESTImageHistoryResponseItem>> ImageHistoryRoute::historyResponseItems(
    hostservice::ImageClient& images, const ImageIDResolver::Resolved& resolved, const std::string& requestedName,
    const std::optional<hostservice::Platform>& preferredPlatform, const hostservice::Platform& host) {
  const auto& image = resolved.image;
  auto index = co_await images.index(image);
  for (const auto& entry : prioritizedManifests(manifestsOf(index), preferredPlatform, host)) {
    if (isAttestation(entry)) continue;
    auto platform = entryPlatform(entry);
    // Configuration and manifest are fetched by platform, so an entry without one cannot be looked
    // up.
    if (!platform) continue;
    Json configuration, manifest;
    try {
      configuration = co_await images.config(image, *platform);
      manifest = co_await images.manifest(image, *platform);
    } catch (const std::exception&) {
      // A failure to load either document moves on to the next best entry; the 404 comes only when
      // no entry is left.
      continue;
    }
    co_return items(configuration, manifest, image);
  }
  throw notFound(requestedName);
}

RouteHandler ImageHistoryRoute::handler(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing image name parameter");
    std::optional<hostservice::Platform> platform;
    // Parsed before the look-up, so a bad platform fails whether or not the image exists.
    if (auto text = request.query("platform"); text && !text->empty()) platform = platformOrThrow(*text);
    auto images = clients->images();
    const auto resolved = co_await ImageCatalogSupport::resolveOr404(*images, *name, notFound(*name).reason());
    // The query's platform wins over the one found while resolving the name; if neither is set,
    // the host's decides the order.
    auto preferred = platform ? platform : resolved.platform;
    // Named, not a temporary: GCC 12 frees aggregate temporaries of a co_await expression twice.
    const auto host = currentPlatform();
    auto items = co_await historyResponseItems(*images, resolved, *name, preferred, host);
    co_return Http::Response::jsonText(200, Models::encode(items));
  };
}

}  // namespace keelbridge
