/*
 * Answers a disk usage query in two phases: it lists images, containers and volumes together, then
 * measures the items of the requested kinds and encodes the result. The three lists are read
 * whatever types were asked for, and the container list also supplies the use counts of images and
 * volumes. Host calls of one request go through a common limit on concurrency and time, except the
 * build cache, which has its own. Sizes are held as signed numbers, with large unsigned values and
 * overflowing sums capped.
 */
#include "Routes/Server/SystemDFRoute.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostservice/Builder.hpp>
#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "Clients/ClientBuilderService.hpp"
#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ClientImageService.hpp"
#include "Clients/ClientVolumeService.hpp"
#include "Http/HttpError.hpp"
#include "Clients/ClientContainerProtocol.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Lifecycle/ContainerRecordParts.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Images/ImageListFilter.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

namespace {

using Json = nlohmann::json;

// Reads "size" from an OCI descriptor. A descriptor that is no object, or whose size is missing or
// not an integer, such as "12" in quotes, counts as 0.
std::int64_t jsonSize(const Json& descriptor) {
  if (!descriptor.is_object()) return 0;
  auto size = descriptor.find("size");
  if (size == descriptor.end() || !size->is_number_integer()) return 0;
  return size->is_number_unsigned() ? SystemDFRoute::capped(size->get<std::uint64_t>()) : size->get<std::int64_t>();
}

// No date gives 0, and fractions of a second are cut off: 1.9 s after the epoch gives 1.
std::int64_t secondsSince1970(std::optional<std::chrono::system_clock::time_point> date) {
  if (!date) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

// The builtin reports whether the sum fits; one that does not becomes sizeCap instead of wrapping
// around.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? SystemDFRoute::sizeCap : sum;
}

// Image builders list attestations in the index next to the real platforms. They are recognized by
// this annotation, so that the caller can leave them out of the size.
bool isAttestation(const Json& entry) {
  auto annotations = entry.find("annotations");
  if (annotations == entry.end() || !annotations->is_object()) return false;
  auto kind = annotations->find("vnd.docker.reference.type");
  return kind != annotations->end() && kind->is_string() && kind->get<std::string>() == "attestation-manifest";
}

// One image's size, created time and labels from its index and per-platform documents.
struct ImageFacts {
  std::int64_t size = 0;
  // Seconds since 1970, or 0 when no date was found.
  std::int64_t created = 0;
  std::map<std::string, std::string> labels;
};

// Adds up every platform the index lists: the entry's own size, then its configuration and layers.
// An entry of 500 bytes with a configuration of 1500 and layers of 3000 and 5000 adds 10000. A
// layer used by two platforms is counted for both. A failure to read the index passes to the
// caller, while one platform that cannot be read only lowers the total.
Http::awaitable<ImageFacts> imageFacts(const SystemDFRoute::Dependencies& deps, HostCallLimit& limit,
                                       const hostservice::ImageRecord& image) {
  auto client = deps.imageContent;
  std::function<Http::awaitable<Json>()> readIndex = [client, image]() -> Http::awaitable<Json> {
    co_return co_await client->index(image);
  };
  Json index = co_await limit.get<Json>("the index of image " + image.reference, readIndex);
  ImageFacts facts;
  bool taken = false;
  auto manifests = index.find("manifests");
  // Without a list of manifests the image keeps size 0, no date and no labels.
  if (manifests == index.end() || !manifests->is_array()) co_return facts;
  for (const auto& entry : *manifests) {
    if (!entry.is_object() || isAttestation(entry)) continue;
    std::int64_t entrySize = jsonSize(entry);
    auto platformJson = entry.find("platform");
    // Configuration and manifest are requested by platform, so an entry that names none can
    // contribute only its own size.
    if (platformJson == entry.end() || !platformJson->is_object()) {
      facts.size = add(facts.size, entrySize);
      continue;
    }
    std::optional<Json> config, manifest;
    try {
      hostservice::Platform platform = platformJson->get<hostservice::Platform>();
      std::function<Http::awaitable<Json>()> readConfig = [client, image, platform]() -> Http::awaitable<Json> {
        co_return co_await client->config(image, platform);
      };
      std::function<Http::awaitable<Json>()> readManifest = [client, image, platform]() -> Http::awaitable<Json> {
        co_return co_await client->manifest(image, platform);
      };
      config = co_await limit.get<Json>("the configuration of image " + image.reference, readConfig);
      manifest = co_await limit.get<Json>("the manifest of image " + image.reference, readManifest);
    } catch (const HostCallTimeout&) {
      // A timeout is not treated as a missing platform: it leaves this function and is not hidden
      // in a smaller size.
      throw;
    } catch (const hostservice::HostError&) {
      // Clearing the configuration is enough to skip the platform, because the check below needs
      // both documents. It also drops a configuration that was read before the manifest failed.
      config.reset();
    } catch (const Json::exception&) {
      config.reset();
    }
    // Counted before that check, so a platform whose content cannot be read still adds the size
    // its index entry states.
    facts.size = add(facts.size, entrySize);
    if (!config || !manifest) continue;
    if (manifest->is_object()) {
      facts.size = add(facts.size, jsonSize(manifest->value("config", Json::object())));
      if (auto layers = manifest->find("layers"); layers != manifest->end() && layers->is_array()) {
        for (const auto& layer : *layers) facts.size = add(facts.size, jsonSize(layer));
      }
    }
    // Date and labels come from the first platform, in index order, whose documents could be read
    // and whose configuration is an object. Later platforms add only to the size, even if the
    // first one had no date or labels.
    if (taken || !config->is_object()) continue;
    taken = true;
    std::optional<std::string> created;
    if (auto c = config->find("created"); c != config->end() && c->is_string()) created = c->get<std::string>();
    facts.created = secondsSince1970(AppleContainerTimestampResolver::iso8601Date(created));
    if (auto section = config->find("config"); section != config->end() && section->is_object()) {
      if (auto labels = section->find("Labels"); labels != section->end() && labels->is_object()) {
        for (const auto& [key, value] : labels->items()) {
          // Labels whose value is not a string are left out, as the map holds text only.
          if (value.is_string()) facts.labels[key] = value.get<std::string>();
        }
      }
    }
  }
  co_return facts;
}

}  // namespace

// Bridge services absent from `services` are filled in first, and the sources then capture what
// they need. As coroutine lambdas they read captures from their closures, so the Dependencies must
// outlive any call in progress; the handler keeps them in a shared pointer for that.
SystemDFRoute::Dependencies SystemDFRoute::defaults(std::shared_ptr<hostservice::ClientFactory> clients,
                                                    SystemServices services) {
  auto bridge = services.withDefaults(clients);
  Dependencies d;
  // The images the image list shows: the host service's own (its builder's and the init
  // image) count neither here nor in the store's total it reports.
  d.images = [images = bridge.images]() -> Task<std::vector<hostservice::ImageRecord>> {
    co_return co_await images->list(false);
  };
  d.containers = [containers = bridge.containers]() -> Task<std::vector<hostservice::ContainerSnapshot>> {
    co_return co_await containers->list(true, DockerFilters{});
  };
  d.volumes = [volumes = bridge.volumes](spdlog::logger& logger) -> Task<std::vector<Models::Volume>> {
    co_return co_await volumes->list(std::nullopt, logger);
  };
  d.buildCache = [builder = bridge.builder](spdlog::logger& logger) -> Task<std::vector<Models::RESTBuildCache>> {
    // The records belong to this coroutine, so their texts can be moved into the response entries.
    auto records = co_await builder->diskUsage(logger);
    std::vector<Models::RESTBuildCache> cache;
    cache.reserve(records.size());
    for (auto& r : records) {
      Models::RESTBuildCache entry{};
      entry.ID = std::move(r.id);
      entry.Parents = std::move(r.parents);
      entry.kind = std::move(r.kind);
      entry.Description = std::move(r.description);
      entry.InUse = r.inUse;
      entry.Shared = r.shared;
      entry.Size = r.size;
      entry.CreatedAt = std::move(r.createdAt);
      entry.LastUsedAt = std::move(r.lastUsedAt);
      entry.UsageCount = r.usageCount;
      cache.push_back(std::move(entry));
    }
    co_return cache;
  };
  // Copies the buildCache function set just above, so this assignment has to come after that one;
  // in the other order `read` would be empty and calling it would throw.
  d.existingBuildCache = [clients, read = d.buildCache](spdlog::logger& logger) -> Task<std::vector<Models::RESTBuildCache>> {
    try {
      // Only whether the lookup succeeds matters. notFound means there is no builder and gives an
      // empty list, while other errors pass to the caller.
      co_await clients->containers()->get(std::string(hostservice::kBuilderContainerId));
    } catch (const hostservice::HostError& e) {
      if (e.code() != hostservice::ErrorCode::notFound) throw;
      co_return std::vector<Models::RESTBuildCache>{};
    }
    co_return co_await read(logger);
  };
  d.imageContent = clients->images();
  d.diskUsageProvider = std::make_shared<ContainerClientDiskUsageProvider>(clients);
  d.imageLayerDiskUsageProvider = std::make_shared<ClientImageLayerDiskUsageProvider>(clients);
  d.volumeDiskUsageProvider = std::make_shared<VolumeFileDiskUsageProvider>();
  return d;
}

// Runs before any host call is made. The comparison is exact, so "Image" is refused with a 400; an
// empty list passes and later means all types.
void SystemDFRoute::validateTypes(const std::vector<std::string>& types) {
  static const std::set<std::string> validTypes{"container", "image", "volume", "build-cache"};
  for (const auto& type : types) {
    if (!validTypes.contains(type)) throw Http::HttpError(400, "unknown object type: " + type);
  }
}

// Compares as unsigned, before narrowing, so a huge size cannot turn into a negative one.
std::int64_t SystemDFRoute::capped(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(sizeCap) ? sizeCap : static_cast<std::int64_t>(size);
}

// Makes no host call itself: the caller measures the container and passes the size, which fills
// both size fields because there is a single measurement.
Models::RESTContainerSummary SystemDFRoute::containerSummary(const hostservice::ContainerSnapshot& container,
                                                             std::int64_t size) {
  const auto& config = container.configuration;
  Models::RESTContainerSummary s{};
  s.Id = DockerContainerID::hexId(container);
  s.Names = {"/" + config.id};
  s.Image = config.image.reference;
  // The check is needed because value() throws on JSON that is not an object.
  s.ImageID = config.image.descriptor.is_object() ? config.image.descriptor.value("digest", "") : "";
  s.Command = config.initProcess.executable;
  // Arguments are joined with plain spaces and no quoting: "sh" with "-c" and "ls /" reads "sh -c
  // ls /".
  for (const auto& argument : config.initProcess.arguments) s.Command += " " + argument;
  s.Created = secondsSince1970(AppleContainerTimestampResolver::containerCreationDate(container));
  s.Ports = dockerPorts(config.publishedPorts);
  s.SizeRw = size;
  s.SizeRootFs = size;
  s.Labels = LabelNormalization::restore(config.labels);
  switch (container.status) {
    case hostservice::RuntimeStatus::running: s.State = "running"; break;
    case hostservice::RuntimeStatus::stopped:
    // A container still stopping is already reported as exited; a status not named here reads as
    // created.
    case hostservice::RuntimeStatus::stopping: s.State = "exited"; break;
    default: s.State = "created"; break;
  }
  s.Status = s.State;
  s.HostConfig.NetworkMode = container.networks.empty() ? "default" : container.networks.front().network;
  // There are three cases. With live attachments, the mode is the name of the first and the map
  // lists them; with neither configured nor live networks, both say "none"; with networks
  // configured but none attached, the mode stays "default" and the map is left unset.
  if (config.networks.empty() && container.networks.empty()) {
    s.HostConfig.NetworkMode = "none";
    s.NetworkSettings.Networks = std::map<std::string, Models::ContainerEndpointSettings>{
        {"none", Models::ContainerEndpointSettings::none()}};
  } else if (!container.networks.empty()) {
    std::map<std::string, Models::ContainerEndpointSettings> networks;
    for (const auto& attachment : container.networks) {
      // Keeps the first attachment if two name the same network.
      networks.try_emplace(attachment.network, Models::ContainerEndpointSettings::live(attachment));
    }
    s.NetworkSettings.Networks = std::move(networks);
  }
  s.Mounts = dockerMountPoints(config.mounts, true);
  s.Platform = "linux";
  return s;
}

// Gathers the facts of all images first and builds the summaries afterwards, in the order of the
// indexes that runAll returns. `usageByImageReference` is keyed by the full reference text, so an
// image counts only containers that name it in exactly the same way.
SystemDFRoute::Task<std::vector<Models::RESTImageSummary>> SystemDFRoute::buildImageSummaries(
    const Dependencies& deps, HostCallLimit& limit, const std::vector<hostservice::ImageRecord>& images,
    const std::map<std::string, std::int64_t>& usageByImageReference) {
  // Sized up front so that each task writes to its own slot and the vector is never reallocated
  // under the others. The tasks refer to locals of this coroutine, which is why they are awaited
  // here.
  std::vector<ImageFacts> facts(images.size());
  auto order = co_await SystemSources::runAll(images.size(), [&](std::size_t i) -> Task<void> {
    facts[i] = co_await imageFacts(deps, limit, images[i]);
  });
  std::vector<Models::RESTImageSummary> summaries;
  summaries.reserve(order.size());
  for (auto i : order) {
    const auto& image = images[i];
    Models::RESTImageSummary s{};
    s.Id = image.digest();
    s.ParentId = "";
    s.RepoTags = ImageListFilter::repoTags(image.reference);
    // A digest reference is listed only when the image also has tags to show and its reference
    // contains "@sha256:".
    if (!s.RepoTags.empty() && image.reference.find("@sha256:") != std::string::npos) s.RepoDigests = {image.reference};
    s.Created = facts[i].created;
    s.Size = facts[i].size;
    s.SharedSize = 0;
    s.Labels = std::move(facts[i].labels);
    auto used = usageByImageReference.find(image.reference);
    // Two containers created from this reference give 2, and an image without any gives 0.
    s.Containers = used == usageByImageReference.end() ? 0 : used->second;
    summaries.push_back(std::move(s));
  }
  co_return summaries;
}

// Measures each container through the limit, then builds the summaries from the snapshots and the
// sizes at the same index. An error from a measurement is not caught here, unlike an unusable
// reply, which the default provider already turns into 0.
SystemDFRoute::Task<std::vector<Models::RESTContainerSummary>> SystemDFRoute::buildContainerSummaries(
    const Dependencies& deps, HostCallLimit& limit, const std::vector<hostservice::ContainerSnapshot>& containers) {
  std::vector<std::int64_t> sizes(containers.size());
  auto order = co_await SystemSources::runAll(containers.size(), [&](std::size_t i) -> Task<void> {
    auto provider = deps.diskUsageProvider;
    std::function<Task<std::uint64_t>()> measure = [provider, id = containers[i].configuration.id]() -> Task<std::uint64_t> {
      co_return co_await provider->diskUsage(id);
    };
    sizes[i] = capped(co_await limit.get<std::uint64_t>("the disk usage of container " + containers[i].configuration.id, measure));
  });
  std::vector<Models::RESTContainerSummary> summaries;
  summaries.reserve(order.size());
  for (auto i : order) summaries.push_back(containerSummary(containers[i], sizes[i]));
  // Newest first. The sort is stable, so containers created in the same second keep the order they
  // had.
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.Created > b.Created; });
  co_return summaries;
}

SystemDFRoute::Task<std::vector<Models::Volume>> SystemDFRoute::buildVolumeSummaries(
    const Dependencies& deps, HostCallLimit& limit, const std::vector<Models::Volume>& volumes,
    const std::vector<hostservice::ContainerSnapshot>& containers) {
  // Counts volume mounts by volume name over all containers listed, running or not: two containers
  // that each mount "data" once give 2. Other kinds of mount are ignored.
  std::map<std::string, std::int64_t> references;
  for (const auto& container : containers) {
    for (const auto& fs : container.configuration.mounts) {
      if (fs.isVolume()) ++references[fs.name];
    }
  }
  // The records are written by index and then sorted by name, so the order runAll returns is not
  // needed here.
  std::vector<Models::Volume> records(volumes.size());
  co_await SystemSources::runAll(volumes.size(), [&](std::size_t i) -> Task<void> {
    auto provider = deps.volumeDiskUsageProvider;
    std::function<Task<std::uint64_t>()> measure = [provider, volume = volumes[i]]() -> Task<std::uint64_t> {
      co_return co_await provider->diskUsage(volume);
    };
    auto size = co_await limit.get<std::uint64_t>("the disk usage of volume " + volumes[i].Name, measure);
    auto record = volumes[i];
    auto count = references.find(record.Name);
    // A volume no container mounts still gets usage data, with a count of 0.
    record.UsageData = Models::VolumeUsageData{capped(size), count == references.end() ? 0 : count->second};
    records[i] = std::move(record);
  });
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  co_return records;
}

// The sources are shared by all requests, while the limit, the lists and the counts belong to one
// request and live in its coroutine.
std::function<SystemDFRoute::Task<Http::Response>(Http::Request&)> SystemDFRoute::handler(Dependencies dependencies) {
  auto deps = std::make_shared<const Dependencies>(std::move(dependencies));
  return [deps](Http::Request& request) -> Task<Http::Response> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto requested = request.queryAll("type");
    validateTypes(requested);
    // Repeated parameters add up, so "type=image&type=volume" asks for both, and naming a type
    // twice changes nothing.
    std::set<std::string> types(requested.begin(), requested.end());
    bool all = types.empty();
    auto wants = [&](const char* type) { return all || types.contains(type); };
    auto logger = request.hasApplication() ? request.logger() : nullptr;
    if (!logger) logger = namedLogger("keelbridge");

    // One limit covers the lists and all measurements except the build cache, so the bound holds
    // for the request as a whole. It must outlive every call made through it, which is why each is
    // awaited before the handler returns.
    HostCallLimit limit(deps->maxConcurrentHostCalls, deps->hostCallTimeout);
    // These three statements only create the coroutines; nothing runs until co_spawn starts them
    // below.
    auto listImages = limit.get<std::vector<hostservice::ImageRecord>>("the image list", deps->images);
    auto listContainers = limit.get<std::vector<hostservice::ContainerSnapshot>>("the container list", deps->containers);
    // The logger is passed on by reference, and the captured pointer keeps it alive.
    std::function<Task<std::vector<Models::Volume>>()> readVolumes = [deps, logger]() { return deps->volumes(*logger); };
    auto listVolumes = limit.get<std::vector<Models::Volume>>("the volume list", readVolumes);
    // All three at once; when one fails the others are cancelled, and the answer is the error
    // of the list that failed first (not the cancellations it caused).
    auto executor = co_await boost::asio::this_coro::executor;
    // The group yields the completion order first, then an error and a value for each operation in
    // the order they are passed in.
    auto [order, imagesError, images, containersError, containers, volumesError, volumes] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, std::move(listImages), boost::asio::deferred),
            boost::asio::co_spawn(executor, std::move(listContainers), boost::asio::deferred),
            boost::asio::co_spawn(executor, std::move(listVolumes), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one_error(), boost::asio::deferred);
    // Must list the errors in the order of the co_spawn calls, since `order` holds positions in
    // that sequence: {1, 0, 2} means the container list finished first and its error is looked at
    // first.
    const std::exception_ptr errors[] = {imagesError, containersError, volumesError};
    for (auto index : order)
      if (errors[index]) std::rethrow_exception(errors[index]);

    // Filled from every container, whatever types were requested. The counts go to the image
    // summaries, and the set of distinct references to the query for the store's total.
    std::map<std::string, std::int64_t> usageByImageReference;
    std::set<std::string> activeReferences;
    for (const auto& c : containers) {
      ++usageByImageReference[c.configuration.image.reference];
      activeReferences.insert(c.configuration.image.reference);
    }

    SystemDFResponse answer;
    // The kinds are measured one after another, and a kind that was not requested leaves its part
    // of the answer unset. An error in any of them fails the request.
    if (wants("image")) answer.Images = co_await buildImageSummaries(*deps, limit, images, usageByImageReference);
    if (wants("container")) answer.Containers = co_await buildContainerSummaries(*deps, limit, containers);
    if (wants("volume")) answer.Volumes = co_await buildVolumeSummaries(*deps, limit, volumes, containers);
    if (wants("image")) {
      // The store's total is a separate query, not the sum of the image sizes above.
      auto provider = deps->imageLayerDiskUsageProvider;
      std::function<Task<std::uint64_t>()> measure = [provider, activeReferences]() -> Task<std::uint64_t> {
        co_return co_await provider->diskUsage(activeReferences);
      };
      answer.LayersSize = capped(co_await limit.get<std::uint64_t>("the image store's disk usage", measure));
    }
    // Asking for the build cache by name reads it directly and lets an error fail the request.
    // With no type given, the milder path below is taken, and with only other types named the
    // field stays unset.
    if (types.contains("build-cache")) {
      // A separate limit with one slot, so the builder is held to its own timeout instead of the
      // one for ordinary host calls.
      HostCallLimit builderLimit(1, deps->buildCacheTimeout);
      std::function<Task<std::vector<Models::RESTBuildCache>>()> read = [deps, logger]() {
        return deps->buildCache(*logger);
      };
      answer.BuildCache = co_await builderLimit.get<std::vector<Models::RESTBuildCache>>("the build cache", read);
    } else if (all) {
      // Set before the attempt, so that a failed read leaves an empty list in the answer and not a
      // missing one.
      answer.BuildCache = std::vector<Models::RESTBuildCache>{};
      if (deps->existingBuildCache) {
        // The builder's storage counts where a builder exists; a builder that cannot answer
        // leaves the list empty rather than failing the summary.
        HostCallLimit builderLimit(1, deps->buildCacheTimeout);
        std::function<Task<std::vector<Models::RESTBuildCache>>()> read = [deps, logger]() {
          return deps->existingBuildCache(*logger);
        };
        try {
          answer.BuildCache = co_await builderLimit.get<std::vector<Models::RESTBuildCache>>("the build cache", read);
        } catch (const std::exception& e) {
          logger->warn("system df: the build cache could not be read: {}", e.what());
        }
      }
    }
    co_return Http::Response::jsonText(200, Models::encode(answer));
  };
}

void SystemDFRoute::boot(Http::Application& app, Dependencies dependencies) {
  registerVersionedRoute(app, "GET", "/system/df", handler(std::move(dependencies)));
}

}  // namespace keelbridge
