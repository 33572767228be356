// Unpacking: a manifest's snapshot made once, under its lock, over the snapshot of a base (the
// layers ours begin with) or, where that cannot be, straight into a new image. Stored layers are checked against their digests as they are read.

#include "ImageStore.hpp"

#include "Files.hpp"
#include "ImageStoreDetail.hpp"
#include "LayerChunks.hpp"
#include "LayerEntries.hpp"
#include "SnapshotImages.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::removeAll;

namespace {

// The snapshot-info record of `dir`'s image, written durably with the folders that name it.
SnapshotInfo writeSnapshotRecord(const fs::path& root, const fs::path& dir, detail::FolderSyncs& folders) {
  SnapshotInfo info;
  info.source = storedDataPath(root, dir / "snapshot");
  writeFileAtomic(dir / "snapshot-info", json(info).dump(2), {.later = &folders});
  folders.add(dir.parent_path());
  folders.sync();
  info.source = (dir / "snapshot").string();
  return info;
}

// A stored blob that is not what its digest names: set aside, so that a pull or load stores it again.
class BlobSetAside : public HostError {
 public:
  explicit BlobSetAside(const std::string& digest)
      : HostError(ErrorCode::internalError, "blob " + digest +
                                                " does not match its digest: set aside, to be stored again by the "
                                                "next pull or load") {}
};

std::vector<fs::path> pathsOf(const std::vector<LayerInput>& layers) {
  std::vector<fs::path> paths;
  for (const auto& layer : layers) paths.push_back(layer.path);
  return paths;
}

std::vector<std::string> digestsOf(const std::vector<LayerInput>& layers) {
  std::vector<std::string> digests;
  for (const auto& layer : layers) digests.push_back(layer.digest.value_or(""));
  return digests;
}

}  // namespace

// Progress of one unpack: "add-size" as layers' bytes are read, at most every 4 MiB of a layer
// (a large layer sends a bounded stream), and "add-items" per layer.
class UnpackProgress {
 public:
  UnpackProgress(const ProgressHandler& progress, std::vector<std::int64_t> layerBytes)
      : progress_(progress), layerBytes_(std::move(layerBytes)) {
    if (!progress_) return;
    std::int64_t total = 0;
    for (auto bytes : layerBytes_) total += bytes;
    progress_({ProgressEvent{"add-total-items", static_cast<std::int64_t>(layerBytes_.size())},
               ProgressEvent{"add-total-size", total}});
    consumed_ = [this](std::int64_t bytes) {
      unreported_ += bytes;
      if (unreported_ < kReportEvery) return;
      progress_({ProgressEvent{"add-size", unreported_}});
      unreported_ = 0;
    };
  }

  // Empty without a progress handler.
  const std::function<void(std::int64_t)>& consumed() const { return consumed_; }

  // Layer `i` is in; `whole`: all its bytes count now.
  void layerDone(std::size_t i, bool whole) {
    if (!progress_) return;
    std::vector<ProgressEvent> done;
    if (whole) unreported_ = layerBytes_[i];
    if (unreported_ > 0) done.push_back(ProgressEvent{"add-size", unreported_});
    done.push_back(ProgressEvent{"add-items", 1});
    progress_(done);
    unreported_ = 0;
  }

  // A way given up: what it read is not reported.
  void restart() { unreported_ = 0; }

 private:
  static constexpr std::int64_t kReportEvery = 4 << 20;
  const ProgressHandler& progress_;
  std::vector<std::int64_t> layerBytes_;
  std::int64_t unreported_ = 0;
  std::function<void(std::int64_t)> consumed_;
};

std::optional<SnapshotInfo> ImageStore::finishedSnapshot(const fs::path& dir) {
  // The record is written last and removed first, and names the image beside it.
  std::error_code ec;
  auto infoPath = dir / "snapshot-info";
  if (!fs::is_regular_file(infoPath, ec)) return std::nullopt;
  auto record = json::parse(readFile(infoPath), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  SnapshotInfo info;
  try {
    info = record.get<SnapshotInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Named relative to the data directory; older versions named it by an absolute path.
  auto source = resolvedDataPath(dir.parent_path().parent_path(), info.source);
  if (source != dir / "snapshot" || !fs::is_regular_file(source, ec)) return std::nullopt;
  info.source = source.string();
  return info;
}

SnapshotInfo ImageStore::unpack(const ImageRecord& image, const Platform& platform, const ProgressHandler& progress,
                                const UncompressedLayers& uncompressed) {
  auto digest = manifestDigest(image, platform);
  auto held = holdHex(oci::digestHex(digest));
  return unpackManifest(digest, platform, progress, uncompressed);
}

std::shared_ptr<void> ImageStore::lockUnpack(const std::string& hex) {
  UnpackLock* entry = nullptr;
  {
    std::lock_guard lock(unpackLocksMutex_);
    entry = &unpackLocks_[hex];  // a map's elements stay where they are
    ++entry->users;
  }
  // The entry goes with its last user, once that one has let go of its mutex.
  auto leave = [this, hex] {
    std::lock_guard lock(unpackLocksMutex_);
    auto it = unpackLocks_.find(hex);
    if (--it->second.users == 0) unpackLocks_.erase(it);
  };
  try {
    if (!entry->mutex.try_lock()) {
      spdlog::info("snapshot sha256:{}: waiting for its unpack under way", hex);
      entry->mutex.lock();
    }
  } catch (...) {
    leave();
    throw;
  }
  return std::shared_ptr<void>(entry, [leave](void* held) {
    static_cast<UnpackLock*>(held)->mutex.unlock();
    leave();
  });
}

std::vector<std::string> ImageStore::layerDigests(const std::string& manifestDigest) const {
  std::vector<std::string> digests;
  for (const auto& layer : readJsonBlob(manifestDigest).value("layers", json::array()))
    digests.push_back(layer.value("digest", ""));
  return digests;
}

std::optional<ImageStore::Base> ImageStore::baseFor(const std::string& digest, const std::vector<std::string>& layers,
                                                    const Platform& platform) const {
  std::optional<Base> best;
  auto consider = [&](const std::string& candidate, bool unpacked) {
    if (candidate == digest) return;
    std::vector<std::string> theirs;
    try {
      theirs = layerDigests(candidate);
    } catch (const std::exception&) {
      return;
    }
    if (theirs.empty() || theirs.size() > layers.size() || !std::equal(theirs.begin(), theirs.end(), layers.begin()))
      return;
    // The longest prefix; one already unpacked before one that is not.
    if (best && (best->layers > theirs.size() || (best->layers == theirs.size() && (best->unpacked || !unpacked))))
      return;
    best = Base{candidate, theirs.size(), unpacked};
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) {
    auto candidate = "sha256:" + e.path().filename().string();
    if (oci::isValidDigest(candidate) && finishedSnapshot(e.path())) consider(candidate, true);
  }
  // A named image whose layers begin ours (the image a build started from) is unpacked first
  // when none is: later images of the same base start from it too.
  std::vector<json> named;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, d] : references_) named.push_back(d);
  }
  for (const auto& d : named) {
    try {
      auto candidate = manifestDigest(ImageRecord{"", d}, platform);
      if (!finishedSnapshot(root_ / "snapshots" / oci::digestHex(candidate)) && layerDigests(candidate).size() < layers.size())
        consider(candidate, false);
    } catch (const std::exception&) {
    }
  }
  return best;
}

void ImageStore::checkStoredLayers(const std::vector<LayerInput>& stored, std::set<std::string>& checked) {
  std::vector<LayerInput> unchecked;
  for (const auto& layer : stored)
    if (checked.insert(*layer.digest).second) unchecked.push_back(layer);
  for (const auto& layer : unchecked) {
    if (oci::sha256DigestOfFile(layer.path) == layer.digest) continue;
    auto aside = layer.path;
    aside += ".set-aside";
    std::error_code ec;
    fs::rename(layer.path, aside, ec);
    spdlog::error("blob {} does not match its digest: {}", *layer.digest,
                  ec ? "cannot set it aside: " + ec.message() : "set aside as " + aside.string());
    throw BlobSetAside(*layer.digest);
  }
  for (const auto& layer : unchecked)
    if (auto defect = layers::tarDefect(layer.path)) throw layers::RefusedLayer(layer.path.string(), *defect);
}

bool ImageStore::snapshotOverBase(const std::string& digest, const Platform& platform,
                                  const std::vector<LayerInput>& stored, const fs::path& dir,
                                  std::set<std::string>& checked) {
  std::optional<Base> base;
  try {
    base = baseFor(digest, digestsOf(stored), platform);
  } catch (const std::exception& e) {
    spdlog::warn("cannot look for a snapshot to start {} from: {}", digest, e.what());
  }
  if (!base) return false;
  auto hold = holdHex(oci::digestHex(base->digest));
  std::optional<SnapshotInfo> from;
  try {
    from = base->unpacked ? finishedSnapshot(root_ / "snapshots" / oci::digestHex(base->digest))
                          : unpackManifest(base->digest, platform, {});
  } catch (const BlobSetAside&) {
    throw;  // ours too
  } catch (const std::exception& e) {
    spdlog::warn("cannot unpack {} to start {} from: {}", base->digest, digest, e.what());
  }
  if (!from) return false;
  const std::vector<LayerInput> rest(stored.begin() + static_cast<std::ptrdiff_t>(base->layers), stored.end());
  const auto tmpImage = dir / "snapshot.tmp";
  const auto started = std::chrono::steady_clock::now();
  try {
    if (ext4::errorsMarked(from->source)) throw HostError(ErrorCode::internalError, "its snapshot is marked with errors");
    const auto below = ext4::layerStack(from->source);
    if (below.size() < ext4::kMostSnapshotLayers && runtime::rootOverlaySupported(root_ / "containers")) {
      makeLayerSnapshot(from->source, below, pathsOf(rest), tmpImage, dir / "mount", digestsOf(rest));
    } else {
      // A whole copy where containers' roots cannot stand on it, or the stack is as deep as
      // it may be: from a whole snapshot only.
      if (below.size() > 1) throw HostError(ErrorCode::internalError, "its snapshot is no whole one");
      ext4::copyImage(from->source, tmpImage);
      if (!cleanSuperblock(tmpImage)) throw HostError(ErrorCode::internalError, "its snapshot's file system is not clean");
      if (!ext4::releaseBalloon(tmpImage)) throw HostError(ErrorCode::internalError, "its snapshot has no balloon");
      applyLayersOnImage(tmpImage, dir / "mount", pathsOf(rest), digestsOf(rest));
      ext4::inflateBalloon(tmpImage, ext4::kImageRoomBytes);
    }
    removeAll(dir / "mount");
    spdlog::info("snapshot {}: {} more layers over the snapshot of {}, in {:.0f} ms", digest, rest.size(), base->digest,
                 hostservice::detail::msSince(started));
    return true;
  } catch (const std::exception& e) {
    removeAll(dir);
    fs::create_directories(dir);
    checkStoredLayers(rest, checked);
    spdlog::warn("snapshot {} is made from all its layers: it cannot start from {}: {}", digest, base->digest, e.what());
    return false;
  }
}

void ImageStore::snapshotStraight(const std::string& digest, const std::vector<LayerInput>& stored,
                                  const std::vector<LayerInput>& inputs, const fs::path& image,
                                  UnpackProgress& progress, std::set<std::string>& checked) {
  const auto started = std::chrono::steady_clock::now();
  try {
    writeLayersToImage(inputs, image, progress.consumed(), [&](std::size_t i) { progress.layerDone(i, false); });
    spdlog::info("snapshot {}: {} layers written in {:.0f} ms", digest, inputs.size(), hostservice::detail::msSince(started));
  } catch (const std::exception& e) {
    removeAll(image);
    progress.restart();
    // The caller's uncompressed layers, refused or not what their diff IDs name: the stored ones.
    if (pathsOf(inputs) != pathsOf(stored)) {
      spdlog::warn("snapshot {}: its layers are read as stored: {}", digest, e.what());
      snapshotStraight(digest, stored, stored, image, progress, checked);
      return;
    }
    checkStoredLayers(stored, checked);
    throw;
  }
}

SnapshotInfo ImageStore::unpackManifest(const std::string& digest, const Platform& platform,
                                        const ProgressHandler& progress, const UncompressedLayers& uncompressed) {
  auto dir = root_ / "snapshots" / oci::digestHex(digest);
  auto unpacking = lockUnpack(oci::digestHex(digest));
  if (auto made = finishedSnapshot(dir)) return *made;
  // The image has its name only once it is whole: a record torn or missing beside it (the images
  // below it whole) is written again, and the snapshot, which containers and snapshots over it
  // may use, stays.
  if (std::error_code ec; fs::exists(dir / "snapshot", ec) && wholeStack(dir / "snapshot")) {
    spdlog::warn("snapshot {}: its record cannot be read; written again", digest);
    detail::FolderSyncs folders;
    return writeSnapshotRecord(root_, dir, folders);
  }
  removeAll(dir);  // what an earlier unpack or removal left half done is made again
  auto manifestJson = readJsonBlob(digest);
  std::vector<LayerInput> stored;
  std::vector<std::int64_t> layerBytes;
  std::error_code ec;
  for (const auto& layer : manifestJson.value("layers", json::array())) {
    const auto layerDigest = layer.value("digest", "");
    stored.push_back({blobPath(layerDigest), layerDigest});
    layerBytes.push_back(static_cast<std::int64_t>(fs::file_size(stored.back().path, ec)));
  }
  UnpackProgress unpackProgress(progress, layerBytes);
  fs::create_directories(dir);
  auto imagePath = dir / "snapshot";
  auto tmpImage = dir / "snapshot.tmp";
  // The image synced before it is named, the record last, and both names synced.
  auto record = [&] {
    detail::FolderSyncs folders;
    detail::installFile(tmpImage, imagePath, &folders);
    return writeSnapshotRecord(root_, dir, folders);
  };

  std::set<std::string> checked;  // stored layers checked after a way failed
  if (snapshotOverBase(digest, platform, stored, dir, checked)) {
    // Progress once it is made: a fall-back to the whole unpack reports its own.
    for (std::size_t i = 0; i < stored.size(); ++i) unpackProgress.layerDone(i, true);
    return record();
  }

  // The layers' uncompressed content where the caller has it and it is what the configuration
  // names.
  auto inputs = stored;
  if (!uncompressed.empty()) {
    try {
      const auto diffIds = readJsonBlob(manifestJson.at("config").value("digest", "")).at("rootfs").value("diff_ids", json::array());
      for (std::size_t i = 0; i < inputs.size() && i < diffIds.size(); ++i) {
        auto it = uncompressed.find(diffIds[i].get<std::string>());
        if (it != uncompressed.end()) inputs[i] = {it->second, it->first};
      }
    } catch (const std::exception& e) {
      spdlog::warn("snapshot {}: its layers are read as stored: {}", digest, e.what());
    }
  }
  snapshotStraight(digest, stored, inputs, tmpImage, unpackProgress, checked);
  return record();
}

}  // namespace hostservice::daemon
