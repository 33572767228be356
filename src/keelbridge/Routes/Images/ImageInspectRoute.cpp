/*
 * Builds the inspect record of one image as seen through a single platform. The handler reads the
 * query and resolves the name, then `inspect` reads the index and, for each entry that is not an
 * attestation, the configuration and manifest of its platform. Platforms that cannot be read drop
 * out; one of the rest is chosen and fills the record. A failed index or container list read ends
 * the request, while a failed second read of the manifest or of the volume settings just makes the
 * record poorer. Look-ups in the store's files go through image_service::offload, apart from the
 * coroutine's own work.
 */
#include "Routes/Images/ImageInspectRoute.hpp"

#include <algorithm>
#include <iterator>

#include <spdlog/spdlog.h>

#include "Clients/ClientImageServiceInternal.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Images/AppleContainerImageStoreResolver.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "Utilities/Images/ImageIndexEntries.hpp"
#include "Utilities/Images/ImageListFilter.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

#include <hostservice/oci/Reference.hpp>

namespace keelbridge {

namespace {

using Json = nlohmann::json;
using namespace ImageIndexEntries;

// Tells "absent" from "empty": a missing key or a value that is not an array gives none, while []
// gives an empty list. Elements that are not strings are dropped, so ["a", 1, "b"] becomes ["a",
// "b"].
std::optional<std::vector<std::string>> textList(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& element : *it)
    if (element.is_string()) list.push_back(element.get<std::string>());
  return list;
}

// ImageConfig of the configuration's runtime section; none without one.
std::optional<Models::ImageConfig> imageConfig(const Json& configuration,
                                               const std::optional<ImageVolumeConfiguration::Config>& volumes) {
  auto section = configuration.find("config");
  if (section == configuration.end() || !section->is_object()) return std::nullopt;
  Models::ImageConfig config;
  config.User = text(*section, "User");
  config.Env = textList(*section, "Env");
  config.Cmd = textList(*section, "Cmd");
  config.WorkingDir = text(*section, "WorkingDir");
  config.Entrypoint = textList(*section, "Entrypoint");
  // A Labels object with no string values still yields an empty map; the field stays unset only
  // when Labels is missing or not an object.
  if (auto labels = section->find("Labels"); labels != section->end() && labels->is_object()) {
    Models::StringMap map;
    for (const auto& [key, value] : labels->items())
      if (value.is_string()) map[key] = value.get<std::string>();
    config.Labels = std::move(map);
  }
  config.StopSignal = text(*section, "StopSignal");
  config.OnBuild = textList(*section, "OnBuild");
  config.Shell = textList(*section, "Shell");
  // These three fields come from the separate ImageVolumeConfiguration read, so they stay unset
  // when that read failed, even though the fields above are filled.
  if (volumes) {
    if (volumes->Healthcheck) {
      const auto& h = *volumes->Healthcheck;
      // Filled by position: the order here must follow the order of HealthConfig's fields.
      config.Healthcheck = Models::HealthConfig{h.Test, h.Interval, h.Timeout, h.Retries, h.StartPeriod, h.StartInterval};
    }
    config.Volumes = volumes->Volumes;
    config.ExposedPorts = volumes->ExposedPorts;
  }
  return config;
}

// Takes the comment of the last history element, which is the newest since image configurations
// list history oldest first. Missing history or a missing comment gives "".
std::string lastHistoryComment(const Json& configuration) {
  auto history = configuration.find("history");
  if (history == configuration.end() || !history->is_array() || history->empty()) return "";
  return text(history->back(), "comment").value_or("");
}

}  // namespace

std::vector<ImageInspectRoute::ImageVariant> ImageInspectRoute::prioritizeVariants(std::vector<ImageVariant> variants,
                                                                                  const hostservice::Platform& host) {
  // Highest score first. The strict > makes equal scores compare as equivalent, which lets the
  // stable sort keep their index order: scores 1, 3, 3 become 3, 3, 1 with the two 3s in their
  // former order.
  std::stable_sort(variants.begin(), variants.end(), [&host](const ImageVariant& a, const ImageVariant& b) {
    return platformScore(a.platform, host) > platformScore(b.platform, host);
  });
  return variants;
}

// Joins domain and path only, so a tag in the name is left out: domain "d", path "p/q" and digest
// "sha256:ab" give "d/p/q@sha256:ab".
std::optional<std::string> ImageInspectRoute::repoDigestReference(const std::string& name,
                                                                  const std::optional<std::string>& digest) {
  if (!digest || digest->empty() || name.empty()) return std::nullopt;
  std::string repository;
  try {
    auto parsed = hostservice::oci::Reference::parse(name);
    repository = parsed.domain() && !parsed.domain()->empty() ? *parsed.domain() + "/" + parsed.path() : parsed.path();
  } catch (const std::exception&) {
    // A name that does not parse is cut at its first '@'. Without one, find gives npos and substr
    // keeps the whole name.
    repository = name.substr(0, name.find('@'));
  }
  return repository + "@" + *digest;
}

// Works in two passes: first it awaits the host service for each entry's manifest, then one
// offloaded job does all the store look-ups and builds the summaries. The job cannot await, so
// whatever it needs from the host must be in `entries` beforehand.
Http::awaitable<std::vector<Models::ImageManifestSummary>> ImageInspectRoute::manifestList(
    hostservice::ImageClient& images, const Json& index, const std::vector<hostservice::Platform>& readablePlatforms,
    const hostservice::ImageRecord& image, const std::vector<hostservice::ContainerSnapshot>& containers,
    std::filesystem::path appSupportURL) {
  // Containers are matched by the exact text of the image reference, not by digest, so one started
  // through another tag of the same image is not counted.
  std::vector<std::string> containerIds;
  for (const auto& container : containers)
    if (container.configuration.image.reference == image.reference) containerIds.push_back(container.configuration.id);

  struct Entry {
    Json descriptor;
    std::optional<hostservice::Platform> platform;
    bool attestation = false;
    bool haveManifest = false;
    std::int64_t content = 0;
  };
  std::vector<Entry> entries;
  for (const auto& descriptor : manifestsOf(index)) {
    Entry entry{descriptor, entryPlatform(descriptor), isAttestation(descriptor)};
    // An entry without a platform cannot be asked for; it stays in the list with no manifest and a
    // content size of 0.
    if (entry.platform) {
      try {
        auto manifest = co_await images.manifest(image, *entry.platform);
        entry.haveManifest = true;
        entry.content = contentSize(manifest);
      } catch (const std::exception&) {
        // Needed although false is the default: the flag is already true if contentSize is what
        // threw.
        entry.haveManifest = false;
      }
    }
    entries.push_back(std::move(entry));
  }

  auto parent = image.digest();
  // Captures locals by reference. That holds because the co_await below keeps this coroutine's
  // frame alive until the job is done; a job that was not awaited would be left with dangling
  // references.
  auto summarize = [&entries, &readablePlatforms, &containerIds, &appSupportURL, parent] {
    std::vector<Models::ImageManifestSummary> list;
    for (const auto& e : entries) {
      // Json::value throws on anything but an object, hence the check first.
      auto child = e.descriptor.is_object() ? e.descriptor.value("digest", "") : std::string();
      std::int64_t unpacked = e.attestation ? 0 : AppleContainerSnapshotResolver::unpackedSize(appSupportURL, child);
      auto extras = AppleContainerImageStoreResolver::descriptorExtras(appSupportURL, parent, child);
      Models::ImageManifestSummary summary;
      summary.ID = child;
      auto descriptor = ociDescriptor(e.descriptor);
      // The store's values replace both fields together, even when one of them is unset there.
      if (extras) {
        descriptor.data = extras->data;
        descriptor.artifactType = extras->artifactType;
      }
      summary.Descriptor = std::move(descriptor);
      // The order of the && matters: haveManifest is true only for entries with a platform, so
      // *e.platform is not read without one. The platform must also be among those whose
      // configuration and manifest `inspect` could read.
      summary.Available = e.haveManifest && std::find(readablePlatforms.begin(), readablePlatforms.end(),
                                                      *e.platform) != readablePlatforms.end();
      summary.Kind = e.attestation ? "attestation" : "image";
      // The first number is the total, the second the content alone: content 500, descriptor size
      // 20 and unpacked 900 give 1420 and 500.
      summary.Size = Models::ImageManifestSummary::ImageManifestSize{e.content + descriptorSize(e.descriptor) + unpacked,
                                                                     e.content};
      if (e.attestation) {
        std::string target;
        if (auto annotations = e.descriptor.find("annotations");
            annotations != e.descriptor.end() && annotations->is_object())
          target = text(*annotations, "vnd.docker.reference.digest").value_or("");
        summary.AttestationData = Models::ImageManifestSummary::AttestationManifestData{target};
      } else {
        Models::ImageManifestSummary::ImageManifestData data;
        if (e.platform) data.Platform = ociPlatform(*e.platform);
        // The same ids go into each image entry, whatever its platform.
        data.Containers = containerIds;
        data.Size.Unpacked = unpacked;
        summary.ImageData = std::move(data);
      }
      list.push_back(std::move(summary));
    }
    return list;
  };
  co_return co_await image_service::offload(summarize);
}

// The reference parameters are not copied into the coroutine, so the caller has to keep them alive
// until it finishes. The handler does so with locals and its captured factory.
Http::awaitable<Models::RESTImageInspect> ImageInspectRoute::inspect(hostservice::ClientFactory& clients,
                                                                     const ImageIDResolver::Resolved& resolved,
                                                                     const std::string& name, const Query& query,
                                                                     std::filesystem::path appSupportURL,
                                                                     spdlog::logger& logger,
                                                                     const hostservice::Platform& host) {
  bool wantManifests = query.manifests && !query.platform;
  auto images = clients.images();
  const auto& image = resolved.image;
  std::vector<hostservice::ContainerSnapshot> containers;
  // Asked for only when the summaries need it, so a failing container list cannot break a plain
  // inspect.
  if (wantManifests) containers = co_await clients.containers()->list();
  auto index = co_await images->index(image);

  std::vector<ImageVariant> variants;
  for (const auto& entry : manifestsOf(index)) {
    if (isAttestation(entry)) continue;
    auto platform = entryPlatform(entry);
    if (!platform) continue;
    // Both reads must succeed for the platform to count; if either throws, the entry is passed
    // over. When no entry is left, the choice below ends in a 404.
    std::optional<Json> config, manifest;
    try {
      config = co_await images->config(image, *platform);
      manifest = co_await images->manifest(image, *platform);
    } catch (const std::exception&) {
      continue;
    }
    variants.push_back(ImageVariant{*platform, std::move(*config), descriptorSize(entry) + contentSize(*manifest)});
  }

  std::optional<std::vector<Models::ImageManifestSummary>> manifests;
  if (wantManifests) {
    std::vector<hostservice::Platform> readable;
    for (const auto& v : variants) readable.push_back(v.platform);
    manifests = co_await manifestList(*images, index, readable, image, containers, appSupportURL);
  }

  // Gives the first match in index order when entries share a platform. The pointer is into
  // `variants`, which must not change while it is in use.
  auto firstWith = [&variants](const hostservice::Platform& platform) -> const ImageVariant* {
    for (const auto& v : variants)
      if (v.platform == platform) return &v;
    return nullptr;
  };
  // The query's platform outranks the one the name matched: a name that is the arm64 configuration
  // digest, asked for with platform amd64, gives the amd64 record or a 404, not the arm64 one.
  // Host preference counts only when neither is given.
  std::optional<ImageVariant> chosen;
  if (query.platform) {
    const auto* found = firstWith(*query.platform);
    if (!found)
      throw Http::HttpError(404, "Image '" + name + "' does not provide platform '" + query.platform->description() + "'");
    chosen = *found;
  } else if (resolved.platform) {
    const auto* found = firstWith(*resolved.platform);
    if (!found) throw Http::HttpError(404, "No such image: " + name);
    chosen = *found;
  } else {
    auto ordered = prioritizeVariants(variants, host);
    // Must come before front(), which is undefined on an empty vector.
    if (ordered.empty()) throw Http::HttpError(404, "No such image: " + name);
    chosen = std::move(ordered.front());
  }

  // Read again because ImageVariant keeps the configuration and size but not the manifest. On
  // failure the record's Id falls back to the image's own digest.
  std::optional<Json> manifest;
  try {
    manifest = co_await images->manifest(image, chosen->platform);
  } catch (const std::exception&) {
    manifest.reset();
  }
  std::optional<ImageVolumeConfiguration::Config> volumes;
  try {
    volumes = co_await ImageVolumeConfiguration::read(*images, image, chosen->platform);
  } catch (const std::exception& e) {
    if (logger.should_log(spdlog::level::warn)) logger.warn("Could not read image config: {}", e.what());
    volumes.reset();
  }
  // Finds the index entry behind the chosen variant, again the first one with that platform.
  // Attestations are skipped since one could carry the same platform. This is a pointer, not a
  // copy, so `index` must stay unchanged until its last use below.
  const Json* chosenEntry = nullptr;
  for (const auto& entry : manifestsOf(index)) {
    auto platform = entryPlatform(entry);
    if (platform && *platform == chosen->platform && !isAttestation(entry)) {
      chosenEntry = &entry;
      break;
    }
  }

  const Json& configuration = chosen->config;
  Models::RESTImageInspect record{};
  auto idFromManifest = manifest ? configDigest(*manifest) : std::string();
  record.Id = manifest ? idFromManifest : image.digest();
  auto descriptor = ociDescriptor(image.descriptor);
  record.Descriptor = std::move(descriptor);
  record.Manifests = std::move(manifests);
  record.RepoTags = ImageListFilter::repoTags(image.reference);
  // A digest reference is given only to an image with tags, and it carries the digest of the
  // chosen platform's entry rather than that of the image.
  if (!record.RepoTags.empty()) {
    std::optional<std::string> entryDigest;
    if (chosenEntry) entryDigest = text(*chosenEntry, "digest");
    if (auto digestReference = repoDigestReference(image.reference, entryDigest))
      record.RepoDigests = {*digestReference};
  }
  record.Parent = "";
  record.Comment = lastHistoryComment(configuration);
  record.Created = text(configuration, "created");
  record.DockerVersion = "";
  record.Author = text(configuration, "author").value_or("");
  record.Config = imageConfig(configuration, volumes);
  record.Architecture = text(configuration, "architecture").value_or("");
  record.Variant = text(configuration, "variant");
  record.Os = text(configuration, "os").value_or("");
  record.OsVersion = text(configuration, "os.version");
  record.Size = chosen->size;
  if (chosenEntry) {
    // The closure gets its own copy of the entry, so the offloaded read does not depend on
    // `index`.
    auto entry = *chosenEntry;
    auto readDriver = [appSupportURL, entry] { return AppleContainerImageStoreResolver::graphDriver(appSupportURL, entry); };
    record.GraphDriver = co_await image_service::offload(readDriver);
  }
  // RootFS is set even without a "rootfs" section; the type is then "" and Layers stays unset.
  Models::RootFS rootfs;
  if (auto section = configuration.find("rootfs"); section != configuration.end() && section->is_object()) {
    rootfs.rootfsType = text(*section, "type").value_or("");
    rootfs.Layers = textList(*section, "diff_ids");
  }
  record.RootFS = std::move(rootfs);
  record.Metadata = Models::ImageMetadata{};
  co_return record;
}

// The query is parsed before the first call to the host service, so a bad flag or platform fails
// without one. An empty platform counts as not given.
RouteHandler ImageInspectRoute::handler(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing image name parameter");
    Query query;
    query.manifests = FormQueryDecoding::boolean(request, "manifests").value_or(false);
    if (auto platform = request.query("platform"); platform && !platform->empty())
      query.platform = platformOrThrow(*platform);
    auto appSupportURL = ImageCatalogSupport::appSupportURL(request);
    auto images = clients->images();
    const auto resolved = co_await ImageCatalogSupport::resolveOr404(*images, *name, "No such image: " + *name);
    // A request without an application has no logger of its own to ask for, so the process-wide
    // default stands in.
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    // Named, not temporaries: GCC 12 frees aggregate temporaries of a co_await expression twice.
    const auto host = currentPlatform();
    auto record = co_await inspect(*clients, resolved, *name, query, appSupportURL, *logger, host);
    co_return Http::Response::jsonText(200, Models::encode(record));
  };
}

}  // namespace keelbridge
