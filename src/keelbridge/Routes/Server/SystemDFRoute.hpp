#pragma once
// GET /system/df: images with sizes and use counts, containers with sizes, named volumes with
// sizes and reference counts, the image store's total (`LayersSize`) and the build cache;
// `type` narrows the answer. Every host call of a request runs under one HostCallLimit, so a
// host service that stalls or a store with many objects cannot hang or flood it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <hostservice/Container.hpp>
#include <hostservice/Image.hpp>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/BuildCache.hpp"
#include "Models/ContainerRecords.hpp"
#include "Models/ImageRecords.hpp"
#include "Models/Volume.hpp"
#include "Routes/Server/DiskUsageProviders.hpp"
#include "Routes/Server/SystemSources.hpp"

namespace hostservice {
class ClientFactory;
class ImageClient;
}
namespace spdlog {
class logger;
}

namespace keelbridge {


class HostCallLimit;

struct SystemDFResponse {
  std::optional<std::int64_t> LayersSize;
  std::optional<std::vector<Models::RESTImageSummary>> Images;
  std::optional<std::vector<Models::RESTContainerSummary>> Containers;
  std::optional<std::vector<Models::Volume>> Volumes;
  std::optional<std::vector<Models::RESTBuildCache>> BuildCache;

  static constexpr auto fields = std::tuple{
      Models::optional("LayersSize", &SystemDFResponse::LayersSize),
      Models::optional("Images", &SystemDFResponse::Images),
      Models::optional("Containers", &SystemDFResponse::Containers),
      Models::optional("Volumes", &SystemDFResponse::Volumes),
      Models::optional("BuildCache", &SystemDFResponse::BuildCache),
  };
};

struct SystemDFRoute {
  template <class T>
  using Task = Http::awaitable<T>;
  using BuildCacheSource = std::function<Task<std::vector<Models::RESTBuildCache>>(spdlog::logger&)>;

  struct Dependencies {
    // Every image, the host service's own included.
    std::function<Task<std::vector<hostservice::ImageRecord>>()> images;
    // Every container in every state, without DNS forwarders and plugin containers.
    std::function<Task<std::vector<hostservice::ContainerSnapshot>>()> containers;
    std::function<Task<std::vector<Models::Volume>>(spdlog::logger&)> volumes;
    // The builder's cache records (starts the builder when it does not run).
    BuildCacheSource buildCache;
    // The same when the builder container exists, else none: the answer without `type`, which
    // never creates a builder.
    BuildCacheSource existingBuildCache;
    // Reads of an image's index, manifests and configurations.
    std::shared_ptr<hostservice::ImageClient> imageContent;
    std::shared_ptr<ContainerDiskUsageProviding> diskUsageProvider;
    std::shared_ptr<ImageLayerDiskUsageProviding> imageLayerDiskUsageProvider;
    std::shared_ptr<VolumeDiskUsageProviding> volumeDiskUsageProvider;
    // Per request: host calls in flight at once, and the time each may take (the builder's,
    // which may start its container, gets `buildCacheTimeout`).
    std::size_t maxConcurrentHostCalls = 8;
    std::chrono::milliseconds hostCallTimeout{30000};
    std::chrono::milliseconds buildCacheTimeout{120000};
  };

  static constexpr std::int64_t sizeCap = INT64_MAX;

  // The bridge services given (missing ones are made from `clients`) and the host service.
  static Dependencies defaults(std::shared_ptr<hostservice::ClientFactory> clients, SystemServices services = {});

  // Fails with 400 "unknown object type: <value>" on the first value that is not one of
  // "container", "image", "volume", "build-cache".
  static void validateTypes(const std::vector<std::string>& types);
  static std::int64_t capped(std::uint64_t size);
  static Models::RESTContainerSummary containerSummary(const hostservice::ContainerSnapshot& container, std::int64_t size);

  static Task<std::vector<Models::RESTImageSummary>> buildImageSummaries(
      const Dependencies& deps, HostCallLimit& limit, const std::vector<hostservice::ImageRecord>& images,
      const std::map<std::string, std::int64_t>& usageByImageReference);
  static Task<std::vector<Models::RESTContainerSummary>> buildContainerSummaries(
      const Dependencies& deps, HostCallLimit& limit, const std::vector<hostservice::ContainerSnapshot>& containers);
  static Task<std::vector<Models::Volume>> buildVolumeSummaries(
      const Dependencies& deps, HostCallLimit& limit, const std::vector<Models::Volume>& volumes,
      const std::vector<hostservice::ContainerSnapshot>& containers);

  static std::function<Task<Http::Response>(Http::Request&)> handler(Dependencies dependencies);
  static void boot(Http::Application& app, Dependencies dependencies);
};

}  // namespace keelbridge
