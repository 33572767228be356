#pragma once
// GET /images/{name:.*}/json: one image (by reference, short ID or digest) as one of its
// platforms sees it: the query's platform, the platform whose configuration digest the name
// matched, or the best match for the host. With `manifests` (and no platform) it adds one
// summary per index entry. Fails 404 "No such image: <name>" when the name resolves to nothing
// or no platform is readable, 404 when the query's platform is not provided, 400 for a bad
// query or platform, and with the host's error when the container list or index read fails.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <nlohmann/json.hpp>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Healthcheck.hpp"
#include "Models/ImageRecords.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"
#include "Utilities/Create/ImageVolumeConfiguration.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

struct ImageInspectRoute {
  struct ImageVariant {
    hostservice::Platform platform;
    nlohmann::json config;  // the platform's image configuration
    std::int64_t size = 0;  // entry + config + layers
  };

  struct Query {
    std::optional<hostservice::Platform> platform;
    bool manifests = false;  // only with no platform
  };

  // The variants by preference for `host`: equal platform, then architecture, then os; index
  // order among equals.
  static std::vector<ImageVariant> prioritizeVariants(std::vector<ImageVariant> variants,
                                                      const hostservice::Platform& host);
  // repository "@" digest; none without a digest or a name.
  static std::optional<std::string> repoDigestReference(const std::string& name,
                                                        const std::optional<std::string>& digest);

  // The inspect record of a resolved image. `containers` is read only for the manifest list.
  static Http::awaitable<Models::RESTImageInspect> inspect(hostservice::ClientFactory& clients,
                                                           const ImageIDResolver::Resolved& resolved,
                                                           const std::string& name, const Query& query,
                                                           std::filesystem::path appSupportURL,
                                                           spdlog::logger& logger, const hostservice::Platform& host);

  // One summary per index entry, attestations included, in index order. Never fails.
  static Http::awaitable<std::vector<Models::ImageManifestSummary>> manifestList(
      hostservice::ImageClient& images, const nlohmann::json& index,
      const std::vector<hostservice::Platform>& readablePlatforms, const hostservice::ImageRecord& image,
      const std::vector<hostservice::ContainerSnapshot>& containers, std::filesystem::path appSupportURL);

  static RouteHandler handler(std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
