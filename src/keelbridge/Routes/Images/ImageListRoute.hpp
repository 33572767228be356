#pragma once
// GET /images/json: one summary per stored image (the host service's builder and init images
// left out), sized and labelled from its first readable platform, with the containers that use
// it, optionally its per-platform manifests and digest references, narrowed by the "dangling",
// "reference" and "label" filters. Fails 400 for a bad query or filter, 500 when the data
// directory is not configured, and with the host's error when a list or index read fails.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/ImageRecords.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

class ClientImageProtocol;

struct ImageListRoute {
  using LabelMaps = std::vector<Models::StringMap>;

  // Images whose content is read at a time.
  static constexpr std::int64_t concurrentImages = 32;
  // Digests whose stored files one blocking job reads.
  static constexpr std::size_t storedReadsPerJob = 64;

  struct Options {
    bool manifests = false;
    bool digests = false;
  };

  // The summaries in list order, with each image's label maps (one per usable platform) by Id.
  struct Listing {
    std::vector<Models::RESTImageSummary> summaries;
    std::map<std::string, LabelMaps> labelsById;
  };

  static Http::awaitable<Listing> listImages(ClientImageProtocol& client, hostservice::ClientFactory& clients,
                                             std::filesystem::path appSupportURL, const Options& options);

  // Keeps the summaries that pass "dangling", "reference" and "label", in their order. Throws
  // HttpError 400 for "dangling" values that are both or neither true and false.
  static std::vector<Models::RESTImageSummary> applyFilters(
      std::vector<Models::RESTImageSummary> summaries, const DockerFilters& filters,
      const std::function<LabelMaps(const Models::RESTImageSummary&)>& configLabels);

  static RouteHandler handler(std::shared_ptr<ClientImageProtocol> client,
                              std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
