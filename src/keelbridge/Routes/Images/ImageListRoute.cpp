#include "Routes/Images/ImageListRoute.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/oci/Types.hpp>

#include <mutex>
#include <unordered_map>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientImageServiceInternal.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Images/AppleContainerImageStoreResolver.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "Utilities/Images/ImageIndexEntries.hpp"
#include "Utilities/Images/ImageListFilter.hpp"
#include "Utilities/Images/StoredJsonCache.hpp"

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
  using Sources = std::vector<std::pair<std::filesystem::path, StoredJsonCache::Identity>>;
  ContentReads() = default;  // not an aggregate: GCC 12 frees aggregate temporaries of co_await twice
  Document index;
  std::vector<std::optional<std::pair<Document, Document>>> platformReads;  // config, manifest per entry
  Sources sources;  // the store's files read, as they were read (none from the host service)
};

ContentReads::Document blobDocument(const std::filesystem::path& appSupportURL, const std::string& digest,
                                    ContentReads::Sources& sources) {
  auto url = AppleContainerImageStoreResolver::blobURL(appSupportURL, digest);
  if (!url) return nullptr;
  StoredJsonCache::Identity identity;
  auto document = StoredJsonCache::shared().read(*url, &identity);
  if (!document || !document->is_object()) return nullptr;
  sources.emplace_back(std::move(*url), identity);
  return document;
}

// Facts made from the content store's files, by image, with the versions of the files they
// came from: used again while every one of those files is unchanged. Thread-safe.
class StoredFactsCache {
 public:
  std::optional<ContentFacts> find(const std::string& key) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      entry = it->second;
    }
    for (const auto& [path, identity] : entry->sources) {
      auto now = StoredJsonCache::identityOf(path);
      if (!now || !(*now == identity)) return std::nullopt;
    }
    return entry->facts;
  }

  // Kept only when every file is settled (see StoredJsonCache).
  void keep(const std::string& key, const ContentReads::Sources& sources, const ContentFacts& facts) {
    for (const auto& [_, identity] : sources)
      if (!StoredJsonCache::shared().settled(identity)) return;
    auto entry = std::make_shared<const Entry>(Entry{sources, facts});
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity && !entries_.count(key)) entries_.clear();
    entries_[key] = std::move(entry);
  }

  static StoredFactsCache& shared() {
    static StoredFactsCache cache;
    return cache;
  }

 private:
  static constexpr std::size_t capacity = 4096;
  struct Entry {
    ContentReads::Sources sources;
    ContentFacts facts;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

// The same reads made from the content store's files (content/blobs/sha256), as the host
// service answers them: the index blob, or for a single manifest an index of one whose entry
// carries the platform its configuration names; per platform the first entry of that platform.
// Blocking. None when any of the documents cannot be read: the caller asks the host then.
std::optional<ContentReads> storedReads(const std::filesystem::path& appSupportURL, const Json& descriptor) {
  // Each blob once per image: a single manifest is read for its platform and again as the entry.
  ContentReads reads;
  std::map<std::string, ContentReads::Document, std::less<>> seen;
  auto storedJson = [&](const std::string& digest) {
    auto [it, fresh] = seen.try_emplace(digest);
    if (fresh) it->second = blobDocument(appSupportURL, digest, reads.sources);
    return it->second;
  };
  auto mediaType = descriptor.is_object() ? descriptor.value("mediaType", "") : std::string();
  auto digest = descriptor.is_object() ? descriptor.value("digest", "") : std::string();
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

// The facts of one image's reads and, when `pending` is given, its manifest entries still to
// be summarized.
ContentFacts factsOf(const ContentReads& reads, std::vector<PendingManifest>* pending) {
  ContentFacts facts;
  bool haveFirst = false;
  const auto& entries = manifestsOf(*reads.index);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (isAttestation(entry)) continue;
    auto platform = entryPlatform(entry);
    if (!platform) continue;
    PendingManifest m{Json(), *platform, false, 0};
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
    if (pending) {
      m.entry = entry;
      pending->push_back(std::move(m));
    }
  }
  return facts;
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
  std::vector<PendingManifest> pending;
  auto facts = factsOf(reads, withManifests ? &pending : nullptr);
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
  auto containerClient = clients.containers();
  auto imageClient = clients.images();

  // The content of a digest is read once, whatever the number of references to it; the answer
  // keeps the list's order.
  std::map<std::string, std::size_t> slotOfDigest;
  std::vector<std::size_t> firstImage;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (slotOfDigest.emplace(images[i].digest(), firstImage.size()).second) firstImage.push_back(i);
  std::vector<ContentFacts> facts(firstImage.size());

  // The content store's files first, a batch of digests per job off the event loop (without
  // `manifests` the facts are made there too); then the host service for the digests whose
  // files are incomplete, up to `concurrentImages` at a time.
  auto readAllContent = [&]() -> Http::awaitable<void> {
    std::vector<std::optional<ContentReads>> stored(firstImage.size());
    std::vector<char> done(firstImage.size(), 0);
    const auto batches = (stored.size() + storedReadsPerJob - 1) / storedReadsPerJob;
    std::function<Http::awaitable<void>(std::size_t)> readBatch = [&](std::size_t batch) -> Http::awaitable<void> {
      auto work = [&, batch] {
        auto end = std::min(stored.size(), (batch + 1) * storedReadsPerJob);
        auto& cache = StoredFactsCache::shared();
        for (auto slot = batch * storedReadsPerJob; slot < end; ++slot) {
          const auto& descriptor = images[firstImage[slot]].descriptor;
          auto key = appSupportURL.native() + '\n' + descriptor.dump(-1, ' ', false, Json::error_handler_t::replace);
          if (!options.manifests)
            if (auto kept = cache.find(key)) {
              facts[slot] = std::move(*kept);
              done[slot] = 1;
              continue;
            }
          stored[slot] = storedReads(appSupportURL, descriptor);
          if (stored[slot] && !options.manifests) {
            facts[slot] = factsOf(*stored[slot], nullptr);
            cache.keep(key, stored[slot]->sources, facts[slot]);
            done[slot] = 1;
          }
        }
      };
      co_await image_service::offload(work);
    };
    co_await SystemSources::runAll(batches, readBatch);

    std::vector<std::size_t> remaining;
    for (std::size_t slot = 0; slot < done.size(); ++slot)
      if (!done[slot]) remaining.push_back(slot);
    FifoSemaphore slots(concurrentImages);
    std::function<Http::awaitable<void>(std::size_t)> readOne = [&](std::size_t i) -> Http::awaitable<void> {
      auto permit = co_await slots.acquire();
      auto slot = remaining[i];
      facts[slot] = co_await readContent(*imageClient, images[firstImage[slot]], std::move(stored[slot]),
                                         appSupportURL, options.manifests);
    };
    co_await SystemSources::runAll(remaining.size(), readOne);
  };

  // The container list (for the counts) is asked for while the content is read.
  std::vector<hostservice::ContainerSnapshot> containers;
  std::function<Http::awaitable<void>(std::size_t)> both = [&](std::size_t part) -> Http::awaitable<void> {
    if (part == 0)
      containers = co_await containerClient->list();
    else
      co_await readAllContent();
  };
  co_await SystemSources::runAll(2, both);
  std::unordered_map<std::string, std::int64_t> containersByReference;
  for (const auto& container : containers) ++containersByReference[container.configuration.image.reference];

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
