// Snapshots: the ext4 image of a manifest's layers, made from a base image's snapshot where
// there is one, else from all layers over a staging tree.

#include "ImageStore.hpp"

#include "Files.hpp"
#include "ImageStoreDetail.hpp"
#include "LayerApplier.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/runtime/LoopDevice.hpp>
#include <hostservice/runtime/MountNamespace.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::removeAll;

namespace {

void syncFile(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    throw HostError(ErrorCode::internalError, "cannot sync " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

void applyLayersOnImage(const fs::path& image, const fs::path& mountPoint, const std::vector<fs::path>& layers) {
  fs::create_directories(mountPoint);
  // The mount is made in a mount namespace of its own, and ends with it.
  runtime::inPrivateMountNamespace([&] {
    auto fail = [](const std::string& what) { throw HostError(ErrorCode::internalError, what + ": " + std::strerror(errno)); };
    UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) fail("cannot open " + image.string());
    std::string devicePath;
    UniqueFd device = runtime::attachLoop(backing.get(), devicePath);
    if (::mount(devicePath.c_str(), mountPoint.c_str(), "ext4", MS_NOATIME, nullptr) != 0)
      fail("cannot mount " + image.string());
    device = UniqueFd();
    try {
      for (const auto& layer : layers) applyLayer(layer, mountPoint);
      struct statvfs st{};
      if (::statvfs(mountPoint.c_str(), &st) != 0) fail("cannot read the file system of " + image.string());
      if (st.f_ffree < kSpareInodes) throw HostError(ErrorCode::internalError, "too few inodes left");
      if (::umount2(mountPoint.c_str(), 0) != 0) fail("cannot unmount " + image.string());
    } catch (...) {
      ::umount2(mountPoint.c_str(), MNT_DETACH);
      throw;
    }
  });
  // Its journal was closed by the unmount; anything else is no image to hand out.
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
  if (!sb || sb->errors || sb->needsRecovery)
    throw HostError(ErrorCode::internalError, image.string() + " was not left clean by its unmount");
}

void makeLayerSnapshot(const fs::path& lower, const std::vector<fs::path>& below, const std::vector<fs::path>& layers,
                       const fs::path& image, const fs::path& mountPoint) {
  // Sparse and as large as copies up of everything below could make it while the layers go in
  // (unwritten blocks cost nothing on the host), then fitted to what it holds.
  std::uint64_t content = 0, added = 0;
  for (const auto& layer : below) content += ext4::heldOnHost(layer);
  for (const auto& layer : layers) added += fs::file_size(layer);
  const std::uint64_t bytes = content + 4 * added + (256ull << 20);
  // Inode tables of a few inodes for each group: all there is of them on the host once fitted.
  ext4::makeLayerImage(image, lower, bytes, content / (64 << 10) + 8192);
  runtime::writeThroughOverlay(image, mountPoint, [&](const fs::path& root) {
    for (const auto& layer : layers) applyLayer(layer, root);
  });
  ext4::fitLayerImage(image, kLayerRoomBytes);
}

void makeExt4(const fs::path& tree, const fs::path& image) {
  constexpr std::uintmax_t block = ext4::kBlockSize;
  std::uintmax_t used = 0, entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) used += (it->file_size(ec) + block - 1) / block * block;
    used += block;
    ++entries;
  }
  // As large as a container's copy of it may grow, its content and a little room, the rest in
  // its balloon: the copy grows while it runs (ext4::inflateBalloon).
  std::uintmax_t size = ext4::spanFor(image, used);
  ext4::FormatterOptions options;
  options.journal = true;
  options.journalBytes = 16ull << 20;
  options.inodes = ext4::inodesFor(used, entries);
  options.room = ext4::kImageRoomBytes;
  for (int attempt = 0;; ++attempt) {
    size = (size + block - 1) / block * block;
    ext4::createImageFile(image, size);
    try {
      ext4::makeFileSystem(image, options, size / block, tree);
      break;
    } catch (const HostError&) {
      if (attempt == 3) throw;
      size *= 2;  // the estimate fell short
    }
  }
  ext4::inflateBalloon(image, options.room);
}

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

SnapshotInfo ImageStore::unpack(const ImageRecord& image, const Platform& platform, const ProgressHandler& progress) {
  auto digest = manifestDigest(image, platform);
  auto held = holdHex(oci::digestHex(digest));
  std::lock_guard lock(unpackMutex_);
  return unpackManifest(digest, platform, progress);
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

SnapshotInfo ImageStore::unpackManifest(const std::string& digest, const Platform& platform,
                                        const ProgressHandler& progress) {
  auto dir = root_ / "snapshots" / oci::digestHex(digest);
  auto infoPath = dir / "snapshot-info";
  if (auto made = finishedSnapshot(dir)) return *made;
  removeAll(dir);  // what an earlier unpack or removal left half done is made again
  auto manifestJson = readJsonBlob(digest);
  auto layers = manifestJson.value("layers", json::array());
  std::vector<std::string> digests;
  std::vector<fs::path> layerPaths;
  std::vector<std::int64_t> layerBytes;
  std::int64_t totalBytes = 0;
  std::error_code ec;
  for (const auto& layer : layers) {
    digests.push_back(layer.value("digest", ""));
    layerPaths.push_back(blobPath(digests.back()));
    layerBytes.push_back(static_cast<std::int64_t>(fs::file_size(layerPaths.back(), ec)));
    totalBytes += layerBytes.back();
  }
  if (progress)
    progress({ProgressEvent{"add-total-items", static_cast<std::int64_t>(layerPaths.size())},
              ProgressEvent{"add-total-size", totalBytes}});
  // Byte events at most every 4 MiB of a layer, so a large layer sends a bounded stream.
  constexpr std::int64_t kReportEvery = 4 << 20;
  std::int64_t unreported = 0;
  std::function<void(std::int64_t)> consumed;
  if (progress)
    consumed = [&](std::int64_t bytes) {
      unreported += bytes;
      if (unreported < kReportEvery) return;
      progress({ProgressEvent{"add-size", unreported}});
      unreported = 0;
    };
  auto layerDone = [&](std::size_t i, bool whole) {
    if (!progress) return;
    std::vector<ProgressEvent> done;
    if (whole) unreported = layerBytes[i];
    if (unreported > 0) done.push_back(ProgressEvent{"add-size", unreported});
    done.push_back(ProgressEvent{"add-items", 1});
    progress(done);
    unreported = 0;
  };
  fs::create_directories(dir);
  auto imagePath = dir / "snapshot";
  auto tmpImage = dir / "snapshot.tmp";
  auto record = [&] {
    fs::rename(tmpImage, imagePath);
    SnapshotInfo info;
    info.source = storedDataPath(root_, imagePath);
    writeFileAtomic(infoPath, json(info).dump(2));
    info.source = imagePath.string();
    return info;
  };

  // Standing on the snapshot of the layers ours begin with, when there is one, with the rest of
  // ours in an image of their own.
  std::optional<Base> base;
  try {
    base = baseFor(digest, digests, platform);
  } catch (const std::exception& e) {
    spdlog::warn("cannot look for a snapshot to start {} from: {}", digest, e.what());
  }
  if (base) {
    auto hold = holdHex(oci::digestHex(base->digest));
    std::optional<SnapshotInfo> from;
    try {
      from = base->unpacked ? finishedSnapshot(root_ / "snapshots" / oci::digestHex(base->digest))
                            : unpackManifest(base->digest, platform, {});
    } catch (const std::exception& e) {
      spdlog::warn("cannot unpack {} to start {} from: {}", base->digest, digest, e.what());
    }
    if (from) {
      std::vector<fs::path> rest(layerPaths.begin() + static_cast<std::ptrdiff_t>(base->layers), layerPaths.end());
      const auto started = std::chrono::steady_clock::now();
      try {
        if (ext4::errorsMarked(from->source)) throw HostError(ErrorCode::internalError, "its snapshot is marked with errors");
        const auto below = ext4::layerStack(from->source);
        if (below.size() < ext4::kMostSnapshotLayers && runtime::rootOverlaySupported(root_ / "containers")) {
          makeLayerSnapshot(from->source, below, rest, tmpImage, dir / "mount");
        } else {
          // A whole copy where containers' roots cannot stand on it, or the stack is as deep as
          // it may be: from a whole snapshot only.
          if (below.size() > 1) throw HostError(ErrorCode::internalError, "its snapshot is no whole one");
          ext4::copyImage(from->source, tmpImage);
          {
            UniqueFd fd(::open(tmpImage.c_str(), O_RDONLY | O_CLOEXEC));
            auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
            if (!sb || sb->errors || sb->needsRecovery)
              throw HostError(ErrorCode::internalError, "its snapshot's file system is not clean");
          }
          if (!ext4::releaseBalloon(tmpImage)) throw HostError(ErrorCode::internalError, "its snapshot has no balloon");
          applyLayersOnImage(tmpImage, dir / "mount", rest);
          ext4::inflateBalloon(tmpImage, ext4::kImageRoomBytes);
        }
        syncFile(tmpImage);
        removeAll(dir / "mount");
        // Progress once it is made: a fall-back to the whole unpack reports its own.
        for (std::size_t i = 0; i < layerPaths.size(); ++i) layerDone(i, true);
        spdlog::info("snapshot {}: {} more layers over the snapshot of {}, in {:.0f} ms", digest, rest.size(), base->digest,
                     hostservice::detail::msSince(started));
        return record();
      } catch (const std::exception& e) {
        spdlog::warn("snapshot {} is made from all its layers: it cannot start from {}: {}", digest, base->digest,
                     e.what());
        removeAll(dir);
        fs::create_directories(dir);
      }
    }
  }

  TempDir staging(root_ / "tmp");
  auto tree = staging.path() / "rootfs";
  fs::create_directories(tree);
  for (std::size_t i = 0; i < layerPaths.size(); ++i) {
    applyLayer(layerPaths[i], tree, consumed);
    layerDone(i, false);
  }
  makeExt4(tree, tmpImage);
  return record();
}

}  // namespace hostservice::daemon
