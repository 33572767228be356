// Snapshots: the ext4 image of a manifest's layers, made from a base image's snapshot where
// there is one, else from all layers written straight into a new image, or (when that cannot be
// had) over a staging tree.

#include "ImageStore.hpp"

#include "Files.hpp"
#include "ImageStoreDetail.hpp"
#include "LayerApplier.hpp"
#include "LayerEntries.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ChunkPipe.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/runtime/LoopDevice.hpp>
#include <hostservice/runtime/MountNamespace.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::removeAll;

namespace {

// Whether `image` holds a whole file system: a superblock without errors or a journal to
// replay, and every block of it in the file.
bool wholeImage(const fs::path& image) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto sb = ext4::readSuperblock(fd.get());
  return sb && !sb->errors && !sb->needsRecovery &&
         sb->blockCount * sb->blockSize <= static_cast<std::uint64_t>(st.st_size);
}

// Whether `image` and every image below it are whole.
bool wholeStack(const fs::path& image) {
  try {
    auto stack = ext4::layerStack(image);
    return std::all_of(stack.begin(), stack.end(), wholeImage);
  } catch (const std::exception&) {
    return false;
  }
}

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

// A snapshot's file system for `used` bytes of content in `entries` entries: as large as a
// container's copy of it may grow, its content and a little room, the rest in its balloon (the
// copy grows while it runs: ext4::inflateBalloon).
ext4::FormatterOptions snapshotOptions(const fs::path& image, std::uintmax_t used, std::uintmax_t entries) {
  ext4::FormatterOptions options;
  options.minimumSize = ext4::spanFor(image, used);
  options.journal = true;
  options.journalBytes = 16ull << 20;
  options.inodes = ext4::inodesFor(used, entries);
  options.room = ext4::kImageRoomBytes;
  return options;
}

// The uncompressed bytes of a layer file, read and decompressed on a thread of their own while
// the caller writes what came before; with a digest, the file is checked against it once read.
class LayerBytes : public ext4::ContentSource {
 public:
  LayerBytes(const fs::path& path, std::optional<std::string> digest, const std::function<void(std::int64_t)>& consumed)
      : path_(path), digest_(std::move(digest)), consumed_(consumed) {
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) throw HostError(ErrorCode::internalError, "cannot open layer " + path.string() + ": " + std::strerror(errno));
    pipe_.start([this] { produce(); });
  }

  ~LayerBytes() override { pipe_.stop(); }

  ssize_t read(void* buffer, std::size_t length) override {
    while (at_ == current_.bytes.size()) {
      auto next = pipe_.pop();
      if (!next) return pipe_.failure() ? -1 : 0;
      current_ = std::move(*next);
      at_ = 0;
      if (consumed_ && current_.read > reported_) consumed_(current_.read - reported_);
      reported_ = std::max(reported_, current_.read);
    }
    const auto n = std::min(length, current_.bytes.size() - at_);
    std::memcpy(buffer, current_.bytes.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  // Once the layer was read to its end: what failed in reading it, or a digest it does not have.
  void finish() {
    while (pipe_.pop()) {
    }
    if (auto failure = pipe_.failure()) std::rethrow_exception(failure);
    if (digest_ && made_ != *digest_)
      throw HostError(ErrorCode::internalError, path_.string() + " does not hold the layer " + *digest_);
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kChunksAhead = 16;

  struct Chunk {
    std::vector<char> bytes;
    std::int64_t read = 0;  // bytes of the file read up to here
  };

  struct Reading {
    LayerBytes* self;
    std::vector<char> buffer = std::vector<char>(kChunk);
    std::optional<oci::Sha256> hash;
    std::int64_t read = 0;
  };

  static la_ssize_t fromFile(archive* a, void* data, const void** block) {
    auto* r = static_cast<Reading*>(data);
    ssize_t n;
    do n = ::read(r->self->fd_.get(), r->buffer.data(), r->buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    if (r->hash) r->hash->update(r->buffer.data(), static_cast<std::size_t>(n));
    r->read += n;
    *block = r->buffer.data();
    return n;
  }

  void produce() {
    Reading r{this};
    if (digest_) r.hash.emplace();
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_raw(a.get());
    archive_read_support_format_empty(a.get());
    auto failed = [&](const char* what) {
      const char* text = archive_error_string(a.get());
      throw HostError(ErrorCode::internalError, std::string(what) + " " + path_.string() + ": " +
                                                    (text ? text : "unknown error"));
    };
    if (archive_read_open(a.get(), &r, nullptr, fromFile, nullptr) != ARCHIVE_OK) failed("cannot open layer");
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc != ARCHIVE_EOF && rc < ARCHIVE_WARN) failed("cannot read layer");
    while (rc != ARCHIVE_EOF) {
      Chunk chunk;
      chunk.bytes.resize(kChunk);
      la_ssize_t n = archive_read_data(a.get(), chunk.bytes.data(), chunk.bytes.size());
      if (n < 0) failed("cannot read layer");
      if (n == 0) break;
      chunk.bytes.resize(static_cast<std::size_t>(n));
      chunk.read = r.read;
      if (!pipe_.push(std::move(chunk))) return;
    }
    if (r.hash) {
      // What the reader left past the end of the archive counts too.
      const void* rest = nullptr;
      while (fromFile(a.get(), &r, &rest) > 0) {
      }
      made_ = r.hash->finishDigest();  // read by finish() once the producer has ended
    }
  }

  fs::path path_;
  std::optional<std::string> digest_;
  const std::function<void(std::int64_t)>& consumed_;
  UniqueFd fd_;
  // The reader's side.
  Chunk current_;
  std::size_t at_ = 0;
  std::int64_t reported_ = 0;
  std::string made_;
  hostservice::detail::ChunkPipe<Chunk> pipe_{kChunksAhead};
};

// The entries of an uncompressed layer and the blocks their content takes, from its headers
// alone; none for a compressed one, which would have to be read whole.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> plainTarSize(const fs::path& layer) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_filename(a.get(), layer.c_str(), 1 << 16) != ARCHIVE_OK) return std::nullopt;
  std::uintmax_t entries = 0, used = 0;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    if (archive_filter_count(a.get()) > 1) return std::nullopt;
    ++entries;
    const auto size = archive_entry_size(e);
    used += ext4::kBlockSize + (size > 0 ? (static_cast<std::uintmax_t>(size) + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize : 0);
  }
  if (rc != ARCHIVE_EOF) return std::nullopt;
  return std::make_pair(entries, used);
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
      for (const auto& layer : layers) layers::applyLayer(layer, mountPoint);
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
    for (const auto& layer : layers) layers::applyLayer(layer, root);
  });
  ext4::fitLayerImage(image, kLayerRoomBytes);
}

void writeLayersToImage(const std::vector<LayerInput>& layers, const fs::path& image,
                        const std::function<void(std::int64_t)>& consumed, const std::function<void(std::size_t)>& layerDone) {
  // Sized from the layers' headers; a compressed layer is guessed at four times its size, and
  // an image the guess fell short of is no snapshot (too few inodes left, or a layer it could
  // not take).
  std::uintmax_t used = 0, entries = 0;
  std::error_code ec;
  for (const auto& layer : layers) {
    if (auto known = plainTarSize(layer.path)) {
      entries += known->first;
      used += known->second;
    } else {
      const auto guess = 4 * static_cast<std::uintmax_t>(fs::file_size(layer.path, ec));
      used += guess;
      entries += guess / 8192;
    }
  }
  auto options = snapshotOptions(image, used, entries);
  ext4::Formatter formatter(image, options);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    LayerBytes bytes(layers[i].path, layers[i].digest, consumed);
    formatter.applyLayer(bytes, layers[i].path.string());
    bytes.finish();
    if (layerDone) layerDone(i);
  }
  formatter.close();
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
  if (!sb) throw HostError(ErrorCode::internalError, image.string() + " is no ext4 image");
  if (sb->freeInodes < kSpareInodes) throw HostError(ErrorCode::internalError, "too few inodes left");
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
  auto options = snapshotOptions(image, used, entries);
  std::uintmax_t size = options.minimumSize;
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
  // The image synced before it is named, the record last, and both names synced.
  auto record = [&] {
    detail::FolderSyncs folders;
    detail::installFile(tmpImage, imagePath, &folders);
    return writeSnapshotRecord(root_, dir, folders);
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

  // Straight into a new image; the layers' uncompressed content where the caller has it and it
  // is what the configuration names.
  {
    std::vector<LayerInput> inputs;
    for (const auto& path : layerPaths) inputs.push_back({path, std::nullopt});
    if (!uncompressed.empty()) {
      try {
        const auto diffIds = readJsonBlob(manifestJson.at("config").value("digest", ""))
                                 .at("rootfs").value("diff_ids", json::array());
        for (std::size_t i = 0; i < inputs.size() && i < diffIds.size(); ++i) {
          auto it = uncompressed.find(diffIds[i].get<std::string>());
          if (it != uncompressed.end()) inputs[i] = {it->second, it->first};
        }
      } catch (const std::exception& e) {
        spdlog::warn("snapshot {}: its layers are read as stored: {}", digest, e.what());
      }
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      writeLayersToImage(inputs, tmpImage, consumed, [&](std::size_t i) { layerDone(i, false); });
      spdlog::info("snapshot {}: {} layers written in {:.0f} ms", digest, inputs.size(),
                   hostservice::detail::msSince(started));
      return record();
    } catch (const layers::RefusedLayer&) {
      removeAll(tmpImage);  // a staging tree takes it no more than the image
      throw;
    } catch (const std::exception& e) {
      spdlog::warn("snapshot {} is made over a staging tree: {}", digest, e.what());
      removeAll(tmpImage);
      unreported = 0;
    }
  }

  TempDir staging(root_ / "tmp");
  auto tree = staging.path() / "rootfs";
  fs::create_directories(tree);
  for (std::size_t i = 0; i < layerPaths.size(); ++i) {
    layers::applyLayer(layerPaths[i], tree, consumed);
    layerDone(i, false);
  }
  makeExt4(tree, tmpImage);
  return record();
}

}  // namespace hostservice::daemon
