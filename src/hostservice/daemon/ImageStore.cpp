// The image store's references and content: blobs, indexes, manifests and configurations.

#include "ImageStore.hpp"

#include "Daemon.hpp"
#include "Files.hpp"
#include "ImageStoreDetail.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/oci/Types.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::mediaTypeOf;

namespace {

// Marked noreturn so that callers such as get and manifestDigest can end on it without returning a
// value.
[[noreturn]] void notFound(std::string message) { throw HostError(ErrorCode::notFound, std::move(message)); }

bool isIndexDescriptor(const json& d) { return oci::mediatype::isIndex(mediaTypeOf(d)); }

// The platform of a manifest entry in an index, if it says one.
std::optional<Platform> entryPlatform(const json& entry) {
  if (!entry.contains("platform")) return std::nullopt;
  try {
    return entry["platform"].get<Platform>();
  } catch (const json::exception&) {
    // A platform that does not parse counts as none given, so manifestDigest passes over that one
    // entry and the image's other platforms stay usable.
    return std::nullopt;
  }
}

}  // namespace

// blobs_ is built from root_, which works because the class declares root_ first; members are
// initialised in the order of declaration.
ImageStore::ImageStore(fs::path dataDirectory)
    : root_(std::move(dataDirectory)), blobs_(root_ / "content" / "blobs" / "sha256") {
  fs::create_directories(blobs_);
  fs::create_directories(root_ / "snapshots");
  sweepLeftovers();
  // Has to come before sweepUnused: with references_ still empty, the content of stored images
  // would look unused. It takes no lock, since no other thread can know the object yet.
  readReferences();
  // What earlier runs left unused (older builds, removed images whose snapshots stayed).
  std::lock_guard lock(mutex_);
  // The clean-up is optional work: when it throws, the store still opens and what was left over
  // stays on disk.
  try {
    std::vector<std::string> blobs;
    auto freed = sweepUnused(&blobs);
    if (freed > 0) spdlog::info("gave back {} bytes that no image or container uses ({} blobs)", freed, blobs.size());
  } catch (const std::exception& e) {
    spdlog::warn("cannot tell what no image uses, nothing removed: {}", e.what());
  }
}

// The delegated constructor finishes first, so routes are only added once the references are read
// and the opening clean-up is over.
ImageStore::ImageStore(Daemon& daemon) : ImageStore(daemon.options().dataDirectory) { addRoutes(daemon); }

// The lookups and changes by name in get, tag and ensureEmptyImage build their key here, so
// spellings that normalise alike meet in one entry of references_.
std::string ImageStore::normalize(const std::string& reference) {
  return oci::Reference::normalizeText(reference);
}

namespace {

// The references a document holds; nothing when it is missing or cannot be read (`why` says
// which).
std::optional<json> referencesIn(const fs::path& path, std::string& why) {
  std::error_code ec;
  // With an error code, exists gives false both for a missing file and for one that cannot be
  // examined; `ec` tells the two apart in `why`.
  if (!fs::exists(path, ec)) {
    why = ec ? ec.message() : "it is missing";
    return std::nullopt;
  }
  std::string text;
  try {
    text = readFile(path);
  } catch (const HostError& e) {
    why = e.message();
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for bad text, which fails is_object just as
  // a JSON array or number does.
  auto j = json::parse(text, nullptr, false);
  if (j.is_object()) return j;
  // The length 5 is spelled out because the set ends in a NUL, which a plain C string would drop.
  // A file of nothing but blanks and zero bytes is thus reported as empty.
  why = text.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos ? "it is empty" : "it is no JSON object";
  return std::nullopt;
}

}  // namespace

namespace {

// Serves as a prefix too: keptAside matches on it, so the numbered names that keepAside gives are
// found as well.
constexpr std::string_view kUnreadable = "references.json.unreadable";

// Moves `document` aside under the first free name of kUnreadable, kUnreadable.2, ...; its
// folder synced.
fs::path keepAside(const fs::path& document) {
  const auto folder = document.parent_path();
  std::error_code ec;
  fs::path aside = folder / kUnreadable;
  // rename replaces an existing target without a word, so a free name is sought first.
  // symlink_status makes a link that leads nowhere count as taken. With the plain name and ".2" in
  // use, the loop stops at ".3".
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = folder / (std::string(kUnreadable) + "." + std::to_string(n));
  if (::rename(document.c_str(), aside.c_str()) != 0)
    throw HostError(ErrorCode::internalError, "cannot move " + document.string() + " aside: " + std::strerror(errno));
  detail::syncFolder(folder);
  return aside;
}

// A document kept aside from this or an earlier start, if any.
std::optional<fs::path> keptAside(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(kUnreadable)) return e.path();
  return std::nullopt;
}

// Synced now: an older version wrote its documents without syncing them.
void syncDocument(const fs::path& path) {
  // A file that cannot be opened is passed over in silence, so readReferences may hand in a
  // previous copy that does not exist. O_NOFOLLOW refuses a path whose last part is a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd && ::fsync(fd.get()) != 0) spdlog::warn("cannot sync {}: {}", path.string(), std::strerror(errno));
}

}  // namespace

void ImageStore::readReferences() {
  const auto path = root_ / "content" / "references.json";
  const auto prev = detail::previousCopy(path);
  std::error_code ec;
  std::string why, whyPrev;
  auto current = referencesIn(path, why);
  // When neither the document nor its previous copy exists, the store is new: the table stays
  // empty and sweeps are not held.
  if (!current && (fs::exists(path, ec) || fs::exists(prev, ec))) {
    // What cannot be read is never taken for a store that names nothing, nor lost: it is kept
    // aside, the names come back from the copy kept before the last change, and nothing is
    // removed while it is there.
    std::optional<fs::path> aside;
    // With the document missing and only the previous copy there, nothing is moved and `aside`
    // stays empty; the hold set below then lasts for this run only, as the next start reads the
    // restored document.
    if (fs::exists(fs::symlink_status(path, ec))) aside = keepAside(path);
    if (auto kept = referencesIn(prev, whyPrev)) {
      if (aside)
        spdlog::warn("cannot read {} ({}): it is kept as {}, restored it from {}; nothing is removed while {} is there",
                     path.string(), why, aside->string(), prev.string(), aside->string());
      else
        spdlog::warn("cannot read {} ({}): restored it from {}; nothing is removed until the next start", path.string(),
                     why, prev.string());
      // keepPrevious is not asked for here: the content being written came from `prev` itself.
      writeFileAtomic(path, kept->dump(2));
      current = std::move(kept);
      sweepsHeld_ = "the references were restored from " + prev.string() + " at start";
    } else {
      std::string keptAs = aside ? aside->string() : "";
      // An unreadable previous copy is moved away as well, since later changes keep their own
      // previous copy under that name.
      if (fs::exists(fs::symlink_status(prev, ec))) {
        const auto prevAside = keepAside(prev);
        keptAs += (keptAs.empty() ? "" : " and ") + prevAside.string();
        // Lets the check after this block hold the sweeps even when the previous copy was the only
        // file there.
        if (!aside) aside = prevAside;
      }
      spdlog::error("cannot read {} ({}) nor {} ({}): it is kept as {}; nothing is removed while that file is there",
                    path.string(), why, prev.string(), whyPrev, keptAs);
    }
    if (aside) sweepsHeld_ = aside->string() + " holds references that could not be read";
  } else if (current) {
    syncDocument(path);
    syncDocument(prev);
  }
  // Looked for at every start, so the hold outlasts the run that moved the file and ends at the
  // first start after the file is taken away. The warning is left out when this start has already
  // reported it.
  if (auto aside = keptAside(path.parent_path())) {
    if (sweepsHeld_.empty())
      spdlog::warn("{} holds references that could not be read: nothing is removed while it is there", aside->string());
    sweepsHeld_ = aside->string() + " holds references that could not be read";
  }
  if (current)
    for (auto& [k, v] : current->items()) references_[k] = v;
}

void ImageStore::writeReferences() const {
  json j = json::object();
  for (const auto& [k, v] : references_) j[k] = v;
  // A previous copy that cannot be made leaves the one kept before: the change goes on.
  writeFileAtomic(root_ / "content" / "references.json", j.dump(2),
                  {.keepPrevious = true, .previousLost = [](const std::string& why) { spdlog::warn("{}", why); }});
}

fs::path ImageStore::blobPath(const std::string& digest) const {
  // Checked before the digest becomes a file name, so malformed text never reaches the file
  // system. Both failures use the same wording because fetch recognises missing content by its
  // beginning.
  if (!oci::isValidDigest(digest)) notFound("Content with digest " + digest + " not found");
  auto path = blobs_ / oci::digestHex(digest);
  if (!fs::exists(path)) notFound("Content with digest " + digest + " not found");
  return path;
}

std::string ImageStore::readBlob(const std::string& digest) const { return readFile(blobPath(digest)); }

json ImageStore::readJsonBlob(const std::string& digest) const {
  // A blob's content never changes under its digest, so its parsed form is kept; whether the
  // blob still exists is asked every time.
  auto path = blobPath(digest);
  {
    // Held only for the lookup; reading, hashing and parsing run without it. Two threads may
    // therefore parse the same blob, and emplace keeps whichever result came first.
    std::lock_guard lock(parsedMutex_);
    if (auto it = parsed_.find(digest); it != parsed_.end()) return it->second;
  }
  auto bytes = readFile(path);
  // Checked when a blob is read from disk, not when its parsed form is reused.
  if (oci::sha256Digest(bytes) != digest) {
    // Damaged (a write a power cut tore): as good as missing, so that a pull or load stores it again.
    spdlog::warn("blob {} in the store does not match its digest", digest);
    notFound("Content with digest " + digest + " not found");
  }
  auto j = json::parse(bytes, nullptr, false);
  // These bytes do match their digest, so storing the blob again would change nothing; hence
  // internalError and not the notFound that makes fetch pull.
  if (j.is_discarded()) throw HostError(ErrorCode::internalError, "blob " + digest + " is not valid JSON");
  std::lock_guard lock(parsedMutex_);
  // A full cache is emptied whole instead of entry by entry. That costs only parsing again, since
  // the blobs on disk are the source.
  if (parsed_.size() >= kParsedBlobsKept) parsed_.clear();
  parsed_.emplace(digest, j);
  return j;
}

std::string ImageStore::putBlob(const std::string& bytes, detail::FolderSyncs* later) {
  auto digest = oci::sha256Digest(bytes);
  auto path = blobs_ / oci::digestHex(digest);
  if (!oci::holdsBlob(path, digest, bytes.size())) writeFileAtomic(path, bytes, {.later = later});
  return digest;
}

std::vector<ImageRecord> ImageStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ImageRecord> out;
  // The map yields the records sorted by reference, dangling images included, and they are copies
  // that stay valid once the lock is gone.
  for (const auto& [ref, d] : references_) out.push_back(ImageRecord{ref, d});
  return out;
}

ImageRecord ImageStore::get(const std::string& reference) const {
  std::string key;
  // Text that cannot be normalised cannot name a stored image, so it gives the same notFound as an
  // unknown name, with the caller's own spelling in the message.
  try {
    key = normalize(reference);
  } catch (const HostError&) {
    notFound("image not found: " + reference);
  }
  std::lock_guard lock(mutex_);
  auto it = references_.find(key);
  if (it == references_.end()) notFound("image not found: " + reference);
  return ImageRecord{it->first, it->second};
}

json ImageStore::index(const ImageRecord& image) const {
  const auto& d = image.descriptor;
  if (isIndexDescriptor(d)) return readJsonBlob(d.value("digest", ""));
  // A single manifest: an index of one, with the platform its configuration says.
  auto manifest = readJsonBlob(d.value("digest", ""));
  // Starts from the descriptor, so the entry keeps its digest and size. A configuration with
  // architecture "arm64", variant "v8" and no "os" gives the platform linux, arm64, v8. Without a
  // configuration no platform is added.
  json entry = d;
  if (manifest.contains("config")) {
    auto config = readJsonBlob(manifest["config"].value("digest", ""));
    entry["platform"] = json{{"os", config.value("os", "linux")}, {"architecture", config.value("architecture", "")}};
    if (config.contains("variant")) entry["platform"]["variant"] = config["variant"];
  }
  return json{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex}, {"manifests", json::array({entry})}};
}

std::string ImageStore::manifestDigest(const ImageRecord& image, const Platform& platform) const {
  auto idx = index(image);
  for (const auto& entry : idx["manifests"]) {
    // Entries without a readable platform are skipped, and the first entry equal to `platform`
    // wins.
    auto p = entryPlatform(entry);
    if (p && *p == platform) return entry.value("digest", "");
  }
  // This wording must not begin like blobPath's: fetch tells the two apart by it and does not pull
  // for a platform the image does not name.
  notFound("image " + image.reference + " does not support required platforms: " + platform.description());
}

json ImageStore::manifest(const ImageRecord& image, const Platform& platform) const {
  return readJsonBlob(manifestDigest(image, platform));
}

json ImageStore::config(const ImageRecord& image, const Platform& platform) const {
  auto m = manifest(image, platform);
  auto digest = m.contains("config") ? m["config"].value("digest", "") : "";
  try {
    return readJsonBlob(digest);
  } catch (const HostError& e) {
    // Only the missing blob gets the clearer message; other errors, such as invalid JSON, pass
    // through unchanged.
    if (e.code() == ErrorCode::notFound) notFound("image config blob missing: " + digest);
    throw;
  }
}

void ImageStore::checkContent(const ImageRecord& image, const Platform& platform) const {
  // The manifest is read and parsed, while the configuration and layers are only looked up:
  // blobPath throws for one that is not there, and its result is dropped. Damage inside a layer
  // does not show here.
  auto manifest = readJsonBlob(manifestDigest(image, platform));
  if (manifest.contains("config")) blobPath(manifest["config"].value("digest", ""));
  for (const auto& layer : manifest.value("layers", json::array())) blobPath(layer.value("digest", ""));
}

ImageRecord ImageStore::fetch(const std::string& reference, const Platform& platform,
                              const std::function<ImageRecord()>& pull) const {
  auto missing = [](const HostError& e) {
    return e.code() == ErrorCode::notFound && e.message().rfind("Content with digest ", 0) == 0;
  };
  // Declared outside the try so that the handler can tell a failed get (still empty) from a failed
  // checkContent.
  std::optional<ImageRecord> image;
  try {
    image = get(reference);
    checkContent(*image, platform);
    return *image;
  } catch (const HostError& e) {
    // Three cases: an unknown name leaves `image` empty, so it is absent; a stored image lacking a
    // layer fails with the "Content with digest" message, so it is missing; an unsupported
    // platform is neither and is thrown on even when `pull` is given.
    bool absent = !image && e.code() == ErrorCode::notFound;
    if (!pull || !(absent || missing(e))) throw;
    spdlog::info("fetching {} for {}: {}", reference, platform.description(), e.message());
  }
  // Called outside the handler, so what `pull` throws goes straight to the caller.
  return pull();
}

ImageRecord ImageStore::tag(const std::string& existing, const std::string& newReference) {
  // get takes mutex_ itself, and the mutex is not recursive, so this must be done before the lock
  // below.
  auto image = get(existing);
  auto key = normalize(newReference);
  std::lock_guard lock(mutex_);
  assign(key, image.descriptor);
  writeReferences();
  return ImageRecord{key, image.descriptor};
}

bool ImageStore::named(const std::string& digest) const {
  return std::any_of(references_.begin(), references_.end(),
                     [&](const auto& entry) { return entry.second.value("digest", "") == digest; });
}

// Example: "a" names D1 and is assigned D2. The D1 descriptor is saved, "a" takes D2, and a
// dangling entry for D2 is dropped. If no other entry names D1, it is kept under kUnnamedPrefix
// followed by D1. Assigning the digest the key already has leaves nothing dangling.
void ImageStore::assign(const std::string& key, const json& descriptor) {
  auto digest = descriptor.value("digest", "");
  std::optional<json> before;
  if (auto it = references_.find(key); it != references_.end() && it->second.value("digest", "") != digest)
    before = it->second;
  references_[key] = descriptor;
  // Skipped for a dangling key, which could otherwise erase the entry just written.
  if (!oci::isUnnamedReference(key)) references_.erase(std::string(oci::kUnnamedPrefix) + digest);
  if (!before) return;
  auto older = before->value("digest", "");
  // Asked only after the key has moved on; before that, the key's own entry would still count as
  // naming the older image.
  if (oci::isValidDigest(older) && !named(older)) references_[std::string(oci::kUnnamedPrefix) + older] = *before;
}

void ImageStore::ensureEmptyImage(const std::string& reference, const Platform& platform) {
  // Lives until the method returns: the blobs stored below are named by no reference until the
  // very end, and a clean-up in between would take them for unused.
  auto keeping = keepNewContent();
  auto key = normalize(reference);
  {
    std::lock_guard lock(mutex_);
    if (references_.count(key)) return;
  }
  // Built from the inside out, since each document carries the digest and size of the one before:
  // configuration, manifest, index. Each is dumped once, so the digest and the size describe the
  // very bytes stored.
  json config{{"architecture", platform.architecture},
              {"os", platform.os},
              {"config", json::object()},
              {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}};
  detail::FolderSyncs blobFolder;  // synced once, before the reference names the blobs
  auto configBytes = config.dump();
  auto configDigest = putBlob(configBytes, &blobFolder);
  json manifest{{"schemaVersion", 2},
                {"mediaType", oci::mediatype::kOciManifest},
                {"config", {{"mediaType", oci::mediatype::kOciConfig}, {"digest", configDigest}, {"size", configBytes.size()}}},
                {"layers", json::array()}};
  auto manifestBytes = manifest.dump();
  auto manifestDigest = putBlob(manifestBytes, &blobFolder);
  // The platform is written into the entry because manifestDigest matches on it; for a stored
  // index, index does not fill it in from the configuration.
  json entry{{"mediaType", oci::mediatype::kOciManifest}, {"digest", manifestDigest}, {"size", manifestBytes.size()},
             {"platform", platform}};
  json index{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex}, {"manifests", json::array({entry})}};
  auto indexBytes = index.dump();
  auto indexDigest = putBlob(indexBytes, &blobFolder);
  blobFolder.sync();
  std::lock_guard lock(mutex_);
  assign(key, json{{"mediaType", oci::mediatype::kOciIndex}, {"digest", indexDigest}, {"size", indexBytes.size()}});
  writeReferences();
}

}  // namespace hostservice::daemon
