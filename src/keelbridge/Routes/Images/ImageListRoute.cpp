#include "Routes/Images/ImageListRoute.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/oci/Types.hpp>

#include <unordered_map>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientImageServiceInternal.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/AsyncPrimitives.hpp"
#include "Utilities/AppleContainerImageStoreResolver.hpp"
#include "Utilities/AppleContainerTimestampResolver.hpp"
#include "Utilities/FormQueryDecoding.hpp"
#include "Utilities/ImageIndexEntries.hpp"
#include "Utilities/ImageListFilter.hpp"
#include "Utilities/StoredJsonCache.hpp"

namespace keelbridge {

namespace {

using Json = nlohmann::json;
using namespace ImageIndexEntries;

Models::StringMap configLabels(const Json& config) {
  Models::StringMap labels;
  if (!config.is_object()) return labels;
  auto section = config.find("config");
  if (section == config.end() || !section->is_object()) return labels;
  auto found = section->find("Labels");
  if (found == section->end() || !found->is_object()) return labels;
  for (const auto& [key, value] : found->items())
    if (value.is_string()) labels[key] = value.get<std::string>();
  return labels;
}

std::optional<std::string> createdText(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto created = config.find("created");
  if (created == config.end() || !created->is_string()) return std::nullopt;
  return created->get<std::string>();
}

// One index entry of the manifest list, read or not; the store look-ups come later.
struct PendingManifest {
  Json entry;
  hostservice::Platform platform;
  bool available = false;
  std::int64_t content = 0;
};

Models::ImageManifestSummary manifestSummary(const PendingManifest& m, std::int64_t unpacked,
                                             const std::optional<AppleContainerImageStoreResolver::DescriptorExtras>& extras) {
  Models::ImageManifestSummary summary;
  summary.ID = m.entry.value("digest", "");
  auto descriptor = ociDescriptor(m.entry);
  if (extras) {
    descriptor.data = extras->data;
    descriptor.artifactType = extras->artifactType;
  }
  summary.Descriptor = std::move(descriptor);
  summary.Available = m.available;
  summary.Kind = "image";
  std::int64_t own = descriptorSize(m.entry);
  summary.Size = Models::ImageManifestSummary::ImageManifestSize{m.content + own + unpacked, m.content};
  Models::ImageManifestSummary::ImageManifestData data;
  data.Platform = ociPlatform(m.platform);
  data.Size.Unpacked = unpacked;
  summary.ImageData = std::move(data);
  return summary;
}

// "dangling" values: only true ones, only false ones, or a 400.
std::optional<bool> danglingValue(const DockerFilters& filters) {
  auto it = filters.find("dangling");
  if (it == filters.end()) return std::nullopt;
  bool sawTrue = false, sawFalse = false;
  for (const auto& value : it->second) {
    if (value == "1" || value == "true") sawTrue = true;
    if (value == "0" || value == "false") sawFalse = true;
  }
  if (sawTrue == sawFalse) {
    std::string joined;
    for (const auto& value : it->second) joined += (joined.empty() ? "" : " ") + value;
    throw Http::HttpError(400, "invalid filter 'dangling=[" + joined + "]'");
  }
  return sawTrue;
}

bool labelsSatisfy(const Models::StringMap& labels, const std::vector<std::string>& wanted) {
  for (const auto& value : wanted) {
    auto eq = value.find('=');
    auto found = labels.find(value.substr(0, eq));
    if (found == labels.end()) return false;
    if (eq != std::string::npos && found->second != value.substr(eq + 1)) return false;
  }
  return true;
}

}  // namespace

namespace {

// What an image's content gives its summary: the same for every reference to one digest.
struct ContentFacts {
  ContentFacts() = default;  // not an aggregate: GCC 12 frees aggregate temporaries of co_await twice
  std::int64_t size = 0;
  std::int64_t created = 0;
  Models::StringMap labels;
  ImageListRoute::LabelMaps labelMaps;  // one per usable platform
  std::optional<std::vector<Models::ImageManifestSummary>> manifests;
};

// The reads of one image: its index and, per index entry, the configuration and manifest of
// the entry's platform (absent when a read failed or the entry is skipped).
// Documents are shared with the blob cache and never changed.
struct ContentReads {
  using Document = StoredJsonCache::Document;
  ContentReads() = default;  // not an aggregate: GCC 12 frees aggregate temporaries of co_await twice
  Document index;
  std::vector<std::optional<std::pair<Document, Document>>> platformReads;  // config, manifest per entry
};

ContentReads::Document blobDocument(const std::filesystem::path& appSupportURL, const std::string& digest) {
  auto url = AppleContainerImageStoreResolver::blobURL(appSupportURL, digest);
  if (!url) return nullptr;
  auto document = StoredJsonCache::shared().read(*url);
  if (!document || !document->is_object()) return nullptr;
  return document;
}

// The same reads made from the content store's files (content/blobs/sha256), as the host
// service answers them: the index blob, or for a single manifest an index of one whose entry
// carries the platform its configuration names; per platform the first entry of that platform.
// Blocking. None when any of the documents cannot be read: the caller asks the host then.
std::optional<ContentReads> storedReads(const std::filesystem::path& appSupportURL, const Json& descriptor) {
  // Each blob once per image: a single manifest is read for its platform and again as the entry.
  std::map<std::string, ContentReads::Document, std::less<>> seen;
  auto storedJson = [&](const std::string& digest) {
    auto [it, fresh] = seen.try_emplace(digest);
    if (fresh) it->second = blobDocument(appSupportURL, digest);
    return it->second;
  };
  auto mediaType = descriptor.is_object() ? descriptor.value("mediaType", "") : std::string();
  auto digest = descriptor.is_object() ? descriptor.value("digest", "") : std::string();
  ContentReads reads;
  if (hostservice::oci::mediatype::isIndex(mediaType)) {
    reads.index = storedJson(digest);
    if (!reads.index) return std::nullopt;
  } else if (hostservice::oci::mediatype::isManifest(mediaType)) {
    auto manifest = storedJson(digest);
    if (!manifest) return std::nullopt;
    Json entry = descriptor;
    if (manifest->contains("config")) {
      auto config = storedJson(configDigest(*manifest));
      if (!config) return std::nullopt;
      entry["platform"] = Json{{"os", config->value("os", "linux")}, {"architecture", config->value("architecture", "")}};
      if (config->contains("variant")) entry["platform"]["variant"] = (*config)["variant"];
    }
    reads.index = std::make_shared<const Json>(Json{{"schemaVersion", 2},
                                                    {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                                    {"manifests", Json::array({entry})}});
  } else {
    return std::nullopt;
  }
  const auto& entries = manifestsOf(*reads.index);
  for (const auto& entry : entries) {
    auto platform = entryPlatform(entry);
    if (isAttestation(entry) || !platform) {
      reads.platformReads.emplace_back();
      continue;
    }
    ContentReads::Document manifest;
    for (const auto& candidate : entries) {
      auto candidatePlatform = entryPlatform(candidate);
      if (candidatePlatform && *candidatePlatform == *platform) {
        manifest = storedJson(candidate.value("digest", ""));
        break;
      }
    }
    ContentReads::Document config;
    if (manifest) config = storedJson(configDigest(*manifest));
    if (!manifest || !config) return std::nullopt;  // incomplete here: the host service answers
    reads.platformReads.emplace_back(std::make_pair(std::move(config), std::move(manifest)));
  }
  return reads;
}

// The reads through the host service's image client.
Http::awaitable<ContentReads> hostReads(hostservice::ImageClient& images, const hostservice::ImageRecord& image) {
  ContentReads reads;
  auto index = co_await images.index(image);
  reads.index = std::make_shared<const Json>(std::move(index));
  for (const auto& entry : manifestsOf(*reads.index)) {
    auto platform = entryPlatform(entry);
    std::optional<std::pair<ContentReads::Document, ContentReads::Document>> read;
    if (!isAttestation(entry) && platform) {
      try {
        auto config = co_await images.config(image, *platform);
        auto manifest = co_await images.manifest(image, *platform);
        read.emplace(std::make_shared<const Json>(std::move(config)), std::make_shared<const Json>(std::move(manifest)));
      } catch (const std::exception&) {
        read.reset();
      }
    }
    reads.platformReads.push_back(std::move(read));
  }
  co_return reads;
}

// `stored`: the reads from the content store's files, when they were complete; the host
// service is asked otherwise.
Http::awaitable<ContentFacts> readContent(hostservice::ImageClient& images, const hostservice::ImageRecord& image,
                                          std::optional<ContentReads> stored,
                                          const std::filesystem::path& appSupportURL, bool withManifests) {
  ContentReads reads;
  if (stored) {
    reads = std::move(*stored);
  } else {
    reads = co_await hostReads(images, image);
  }

  ContentFacts facts;
  std::vector<PendingManifest> pending;
  bool haveFirst = false;
  const auto& entries = manifestsOf(*reads.index);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (isAttestation(entry)) continue;
    auto platform = entryPlatform(entry);
    if (!platform) continue;
    PendingManifest m{entry, *platform, false, 0};
    if (const auto& read = reads.platformReads[i]) {
      const auto& config = *read->first;
      const auto& manifest = *read->second;
      m.available = true;
      m.content = contentSize(manifest);
      facts.labelMaps.push_back(configLabels(config));
      if (!haveFirst) {
        haveFirst = true;
        facts.size = m.content + descriptorSize(entry);
        facts.labels = facts.labelMaps.back();
        facts.created = AppleContainerTimestampResolver::unixTimestampSeconds(createdText(config));
      }
    }
    if (withManifests) pending.push_back(std::move(m));
  }
  if (withManifests) {
    // The store's files are read off the event loop, all of one image in one job.
    auto digest = image.digest();
    auto summarize = [&pending, &appSupportURL, digest] {
      std::vector<Models::ImageManifestSummary> out;
      out.reserve(pending.size());
      for (const auto& m : pending) {
        auto child = m.entry.value("digest", "");
        out.push_back(manifestSummary(m, AppleContainerSnapshotResolver::unpackedSize(appSupportURL, child),
                                      AppleContainerImageStoreResolver::descriptorExtras(appSupportURL, digest, child)));
      }
      return out;
    };
    facts.manifests = co_await image_service::offload(summarize);
  }
  co_return facts;
}

}  // namespace

Http::awaitable<ImageListRoute::Listing> ImageListRoute::listImages(ClientImageProtocol& client,
                                                                    hostservice::ClientFactory& clients,
                                                                    std::filesystem::path appSupportURL,
                                                                    const Options& options) {
  auto images = co_await client.list(false);
  auto containers = co_await clients.containers()->list();
  std::unordered_map<std::string, std::int64_t> containersByReference;
  for (const auto& container : containers) ++containersByReference[container.configuration.image.reference];
  auto imageClient = clients.images();

  // The content of a digest is read once, whatever the number of references to it, and up to
  // `concurrentImages` digests are read at a time; the answer keeps the list's order.
  std::map<std::string, std::size_t> slotOfDigest;
  std::vector<std::size_t> firstImage;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (slotOfDigest.emplace(images[i].digest(), firstImage.size()).second) firstImage.push_back(i);
  // The content store's files first, a batch of digests per job off the event loop; the host
  // service only for the digests whose files are incomplete.
  std::vector<std::optional<ContentReads>> stored(firstImage.size());
  const auto batches = (stored.size() + storedReadsPerJob - 1) / storedReadsPerJob;
  std::function<Http::awaitable<void>(std::size_t)> readBatch = [&](std::size_t batch) -> Http::awaitable<void> {
    auto work = [&stored, &images, &firstImage, &appSupportURL, batch] {
      auto end = std::min(stored.size(), (batch + 1) * storedReadsPerJob);
      for (auto slot = batch * storedReadsPerJob; slot < end; ++slot)
        stored[slot] = storedReads(appSupportURL, images[firstImage[slot]].descriptor);
    };
    co_await image_service::offload(work);
  };
  co_await SystemSources::runAll(batches, readBatch);

  std::vector<ContentFacts> facts(firstImage.size());
  FifoSemaphore slots(concurrentImages);
  std::function<Http::awaitable<void>(std::size_t)> readOne = [&](std::size_t slot) -> Http::awaitable<void> {
    auto permit = co_await slots.acquire();
    facts[slot] = co_await readContent(*imageClient, images[firstImage[slot]], std::move(stored[slot]), appSupportURL,
                                       options.manifests);
  };
  co_await SystemSources::runAll(firstImage.size(), readOne);

  Listing listing;
  listing.summaries.reserve(images.size());
  for (const auto& image : images) {
    const auto& content = facts[slotOfDigest.at(image.digest())];
    Models::RESTImageSummary summary{};
    summary.Id = image.digest();
    summary.ParentId = "";
    summary.RepoTags = ImageListFilter::repoTags(image.reference);
    if (options.digests && !summary.RepoTags.empty() && image.reference.find("@sha256:") != std::string::npos)
      summary.RepoDigests = {image.reference};
    summary.Created = content.created;
    summary.Size = content.size;
    summary.SharedSize = -1;
    summary.Labels = content.labels;
    if (auto used = containersByReference.find(image.reference); used != containersByReference.end())
      summary.Containers = used->second;
    summary.Manifests = content.manifests;
    summary.Descriptor = ociDescriptor(image.descriptor);
    listing.labelsById[summary.Id] = content.labelMaps;
    listing.summaries.push_back(std::move(summary));
  }
  co_return listing;
}

std::vector<Models::RESTImageSummary> ImageListRoute::applyFilters(
    std::vector<Models::RESTImageSummary> summaries, const DockerFilters& filters,
    const std::function<LabelMaps(const Models::RESTImageSummary&)>& configLabels) {
  auto keep = [&summaries](auto&& predicate) {
    std::vector<Models::RESTImageSummary> kept;
    for (auto& s : summaries)
      if (predicate(s)) kept.push_back(std::move(s));
    summaries = std::move(kept);
  };
  if (auto dangling = danglingValue(filters)) {
    keep([wanted = *dangling](const Models::RESTImageSummary& s) {
      bool isDangling = s.RepoTags.empty() || (s.RepoTags.size() == 1 && s.RepoTags.front() == "<none>:<none>");
      return isDangling == wanted;
    });
  }
  if (auto reference = filters.find("reference"); reference != filters.end()) {
    keep([&patterns = reference->second](const Models::RESTImageSummary& s) {
      for (const auto& pattern : patterns)
        for (const auto& tag : s.RepoTags)
          if (ImageListFilter::referenceMatches(pattern, tag)) return true;
      return false;
    });
  }
  if (auto label = filters.find("label"); label != filters.end()) {
    keep([&](const Models::RESTImageSummary& s) {
      for (const auto& labels : configLabels(s))
        if (labelsSatisfy(labels, label->second)) return true;
      return false;
    });
  }
  return summaries;
}

RouteHandler ImageListRoute::handler(std::shared_ptr<ClientImageProtocol> client,
                                     std::shared_ptr<hostservice::ClientFactory> clients) {
  return [client, clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    Options options;
    options.manifests = FormQueryDecoding::boolean(request, "manifests").value_or(false);
    options.digests = FormQueryDecoding::boolean(request, "digests").value_or(false);
    auto logger = request.hasApplication() ? request.logger() : nullptr;
    auto filters = DockerImageFilterUtility::parseImageListFilters(request.query("filters"), logger.get());
    applyFilters({}, filters, [](const Models::RESTImageSummary&) { return LabelMaps{}; });
    auto appSupportURL = ImageCatalogSupport::appSupportURL(request);

    auto listing = co_await listImages(*client, *clients, appSupportURL, options);
    auto kept = applyFilters(std::move(listing.summaries), filters, [&listing](const Models::RESTImageSummary& s) {
      auto found = listing.labelsById.find(s.Id);
      return found == listing.labelsById.end() ? LabelMaps{} : found->second;
    });
    co_return Http::Response::jsonText(200, Models::encode(kept));
  };
}

}  // namespace keelbridge
