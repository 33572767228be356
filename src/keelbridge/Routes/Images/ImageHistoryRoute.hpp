#pragma once
// GET /images/{name:.*}/history: the build history of one platform of an image, newest first,
// each entry paired with the layer it produced ("<missing>" for entries without one). The
// platform is the query's, else the one whose configuration digest the name matched, else the
// host's best match; a platform the image lacks is not an error. Fails 404 "Image '<name>' not
// found" when the name resolves to nothing or no platform is readable, 400 for a bad query or
// platform, and with the host's error when the index read fails.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/Client.hpp>
#include <nlohmann/json.hpp>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/ImageRecords.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct ImageHistoryRoute {
  static Http::awaitable<std::vector<Models::RESTImageHistoryResponseItem>> historyResponseItems(
      hostservice::ImageClient& images, const ImageIDResolver::Resolved& resolved, const std::string& requestedName,
      const std::optional<hostservice::Platform>& preferredPlatform, const hostservice::Platform& host);

  // The index entries by preference for the preferred platform (the host's when none).
  static std::vector<nlohmann::json> prioritizedManifests(const nlohmann::json& manifests,
                                                          const std::optional<hostservice::Platform>& preferredPlatform,
                                                          const hostservice::Platform& host);

  // The items of one configuration's history over one manifest's layers, newest first.
  static std::vector<Models::RESTImageHistoryResponseItem> items(const nlohmann::json& configuration,
                                                                 const nlohmann::json& manifest,
                                                                 const hostservice::ImageRecord& image);

  static RouteHandler handler(std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
