/*
 * Moves images between a registry, a local content store and an OCI layout directory, and checks
 * and saves registry logins. Pull, push and save share one ContentStore, whose blobs are files
 * named by the hex part of their digest. Pull stores the blobs first and names the image last,
 * while push and save confirm that each blob they need is present before sending or writing.
 * Layers and configurations move through runConcurrently, whose threads report through one
 * mutex-guarded Progress. Each registry client is built per call, with credentials looked up under
 * the same key that login saves.
 */
#include "ImageOps.hpp"

#include "Annotations.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/keychain/Keychain.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/oci/Types.hpp>
#include <hostservice/registry/RegistryClient.hpp>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace hostservice::imageops {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {


// Covers both a malformed digest and an absent file, so callers see notFound in either case.
[[noreturn]] void missingContent(const std::string& digest) {
  throw HostError(ErrorCode::notFound, "Content with digest " + digest + " not found");
}

// Raised when an index has no entry for the platform, and when a single manifest's configuration
// names a different one.
[[noreturn]] void unsupportedPlatform(const std::string& reference, const Platform& platform) {
  throw HostError(ErrorCode::notFound,
                  "image " + reference + " does not support required platforms: " + platform.description());
}

// The pid separates processes, the counter separates calls within one process, and the random
// number guards against names left behind by an earlier process with the same pid.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
}

using detail::writeFileAtomic;

// The gap is kept per blob, not per transfer: four layers downloading side by side may each report
// once in this time.
constexpr auto kByteInterval = std::chrono::milliseconds(250);

// Serialises progress batches from several transfer threads into the caller's handler.
class Progress {
 public:
  explicit Progress(const TransferProgress& handler) : handler_(handler) {}
  void emit(std::vector<ProgressEvent> events) {
    if (!handler_ || events.empty()) return;
    // The handler runs with the mutex held, so a slow one holds up the other transfer threads, and
    // it must not lead back into emit(), as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    handler_(events);
  }
  void one(const char* event, std::int64_t value) { emit({ProgressEvent{event, value}}); }
  // One blob's state, named by the first 12 digits of its digest.
  void layer(const std::string& digest, const char* state) {
    emit({ProgressEvent{"custom", 0, oci::digestHex(digest).substr(0, 12) + ": " + state}});
  }
  // A per-transfer callback turning "bytes so far" of a blob of `size` bytes into "add-size"
  // deltas: at most one per interval, and one when the blob is complete.
  registry::ProgressHandler bytes(std::int64_t size) {
    // With nobody listening, the callback is empty and no state is allocated.
    if (!handler_) return {};
    struct State {
      std::uint64_t reported = 0;
      std::chrono::steady_clock::time_point last{};
    };
    // Shared, so that copies of the callback keep one count. It has no lock of its own: calls for
    // one blob must not overlap.
    auto state = std::make_shared<State>();
    return [this, state, size](std::uint64_t soFar) {
      auto now = std::chrono::steady_clock::now();
      bool complete = static_cast<std::int64_t>(soFar) >= size;
      // For a blob of 1000 bytes, 300 is reported as 300, 500 arriving 50 ms later is held back,
      // and 1000 is reported as 700, so the deltas add up to the size. A count at or below what
      // was reported gives nothing, which also keeps the unsigned subtraction below from wrapping.
      if (soFar <= state->reported || (!complete && now - state->last < kByteInterval)) return;
      auto delta = static_cast<std::int64_t>(soFar - state->reported);
      state->reported = soFar;
      state->last = now;
      one("add-size", delta);
    };
  }

 private:
  // A reference, not a copy: the options that own the handler must outlive this object, and this
  // object must outlive the callbacks from bytes(), which capture `this`.
  const TransferProgress& handler_;
  std::mutex mutex_;
};

registry::Scheme schemeOf(RegistrySchemeKind kind) {
  return kind == RegistrySchemeKind::http ? registry::Scheme::http : registry::Scheme::https;
}

// host and optional port of "host", "host:port", "[v6]" or "[v6]:port".
std::pair<std::string, std::optional<std::uint16_t>> splitHostPort(const std::string& domain) {
  std::string host = domain;
  std::string port;
  if (!domain.empty() && domain.front() == '[') {
    auto close = domain.find(']');
    if (close == std::string::npos) throw HostError(ErrorCode::invalidArgument, "invalid registry host " + domain);
    // The brackets stay part of the host: "[::1]:5000" gives "[::1]" and 5000.
    host = domain.substr(0, close + 1);
    if (close + 1 < domain.size()) {
      if (domain[close + 1] != ':') throw HostError(ErrorCode::invalidArgument, "invalid registry host " + domain);
      port = domain.substr(close + 2);
    }
  } else if (auto colon = domain.rfind(':'); colon != std::string::npos) {
    host = domain.substr(0, colon);
    port = domain.substr(colon + 1);
  }
  // "host" and "host:" both end here, leaving the port unset.
  if (port.empty()) return {host, std::nullopt};
  // The order matters: at most five characters, all digits, means std::stoul can neither throw nor
  // overflow. "0", "70000" and "80a" are all refused.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoul(port) == 0 ||
      std::stoul(port) > 65535)
    throw HostError(ErrorCode::invalidArgument, "invalid registry port in " + domain);
  return {host, static_cast<std::uint16_t>(std::stoul(port))};
}

// Two names are in play: `domain` is the registry as the reference spells it and selects the
// credentials, while the resolved domain is the host that is contacted.
std::unique_ptr<registry::RegistryClient> clientFor(const oci::Reference& ref, RegistrySchemeKind scheme,
                                                    const fs::path& dataDirectory) {
  std::string domain = ref.domain().value_or(std::string(oci::kDefaultRegistryDomain));
  auto [host, port] = splitHostPort(ref.resolvedDomain().value_or(std::string(oci::kDefaultRegistryHost)));
  registry::ClientOptions options;
  options.host = host;
  options.port = port;
  options.scheme = schemeOf(scheme);
  // An empty data directory means no credential lookup, so the client goes without authentication.
  if (!dataDirectory.empty()) {
    auto chain = keychain::Keychain::inDataDirectory(dataDirectory);
    // The exact spelling is tried first, then the normalised key that login() saves under, so a
    // login for "Registry.Example:5000" is found through "registry.example:5000".
    auto found = chain.find(domain);
    if (!found) found = chain.find(registryKey(domain));
    if (found) options.authentication = registry::BasicAuthentication{found->username, found->password};
  }
  return std::make_unique<registry::RegistryClient>(std::move(options));
}

// Writes only these fields; `platform` is left out when unset rather than written as null.
json descriptorJson(const oci::Descriptor& d) {
  json j{{"mediaType", d.mediaType}, {"digest", d.digest}, {"size", d.size}};
  if (d.platform) j["platform"] = *d.platform;
  return j;
}

template <class T, class F>
void forEachConcurrently(const std::vector<T>& items, std::size_t width, F work) {
  runConcurrently(items.size(), width, [&](std::size_t i) { work(items[i]); });
}

}  // namespace

// Calls work once for each index below `count`, in no fixed order across threads, and returns only
// when every thread has ended. After a failure, calls already running finish, threads that see the
// flag take no more indexes, and the first stored exception is rethrown. With several threads,
// `work` must therefore be safe to call from all of them at once.
void runConcurrently(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work) {
  // A width of 0 becomes 1, and two items get no more than two threads. A count of 0 gives width
  // 0, and the loop below then does nothing.
  width = std::min(std::clamp<std::size_t>(width, 1, kMaxConcurrentTransfers), count);
  // One at a time needs no threads: the work runs on the caller's thread and an exception leaves
  // directly, skipping the remaining indexes.
  if (width <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorMutex;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < width; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        if (failed) return;
        // The atomic increment gives each index to exactly one thread. A thread may push `next`
        // past `count`, which is why the test follows the claim.
        auto i = next++;
        if (i >= count) return;
        try {
          work(i);
        } catch (...) {
          // An exception that left the thread function would end the process, so it is kept for
          // the caller; later ones are dropped.
          std::lock_guard lock(errorMutex);
          if (!error) error = std::current_exception();
          failed = true;
        }
      }
    });
  }
  // The threads use the locals above by reference, so all must be joined before the rethrow leaves
  // this scope. Joining also makes it fine to read `error` without its mutex.
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

std::string registryKey(std::string server) {
  auto lower = [](std::string text) {
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  for (std::string_view scheme : {"https://", "http://"})
    if (lower(server.substr(0, scheme.size())) == scheme) server.erase(0, scheme.size());
  if (auto end = server.find("://"); end != std::string::npos && server.find('/') > end)
    throw HostError(ErrorCode::invalidArgument, "unknown registry scheme \"" + server.substr(0, end) + "\"");
  if (auto slash = server.find('/'); slash != std::string::npos) server.erase(slash);
  server = lower(std::move(server));
  // The names of the default registry share one key, so a login under one of them is found under
  // the others.
  if (server == "index.docker.io" || server == oci::kDefaultRegistryHost) server = oci::kDefaultRegistryDomain;
  return server;
}

// The data directory is where clientFor looks for credentials; when it is empty, pulls and pushes
// go without any.
ImageTransfer::ImageTransfer(ContentStore& store, fs::path dataDirectory)
    : store_(store), dataDirectory_(std::move(dataDirectory)) {}

// Only builds the name: it checks neither the form of the digest nor that the file exists.
// existingBlob does both.
fs::path ImageTransfer::blobPath(const std::string& digest) const {
  return store_.blobDirectory() / oci::digestHex(digest);
}

// The digest's form is checked before it becomes part of a path, since digests come from parsed
// documents. Beyond that, only the presence of a regular file is tested, not its size or content.
fs::path ImageTransfer::existingBlob(const std::string& digest) const {
  if (!oci::isValidDigest(digest)) missingContent(digest);
  auto path = blobPath(digest);
  // With an error_code, a file system error counts as missing content instead of throwing a
  // different exception type.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) missingContent(digest);
  return path;
}

// Loads the whole file into memory, so it is used for indexes, manifests and configurations, while
// layers are handed on by path.
std::string ImageTransfer::readBlob(const std::string& digest) const {
  std::ifstream in(existingBlob(digest), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blobs are found by digest, so bytes that do not hash to their name are refused before anything
// is written. The folder sync is left to `later`, which the caller must sync before relying on the
// blob.
void ImageTransfer::putBlob(const std::string& digest, const std::string& bytes, detail::FolderSyncs& later) const {
  if (oci::sha256Digest(bytes) != digest)
    throw HostError(ErrorCode::internalError, "content does not match its digest " + digest);
  auto path = blobPath(digest);
  if (!oci::holdsBlob(path, digest, bytes.size())) writeFileAtomic(path, bytes, {.later = &later});
}

// ---------------------------------------------------------------- pull

ImageRecord ImageTransfer::pull(const std::string& reference, const Platform& platform, const PullOptions& options) {
  // The normalised name is also what the store records, and push normalises the same way, so a
  // short and a full spelling reach the same image.
  auto ref = oci::Reference::parseNormalized(reference);
  auto name = ref.toString();
  auto client = clientFor(ref, options.scheme, dataDirectory_);
  const auto& repository = ref.path();
  Progress progress(options.progress);
  auto keeping = store_.keepNewContent();  // what is stored below stays until it is named

  auto root = client->resolve(repository, ref.tagOrDigest());
  auto rootBytes = client->fetchBytes(repository, root);
  auto rootJson = oci::parseDocument(rootBytes, "image index or manifest");
  // The resolved descriptor's type wins; the document's own field is used only when that is empty.
  // The result is written back to `root` because the stored record takes its type from there.
  std::string rootType = root.mediaType.empty() ? rootJson.value("mediaType", "") : root.mediaType;
  root.mediaType = rootType;

  oci::Descriptor manifestDescriptor;
  std::string manifestBytes;
  bool isIndex = oci::mediatype::isIndex(rootType);
  if (isIndex) {
    auto index = oci::indexFromJson(rootJson);
    // An entry without a platform never matches, and the first of several equal ones is taken.
    auto it = std::find_if(index.manifests.begin(), index.manifests.end(),
                           [&](const oci::Descriptor& d) { return d.platform && *d.platform == platform; });
    if (it == index.manifests.end()) unsupportedPlatform(name, platform);
    manifestDescriptor = *it;
    manifestBytes = client->fetchBytes(repository, manifestDescriptor);
  } else if (oci::mediatype::isManifest(rootType)) {
    manifestDescriptor = root;
    manifestBytes = rootBytes;
  } else {
    throw HostError(ErrorCode::invalidArgument, "unsupported media type '" + rootType + "' for " + name);
  }
  auto manifest = oci::manifestFromJson(oci::parseDocument(manifestBytes, "image manifest"));
  auto configBytes = client->fetchBytes(repository, manifest.config);
  auto config = oci::imageConfigFromJson(oci::parseDocument(configBytes, "image configuration"));
  // A bare manifest has no index entry stating its platform, so its configuration is checked
  // instead, before any layer is fetched.
  if (!isIndex && !(config.platform() == platform)) unsupportedPlatform(name, platform);

  // Layers not stored yet, each once.
  std::vector<oci::Descriptor> missing;
  std::set<std::string> seen;
  std::int64_t totalBytes = 0;
  for (const auto& layer : manifest.layers) {
    std::error_code ec;
    // With layers A, B, A and B already stored, only A is fetched, and the totals count one item
    // of A's size. A repeat would also have two threads writing the same blob file.
    if (!seen.insert(layer.digest).second) continue;
    // The sign is tested first because a negative size would turn into a huge unsigned one in the
    // cast.
    if (layer.size >= 0 && oci::holdsBlob(blobPath(layer.digest), layer.digest, static_cast<std::uint64_t>(layer.size))) {
      progress.layer(layer.digest, "Already exists");
      continue;
    }
    progress.layer(layer.digest, "Pulling fs layer");
    missing.push_back(layer);
    totalBytes += layer.size;
  }
  // Sent before the transfers start, so that later "add-items" and "add-size" events count towards
  // known totals. The configuration and manifests are not part of them.
  progress.emit({ProgressEvent{"add-total-items", static_cast<std::int64_t>(missing.size())},
                 ProgressEvent{"add-total-size", totalBytes}});
  forEachConcurrently(missing, options.maxConcurrentDownloads, [&](const oci::Descriptor& layer) {
    client->pullBlob(repository, layer, blobPath(layer.digest), progress.bytes(layer.size));
    progress.layer(layer.digest, "Download complete");
    progress.one("add-items", 1);
  });

  // Documents last, the root after what it names: a failed pull leaves no image that
  // names missing content.
  detail::FolderSyncs blobFolder;  // once, before the reference names them
  putBlob(manifest.config.digest, configBytes, blobFolder);
  putBlob(manifestDescriptor.digest, manifestBytes, blobFolder);
  // The full index is stored although only one platform's manifest is, which is why push has to
  // cope with entries whose manifests are absent. A bare manifest is itself the root and is
  // already stored.
  if (isIndex) putBlob(root.digest, rootBytes, blobFolder);
  blobFolder.sync();
  json descriptor{{"mediaType", root.mediaType}, {"digest", root.digest}, {"size", root.size}};
  store_.setReference(name, descriptor);
  spdlog::info("pulled {} ({}) for {}", name, root.digest, platform.description());
  return ImageRecord{name, descriptor};
}

// ---------------------------------------------------------------- push

void ImageTransfer::push(const std::string& reference, const PushOptions& options) {
  auto ref = oci::Reference::parseNormalized(reference);
  auto image = store_.get(ref.toString());
  const auto& root = image.descriptor;
  std::string rootDigest = root.value("digest", "");
  std::string rootType = root.value("mediaType", "");
  Progress progress(options.progress);

  struct Item {
    oci::Descriptor descriptor;
    std::string bytes;
  };
  std::vector<Item> manifests;
  // Set only when the whole index goes out; the last step of the push depends on it.
  std::optional<std::string> indexBytes;
  if (oci::mediatype::isIndex(rootType)) {
    auto bytes = readBlob(rootDigest);
    auto index = oci::indexFromJson(oci::parseDocument(bytes, "image index"));
    std::vector<oci::Descriptor> present;
    std::optional<std::string> firstMissing;
    for (const auto& d : index.manifests) {
      if (options.platform && !(d.platform && *d.platform == *options.platform)) continue;
      std::error_code ec;
      if (fs::exists(blobPath(d.digest), ec))
        present.push_back(d);
      else if (!firstMissing)
        firstMissing = d.digest;
    }
    // Tells two failures apart: the index does not list the platform at all, or it lists it but
    // the manifest is not stored, which is reported as missing content below.
    if (options.platform && present.empty() && !firstMissing) unsupportedPlatform(image.reference, *options.platform);
    // After a pull for one platform, an index of two entries has one present and one missing, so
    // that single manifest is pushed. With two of three present and no platform asked for, the
    // push fails instead, as the index would name something not sent.
    if (options.platform || (firstMissing && present.size() == 1)) {
      // One manifest, pushed under the tag.
      if (present.empty()) missingContent(*firstMissing);
      manifests.push_back({present.front(), readBlob(present.front().digest)});
    } else {
      if (firstMissing) missingContent(*firstMissing);
      for (const auto& d : present) manifests.push_back({d, readBlob(d.digest)});
      // The stored bytes are sent unchanged, so the index keeps its digest.
      indexBytes = std::move(bytes);
    }
  } else {
    oci::Descriptor d;
    d.mediaType = rootType;
    d.digest = rootDigest;
    d.size = root.value("size", std::int64_t{0});
    manifests.push_back({d, readBlob(rootDigest)});
  }

  // Every blob must be here before anything is sent.
  std::vector<oci::Descriptor> blobs;
  std::set<std::string> seen;
  std::int64_t totalBytes = 0;
  for (const auto& m : manifests) {
    auto manifest = oci::manifestFromJson(oci::parseDocument(m.bytes, "image manifest"));
    std::vector<oci::Descriptor> all{manifest.config};
    all.insert(all.end(), manifest.layers.begin(), manifest.layers.end());
    for (const auto& d : all) {
      // Called only for its exception when the file is absent.
      existingBlob(d.digest);
      // A layer shared by two manifests is sent and counted once.
      if (seen.insert(d.digest).second) {
        blobs.push_back(d);
        totalBytes += d.size;
      }
    }
  }
  auto client = clientFor(ref, options.scheme, dataDirectory_);
  const auto& repository = ref.path();
  // Authenticate once before the transfers run side by side.
  client->ping();
  progress.emit({ProgressEvent{"add-total-items", static_cast<std::int64_t>(blobs.size())},
                 ProgressEvent{"add-total-size", totalBytes}});
  // Blobs go before manifests because a registry may refuse a manifest that names blobs it does
  // not hold.
  forEachConcurrently(blobs, kMaxConcurrentTransfers, [&](const oci::Descriptor& d) {
    progress.layer(d.digest, "Pushing");
    bool sent = client->pushBlob(repository, d, blobPath(d.digest), progress.bytes(d.size));
    progress.layer(d.digest, sent ? "Pushed" : "Layer already exists");
    progress.one("add-items", 1);
  });
  auto tag = ref.tagOrDigest();
  if (indexBytes) {
    // The platform manifests go first, under their digests, and the index last, under the tag, so
    // the tag moves only once what it names has been accepted.
    for (const auto& m : manifests) client->pushManifest(repository, m.descriptor.digest, m.descriptor.mediaType, m.bytes);
    client->pushManifest(repository, tag, rootType, *indexBytes);
  } else {
    const auto& m = manifests.front();
    std::string type = m.descriptor.mediaType.empty() ? std::string(oci::mediatype::kOciManifest) : m.descriptor.mediaType;
    client->pushManifest(repository, tag, type, m.bytes);
  }
  spdlog::info("pushed {}", ref.toString());
}

// ---------------------------------------------------------------- save

void ImageTransfer::save(const std::vector<std::string>& references, const std::optional<Platform>& platform,
                         const fs::path& directory) {
  // Resolve everything first: a missing image or blob fails before a file is written.
  struct Entry {
    ImageRecord image;
    // What index.json will list for this image: the index itself, or a single manifest.
    json descriptor;
    // May hold duplicates, for instance layers shared by platforms; the copy loop skips those
    // already in place.
    std::vector<std::string> blobs;
  };
  std::vector<Entry> entries;
  for (const auto& reference : references) {
    Entry e;
    e.image = store_.get(reference);
    json root = e.image.descriptor;
    std::string rootType = root.value("mediaType", "");
    std::vector<std::string> manifestDigests;
    if (oci::mediatype::isIndex(rootType)) {
      auto index = oci::indexFromJson(oci::parseDocument(readBlob(e.image.digest()), "image index"));
      // With a platform, the layout points straight at that manifest and leaves the image's index
      // out. Without one, the index is saved too, so each manifest it lists must be stored.
      if (platform) {
        auto it = std::find_if(index.manifests.begin(), index.manifests.end(),
                               [&](const oci::Descriptor& d) { return d.platform && *d.platform == *platform; });
        if (it == index.manifests.end()) unsupportedPlatform(e.image.reference, *platform);
        e.descriptor = descriptorJson(*it);
        manifestDigests.push_back(it->digest);
      } else {
        e.descriptor = json{{"mediaType", rootType}, {"digest", e.image.digest()}, {"size", root.value("size", 0)}};
        e.blobs.push_back(e.image.digest());
        for (const auto& d : index.manifests) manifestDigests.push_back(d.digest);
      }
    } else {
      e.descriptor = json{{"mediaType", rootType}, {"digest", e.image.digest()}, {"size", root.value("size", 0)}};
      manifestDigests.push_back(e.image.digest());
    }
    for (const auto& digest : manifestDigests) {
      auto manifest = oci::manifestFromJson(oci::parseDocument(readBlob(digest), "image manifest"));
      // Only a single-manifest image needs this check; for an index, the entry was already matched
      // by platform.
      if (platform && !manifestDigests.empty() && !oci::mediatype::isIndex(rootType)) {
        auto config = oci::imageConfigFromJson(oci::parseDocument(readBlob(manifest.config.digest), "image configuration"));
        if (!(config.platform() == *platform)) unsupportedPlatform(e.image.reference, *platform);
      }
      e.blobs.push_back(digest);
      e.blobs.push_back(manifest.config.digest);
      for (const auto& l : manifest.layers) e.blobs.push_back(l.digest);
    }
    for (const auto& digest : e.blobs) existingBlob(digest);
    auto ref = oci::Reference::parse(e.image.reference);
    // A reference without a tag falls back to tagOrDigest(), so the name annotation is set either
    // way.
    e.descriptor["annotations"] = json{{annotation::kImageName, e.image.reference},
                                       {annotation::kRefName, ref.tag().value_or(ref.tagOrDigest())}};
    entries.push_back(std::move(e));
  }

  auto blobs = directory / "blobs" / "sha256";
  fs::create_directories(blobs);
  json manifests = json::array();
  for (const auto& e : entries) {
    for (const auto& digest : e.blobs) {
      auto target = blobs / oci::digestHex(digest);
      std::error_code ec;
      // Skips blobs placed by an earlier image in this call or by an earlier save into the same
      // directory.
      if (fs::exists(target, ec)) continue;
      auto tmp = target;
      tmp += uniqueSuffix();
      // A hard link takes no extra space but shares its data with the store, so the exported file
      // must not be edited in place. Where linking fails, as across file systems, the blob is
      // copied, and a failed copy throws.
      fs::create_hard_link(blobPath(digest), tmp, ec);
      if (ec) fs::copy_file(blobPath(digest), tmp);
      // The final name appears only once the content is complete, which the existence test above
      // relies on.
      fs::rename(tmp, target);
    }
    manifests.push_back(e.descriptor);
  }
  // Built and written after the blobs, so a reader who finds the new index also finds what it
  // names.
  json index{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex}, {"manifests", manifests}};
  // An export for the caller to read: replaced whole, not synced.
  writeFileAtomic(directory / "index.json", index.dump(), {.durable = false});
  writeFileAtomic(directory / "oci-layout", json{{"imageLayoutVersion", "1.0.0"}}.dump(), {.durable = false});
}

// ---------------------------------------------------------------- login

void login(const std::string& server, const std::string& username, const std::string& password,
           RegistrySchemeKind scheme, const fs::path& dataDirectory) {
  auto key = registryKey(server);
  if (key.empty()) throw HostError(ErrorCode::invalidArgument, "no registry server given");
  // The default registry is stored under its domain but contacted at a different host; for other
  // servers the key serves as both.
  std::string domain = key == oci::kDefaultRegistryDomain ? std::string(oci::kDefaultRegistryHost) : key;
  auto [host, port] = splitHostPort(domain);
  registry::ClientOptions options;
  options.host = host;
  options.port = port;
  options.scheme = schemeOf(scheme);
  options.authentication = registry::BasicAuthentication{username, password};
  registry::RegistryClient client(std::move(options));
  // Tries the registry before saving: if this throws, the keychain keeps what it had.
  client.ping();
  keychain::Keychain::inDataDirectory(dataDirectory).save(key, keychain::Credentials{username, password});
  spdlog::info("stored registry credentials for {}", key);
}

}  // namespace hostservice::imageops
