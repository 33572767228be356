// What images and containers use, the holds on it, and the removal of what nothing uses.

#include "ImageStore.hpp"

#include "Files.hpp"
#include "ImageStoreDetail.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Types.hpp>

#include <spdlog/spdlog.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::mediaTypeOf;
using imagestore::removeAll;

namespace {

// The manifest hex digits of a snapshot's path, as records of the data directory `root` name
// it (resolvedDataPath), if it is one.
std::optional<std::string> snapshotHex(const fs::path& root, const std::string& source) {
  // The path is compared by its text, dots folded. With a root of /d, /d/snapshots/HEX/snapshot
  // becomes HEX/snapshot, and its first component is the answer.
  auto relative = resolvedDataPath(root, source).lexically_normal().lexically_relative((root / "snapshots").lexically_normal());
  // An empty result means no relative path exists, and a leading ".." means the source lies
  // outside the snapshots directory.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  auto hex = relative.begin()->string();
  if (!oci::isValidDigest("sha256:" + hex)) return std::nullopt;
  return hex;
}

}  // namespace

// Goes by names alone and takes no lock: a temporary still being written looks the same as an
// abandoned one, so no write, load or unpack may be under way when this runs.
void ImageStore::sweepLeftovers() {
  // A blob is stored under its bare digest; any other name there is a write that never finished.
  std::error_code ec;
  // Paths are gathered first and removed afterwards, so no directory changes while it is being
  // listed.
  std::vector<fs::path> partial;
  for (const auto& e : fs::directory_iterator(blobs_, ec))
    if (!oci::isValidDigest("sha256:" + e.path().filename().string())) partial.push_back(e.path());
  // Temporaries of the references document and its previous copy.
  for (const auto& e : fs::directory_iterator(root_ / "content", ec))
    if (e.path().filename().string().starts_with("references.json") && e.path().filename().string().find(".tmp-") != std::string::npos)
      partial.push_back(e.path());
  // Staging trees of loads and unpacks, and snapshot images not finished yet.
  for (const auto& e : fs::directory_iterator(root_ / "tmp", ec)) partial.push_back(e.path());
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec))
    if (fs::exists(e.path() / "snapshot.tmp", ec)) partial.push_back(e.path() / "snapshot.tmp");
  for (const auto& path : partial) {
    spdlog::info("removing {}, left by an interrupted write", path.string());
    removeAll(path);
  }
}

void ImageStore::remove(const std::string& reference, bool garbageCollect) {
  auto image = get(reference);
  {
    // The lock ends with this block because cleanupOrphanedBlobs takes the same mutex itself.
    std::lock_guard lock(mutex_);
    references_.erase(image.reference);
    writeReferences();
  }
  if (garbageCollect) cleanupOrphanedBlobs();
}

// Sweeps once no reference reaches the snapshot's manifest. A source that is no snapshot path, or
// a manifest still reached, ends it early without the cost of a full sweep; containers and holds
// are weighed by sweepUnused.
void ImageStore::release(const std::string& source) {
  auto hex = snapshotHex(root_, source);
  if (!hex) return;
  std::lock_guard lock(mutex_);
  auto digest = "sha256:" + *hex;
  for (const auto& [_, d] : references_)
    if (reachable(d).count(digest)) return;
  sweepUnused(nullptr);
}

// Walks from a descriptor through nested indexes to manifests, configs and layers with a work
// list. A digest goes into the result before its blob is looked for, so content not stored is
// listed too: an index A naming B and C, with only B stored, gives A, B, C and B's config and
// layers.
std::set<std::string> ImageStore::reachable(const json& descriptor, std::vector<std::string>* absent) const {
  std::set<std::string> out;
  std::vector<json> todo{descriptor};
  while (!todo.empty()) {
    auto d = todo.back();
    todo.pop_back();
    auto digest = d.value("digest", "");
    // A digest seen before is skipped, so a shared manifest is read once and a repeat cannot loop.
    if (!oci::isValidDigest(digest) || !out.insert(digest).second) continue;
    if (!fs::exists(blobs_ / oci::digestHex(digest))) continue;
    auto mt = mediaTypeOf(d);
    if (oci::mediatype::isIndex(mt)) {
      for (const auto& m : readJsonBlob(digest).value("manifests", json::array())) todo.push_back(m);
    } else if (oci::mediatype::isManifest(mt)) {
      auto m = readJsonBlob(digest);
      std::vector<std::string> named;
      if (m.contains("config")) named.push_back(m["config"].value("digest", ""));
      for (const auto& l : m.value("layers", json::array())) named.push_back(l.value("digest", ""));
      for (const auto& blob : named) {
        out.insert(blob);
        // Covers the blobs of stored manifests only; a manifest that an index names but the store
        // lacks is not put in absent.
        if (absent && (!oci::isValidDigest(blob) || !fs::exists(blobs_ / oci::digestHex(blob))))
          absent->push_back(blob + " (of manifest " + digest + ")");
      }
    }
  }
  return out;
}

// Collects the snapshots and image descriptors that container records name. It throws rather than
// return a partial answer, since sweepUnused deletes what is missing from it.
ImageStore::ContainerUse ImageStore::containerUse() const {
  ContainerUse use;
  auto note = [&](const json& source) {
    if (!source.is_string()) return;
    if (auto hex = snapshotHex(root_, source.get<std::string>())) use.snapshots.insert(*hex);
  };
  // A container's documents as the daemon writes them (records in either copy); one that is
  // there but cannot be read fails the sweep, which cannot tell what it uses.
  auto read = [](const fs::path& file) -> std::optional<json> {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as present. A status that
    // cannot be determined counts as not existing, which is why ec is looked at: only plain
    // absence means no record.
    if (!fs::exists(fs::symlink_status(file, ec))) {
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw HostError(ErrorCode::internalError, "cannot read " + file.string() + ": " + ec.message());
      return std::nullopt;
    }
    // With exceptions off, bad JSON comes back as a discarded value, which is_object turns down
    // along with arrays and scalars.
    auto j = json::parse(readRecordFile(file), nullptr, false);
    if (!j.is_object()) throw HostError(ErrorCode::internalError, "cannot read " + file.string() + ": not a record");
    return j;
  };
  std::error_code ec;
  fs::directory_iterator containers(root_ / "containers", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw HostError(ErrorCode::internalError, "cannot list the containers: " + ec.message());
  for (const auto& dir : containers) {
    if (dir.path().filename().string().starts_with(".")) continue;  // what removals moved aside
    // The runtime configuration names the snapshot the root comes from; the record names it too.
    if (auto runtime = read(dir.path() / "runtime-configuration.json");
        runtime && runtime->contains("containerRootFilesystem") && (*runtime)["containerRootFilesystem"].is_object())
      note((*runtime)["containerRootFilesystem"].value("source", json()));
    auto record = read(dir.path() / "config.json");
    if (!record) continue;
    note(record->value("rootfsSource", json()));
    auto configuration = record->value("configuration", json());
    auto image = configuration.is_object() ? configuration.value("image", json()) : json();
    if (image.is_object() && image.contains("descriptor") && image["descriptor"].is_object())
      use.images.push_back(image["descriptor"]);
  }
  return use;
}

// The caller holds mutex_. Snapshots go first, then blobs, and the result is the bytes freed;
// deletedBlobs, when given, receives the digests of the blobs.
std::uint64_t ImageStore::sweepUnused(std::vector<std::string>* deletedBlobs) {
  if (!sweepsHeld_.empty()) {
    spdlog::warn("nothing that looks unused is removed: {}", sweepsHeld_);
    return 0;
  }
  // Everything kept is known before anything goes: a document that cannot be read removes nothing.
  auto use = containerUse();
  std::set<std::string> keep;
  for (const auto& [_, d] : references_) keep.merge(reachable(d));
  for (const auto& d : use.images) keep.merge(reachable(d));
  for (const auto& d : heldImages_) keep.merge(reachable(d));
  std::set<std::string> snapshots = use.snapshots;
  snapshots.insert(heldSnapshots_.begin(), heldSnapshots_.end());
  // A snapshot is named after its manifest's digest, so a descriptor made from that name leads to
  // the config and layers to keep with it.
  for (const auto& hex : snapshots)
    keep.merge(reachable(json{{"mediaType", oci::mediatype::kOciManifest}, {"digest", "sha256:" + hex}}));

  std::uint64_t freed = 0;
  std::error_code ec;
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) {
    auto hex = e.path().filename().string();
    if (snapshots.count(hex) || keep.count("sha256:" + hex)) kept.insert(hex);
  }
  // And every snapshot a kept one stands on, however deep.
  std::vector<std::string> todo(kept.begin(), kept.end());
  // One unreadable snapshot clears this for the whole run, as whatever it stands on might be among
  // the candidates. Blobs are still swept.
  bool known = true;
  while (!todo.empty()) {
    auto hex = std::move(todo.back());
    todo.pop_back();
    std::optional<fs::path> lower;
    try {
      lower = ext4::lowerOf(root_ / "snapshots" / hex / "snapshot");
    } catch (const std::exception& e) {
      spdlog::warn("snapshot {}: cannot tell what it stands on, so no snapshot is removed: {}", hex, e.what());
      known = false;
    }
    if (!lower) continue;
    // If C stands on B and B on A, keeping C adds B, whose turn then adds A; insert answers false
    // for one already kept, so nothing is queued twice.
    if (auto below = snapshotHex(root_, lower->string()); below && kept.insert(*below).second) todo.push_back(*below);
  }
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) {
    auto hex = e.path().filename().string();
    if (!known || kept.count(hex)) continue;
    auto bytes = allocatedBytes(e.path());
    spdlog::info("removing snapshot {}: no image or container uses it", hex);
    fs::remove(e.path() / "snapshot-info", ec);  // first: a removal cut short is never taken as made
    removeAll(e.path());
    freed += bytes;
  }
  // Snapshots are already swept at this point; only the blobs wait, until the last keepNewContent
  // token is dropped.
  if (storing_ > 0) {
    blobSweepOwed_ = true;  // a store in progress may need what looks unused now
    return freed;
  }
  for (const auto& e : fs::directory_iterator(blobs_, ec)) {
    std::string digest = "sha256:" + e.path().filename().string();
    if (!oci::isValidDigest(digest) || keep.count(digest)) continue;
    freed += allocatedBytes(e.path());
    fs::remove(e.path(), ec);
    if (deletedBlobs) deletedBlobs->push_back(digest);
  }
  return freed;
}

std::pair<std::vector<std::string>, std::uint64_t> ImageStore::cleanupOrphanedBlobs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> deleted;
  auto freed = sweepUnused(&deleted);
  return {deleted, freed};
}

// The token counts one store in progress. While a token lives, sweepUnused leaves blobs alone and
// notes the debt; dropping the last one, count 1 to 0, runs the owed sweep. The store must outlive
// its tokens, since the deleter uses this.
std::shared_ptr<void> ImageStore::keepNewContent() {
  std::lock_guard lock(mutex_);
  ++storing_;
  return std::shared_ptr<void>(this, [this](void*) {
    std::lock_guard lock(mutex_);
    if (--storing_ > 0 || !blobSweepOwed_) return;
    blobSweepOwed_ = false;
    // An exception must not leave the deleter, which can run inside a destructor.
    try {
      sweepUnused(nullptr);
    } catch (const std::exception& e) {
      spdlog::warn("cannot remove unused blobs: {}", e.what());
    }
  });
}

// Erasing by iterator removes this one hold; with two holds on the same hex, the other remains.
std::shared_ptr<void> ImageStore::holdHex(std::string hex) {
  std::lock_guard lock(mutex_);
  auto held = heldSnapshots_.insert(std::move(hex));
  return std::shared_ptr<void>(this, [this, held](void*) {
    std::lock_guard lock(mutex_);
    heldSnapshots_.erase(held);
  });
}

std::shared_ptr<void> ImageStore::holdSnapshot(const ImageRecord& image, const Platform& platform) {
  // holdHex takes and frees the mutex before the lock below. Release keeps them apart too: the
  // captured token goes with the deleter, after its body has unlocked.
  auto snapshot = holdHex(oci::digestHex(manifestDigest(image, platform)));
  std::lock_guard lock(mutex_);
  auto held = heldImages_.insert(heldImages_.end(), image.descriptor);
  return std::shared_ptr<void>(this, [this, held, snapshot](void*) {
    std::lock_guard lock(mutex_);
    heldImages_.erase(held);
  });
}

// Whatever no active reference reaches counts as reclaimable: 100 bytes of active blobs and 40 of
// others give a total of 140 with 40 reclaimable. Content that only hidden references reach is
// left out of both.
ImageDiskUsage ImageStore::diskUsage(const std::set<std::string>& activeReferences,
                                     const std::set<std::string>& hiddenReferences) const {
  std::set<std::string> active;
  for (const auto& r : activeReferences) {
    try {
      active.insert(normalize(r));
    } catch (const HostError&) {
    }
  }
  std::lock_guard lock(mutex_);
  ImageDiskUsage u;
  std::set<std::string> activeBlobs, hiddenBlobs, shownBlobs;
  for (const auto& [ref, d] : references_) {
    if (hiddenReferences.count(ref)) {
      hiddenBlobs.merge(reachable(d));
      continue;
    }
    ++u.totalCount;
    if (active.count(ref)) {
      ++u.activeCount;
      activeBlobs.merge(reachable(d));
    }
  }
  // Needed only to tell shared content apart: with hidden {A, B} and shown {B, C}, A is left out
  // while B still counts.
  if (!hiddenBlobs.empty()) {
    for (const auto& [ref, d] : references_)
      if (!hiddenReferences.count(ref)) shownBlobs.merge(reachable(d));
  }
  auto add = [&](const fs::path& path, std::uint64_t size) {
    auto digest = "sha256:" + path.filename().string();
    if (hiddenBlobs.count(digest) && !shownBlobs.count(digest)) return;
    u.totalSize += size;
    if (!activeBlobs.count(digest)) u.reclaimableSize += size;
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(blobs_, ec)) add(e.path(), e.file_size(ec));
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) add(e.path(), allocatedBytes(e.path()));
  return u;
}

}  // namespace hostservice::daemon
