// The snapshot images: a manifest's layers written straight into a new ext4 image, or applied over
// a copy of a whole snapshot or through an overlay of one.

#include "ImageStore.hpp"
#include "LayerChunks.hpp"
#include "SnapshotImages.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/LoopDevice.hpp>
#include <hostservice/runtime/MountNamespace.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hostservice::daemon {
namespace fs = std::filesystem;

namespace {

// A snapshot whose inodes ran short: fewer than kSpareInodes left once written (`taken` in
// use), or none for an entry (`taken` 0).
class TooFewInodes : public HostError {
 public:
  explicit TooFewInodes(std::uint64_t taken = 0)
      : HostError(ErrorCode::internalError, "too few inodes left"), taken(taken) {}
  std::uint64_t taken;
};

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
  options.hostFloor = ext4::kHostFloorBytes;
  return options;
}

// A layer's tar, as the ext4 writer reads content.
class LayerContent : public ext4::ContentSource {
 public:
  LayerContent(layers::LayerChunks& chunks, const std::function<void(std::int64_t)>& consumed)
      : chunks_(chunks), consumed_(consumed) {}

  ssize_t read(void* buffer, std::size_t length) override {
    const auto n = chunks_.copy(buffer, length);
    if (consumed_) {
      const auto read = chunks_.fileBytes();
      if (read > reported_) consumed_(read - reported_);
      reported_ = std::max(reported_, read);
    }
    return n;
  }

 private:
  layers::LayerChunks& chunks_;
  const std::function<void(std::int64_t)>& consumed_;
  std::int64_t reported_ = 0;
};

// The entries of a layer and the blocks their content takes, from its headers alone; none for a
// compressed one unless `inflated` (it is then read whole).
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> tarSize(const fs::path& layer, bool inflated = false) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_filename(a.get(), layer.c_str(), 1 << 16) != ARCHIVE_OK) return std::nullopt;
  std::uintmax_t entries = 0, used = 0;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    if (!inflated && archive_filter_count(a.get()) > 1) return std::nullopt;
    ++entries;
    const auto size = archive_entry_size(e);
    used += ext4::kBlockSize + (size > 0 ? (static_cast<std::uintmax_t>(size) + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize : 0);
  }
  if (rc != ARCHIVE_EOF) return std::nullopt;
  return std::make_pair(entries, used);
}

// The entries a layer makes: counted from the headers of an uncompressed one; for a compressed
// one, as many as small files' headers could compress to, but no more than one a block.
std::uintmax_t entriesOf(const fs::path& layer, std::uintmax_t blocks) {
  if (auto known = tarSize(layer)) return known->first;
  std::error_code ec;
  return std::min<std::uintmax_t>(fs::file_size(layer, ec) / 32, blocks);
}

// Each layer over `root`, checked against its digest when there are digests.
void applyEach(const std::vector<fs::path>& layers, const std::vector<std::string>& digests, const fs::path& root) {
  for (std::size_t i = 0; i < layers.size(); ++i)
    layers::applyLayer(layers[i], root, {}, layers::Whiteouts::apply,
               i < digests.size() ? std::optional<std::string>(digests[i]) : std::nullopt);
}

}  // namespace

std::optional<ext4::SuperblockSummary> cleanSuperblock(const fs::path& image) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
  if (!sb || sb->errors || sb->needsRecovery) return std::nullopt;
  return sb;
}

bool wholeStack(const fs::path& image) {
  // Each image whole: clean, and every block of it in the file.
  auto whole = [](const fs::path& layer) {
    struct stat st {};
    if (::stat(layer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto sb = cleanSuperblock(layer);
    return sb && sb->blockCount * sb->blockSize <= static_cast<std::uint64_t>(st.st_size);
  };
  try {
    auto stack = ext4::layerStack(image);
    return std::all_of(stack.begin(), stack.end(), whole);
  } catch (const std::exception&) {
    return false;
  }
}

void applyLayersOnImage(const fs::path& image, const fs::path& mountPoint, const std::vector<fs::path>& layers,
                        const std::vector<std::string>& digests) {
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
      applyEach(layers, digests, mountPoint);
      struct statvfs st{};
      if (::statvfs(mountPoint.c_str(), &st) != 0) fail("cannot read the file system of " + image.string());
      if (st.f_ffree < kSpareInodes) throw TooFewInodes();
      if (::umount2(mountPoint.c_str(), 0) != 0) fail("cannot unmount " + image.string());
    } catch (...) {
      ::umount2(mountPoint.c_str(), MNT_DETACH);
      throw;
    }
  });
  // Its journal was closed by the unmount; anything else is no image to hand out.
  if (!cleanSuperblock(image)) throw HostError(ErrorCode::internalError, image.string() + " was not left clean by its unmount");
}

void makeLayerSnapshot(const fs::path& lower, const std::vector<fs::path>& below, const std::vector<fs::path>& layers,
                       const fs::path& image, const fs::path& mountPoint, const std::vector<std::string>& digests) {
  // Sparse and as large as copies up of everything below could make it while the layers go in
  // (unwritten blocks cost nothing on the host), then fitted to what it holds.
  std::uint64_t content = 0, added = 0;
  for (const auto& layer : below) content += ext4::heldOnHost(layer);
  for (const auto& layer : layers) added += fs::file_size(layer);
  const std::uint64_t bytes = content + 4 * added + (256ull << 20);
  // Inode tables of a few inodes for each group and one for each entry the layers make: all
  // there is of them on the host once fitted.
  std::uint64_t entries = 0;
  for (const auto& layer : layers) entries += entriesOf(layer, bytes / ext4::kBlockSize);
  ext4::makeLayerImage(image, lower, bytes, content / (64 << 10) + 8192 + entries);
  runtime::writeThroughOverlay(image, mountPoint, [&](const fs::path& root) { applyEach(layers, digests, root); });
  ext4::fitLayerImage(image, kLayerRoomBytes);
}

void writeLayersToImage(const std::vector<LayerInput>& layers, const fs::path& image,
                        const std::function<void(std::int64_t)>& consumed, const std::function<void(std::size_t)>& layerDone) {
  // Sized from the layers' headers; a compressed layer is guessed at four times its size.
  std::uintmax_t used = 0, entries = 0;
  bool guessed = false;
  std::error_code ec;
  for (const auto& layer : layers) {
    if (auto known = tarSize(layer.path)) {
      entries += known->first;
      used += known->second;
    } else {
      const auto guess = 4 * static_cast<std::uintmax_t>(fs::file_size(layer.path, ec));
      used += guess;
      entries += guess / 8192;
      guessed = true;
    }
  }
  // Content known whole that the host has no room for fails before anything is written.
  struct statvfs host{};
  if (!guessed && ::statvfs(image.parent_path().c_str(), &host) == 0 &&
      used + ext4::kHostFloorBytes > static_cast<std::uintmax_t>(host.f_bavail) * host.f_frsize)
    throw HostError(ErrorCode::internalError, "cannot write a snapshot of " + std::to_string(used) +
                                                  " bytes: " + std::strerror(ENOSPC));
  std::uint64_t inodes = 0;  // none: as many as the entries take
  auto write = [&] {
    auto options = snapshotOptions(image, used, entries);
    if (inodes > 0) options.inodes = inodes;
    ext4::Formatter formatter(image, options);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      layers::LayerChunks chunks(layers[i].path, layers[i].digest);
      LayerContent content(chunks, consumed);
      try {
        formatter.applyLayer(content, layers[i].path.string());
      } catch (const layers::RefusedLayer&) {
        throw;
      } catch (const std::exception& e) {
        const auto* host = dynamic_cast<const HostError*>(&e);
        if (host && host->code() == ErrorCode::invalidState && host->message().starts_with("cannot allocate an inode"))
          throw TooFewInodes();
        // The writer names no reason of the tar's own: a layer that breaks off is refused.
        if (auto defect = layers::tarDefect(layers[i].path)) throw layers::RefusedLayer(layers[i].path.string(), *defect);
        throw;
      }
      chunks.total();
      if (layerDone) layerDone(i);
    }
    formatter.close();
    auto sb = cleanSuperblock(image);
    if (!sb) throw HostError(ErrorCode::internalError, image.string() + " is no clean ext4 image");
    if (sb->freeInodes < kSpareInodes) throw TooFewInodes(sb->inodeCount - sb->freeInodes);
  };
  // Where the entries fell short (a compressed layer's guess, or directories a name deep below
  // them makes without naming them), written again with inodes for what the layers took.
  for (int attempt = 0;; ++attempt) {
    try {
      write();
      return;
    } catch (const TooFewInodes& e) {
      if (attempt == 2) throw;
      const auto asked = inodes > 0 ? inodes : ext4::inodesFor(used, entries);
      inodes = e.taken > 0 ? e.taken + e.taken / 8 + kSpareInodes : 2 * asked;
    }
  }
}

}  // namespace hostservice::daemon
