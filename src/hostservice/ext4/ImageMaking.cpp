// Image files made, copied, fitted to their content and grown while mounted nowhere.

#include "HostFile.hpp"
#include "Image.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace hostservice::ext4 {

using detail::failErrno;
using detail::noCow;
using detail::File;
using detail::statOf;

namespace {

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The block group size of 4 KiB blocks.
constexpr std::uint64_t kGroupBytes = 128ull << 20;
// Inodes a new image takes for itself: the reserved ones, lost+found and a layer's directories.
constexpr std::uint64_t kOwnInodes = 32;

}  // namespace

void createImageFile(const std::filesystem::path& image, std::uint64_t bytes) {
  File file(image, O_WRONLY | O_CREAT | O_TRUNC);
  // Set while the file is empty: a file with data keeps its checksums, and with them copy on write.
  int flags = 0;
  if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_NOCOW_FL)) {
    flags |= FS_NOCOW_FL;
    ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags);
  }
  if (copiesOnWrite(file.get()) && !noCow(file.get()))
    throw HostError(ErrorCode::internalError,
                    "cannot make " + image.string() +
                        " a no-copy-on-write file on btrfs: its writes could fail once the host is full");
  if (::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) failErrno("cannot size " + image.string(), errno);
}

std::optional<SuperblockSummary> readSuperblock(int fd) {
  std::array<unsigned char, 1024> raw{};
  if (::pread(fd, raw.data(), raw.size(), 1024) != static_cast<ssize_t>(raw.size())) return std::nullopt;
  const unsigned char* sb = raw.data();
  if (little(sb + 0x38, 2) != 0xEF53) return std::nullopt;
  constexpr std::uint64_t kErrorFs = 2, kNeedsRecovery = 0x4, k64bit = 0x80;
  const auto incompat = little(sb + 0x60, 4);
  SuperblockSummary summary;
  summary.blockSize = static_cast<std::uint32_t>(1024u << little(sb + 0x18, 4));
  summary.blockCount = little(sb + 0x04, 4);
  summary.freeBlocks = little(sb + 0x0C, 4);
  summary.inodeCount = little(sb + 0x0, 4);
  summary.freeInodes = little(sb + 0x10, 4);
  if (incompat & k64bit) {
    summary.blockCount |= little(sb + 0x150, 4) << 32;
    summary.freeBlocks |= little(sb + 0x158, 4) << 32;
  }
  summary.errorCount = static_cast<std::uint32_t>(little(sb + 0x194, 4));
  summary.errors = (little(sb + 0x3A, 2) & kErrorFs) != 0 || summary.errorCount > 0;
  summary.needsRecovery = (incompat & kNeedsRecovery) != 0;
  constexpr std::uint64_t kHasJournal = 0x4;
  if ((little(sb + 0x5C, 4) & kHasJournal) && sb[0xFD] == 1)  // the superblock keeps a copy of the journal's map
    summary.journalBytes = little(sb + 0x10C + 60, 4) << 32 | little(sb + 0x10C + 64, 4);
  return summary;
}

std::uint64_t imageSizeFor(std::uint64_t contentBytes) {
  const std::uint64_t size = contentBytes + contentBytes / 16 + (32ull << 20) + kImageRoomBytes;
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

FormatterOptions fittedImageOptions(std::uint64_t contentBytes, const std::filesystem::path& image,
                                    std::uint64_t limit, bool resizes, std::uint64_t span) {
  FormatterOptions options;
  options.minimumSize = spanFor(image, contentBytes, limit);
  // Fewer groups at first, the rest added as it grows: their bitmaps and inode tables are
  // allocated on the host whatever the image holds.
  const auto first = std::max(span / kGroupBytes * kGroupBytes, imageSizeFor(contentBytes));
  if (resizes && first < options.minimumSize) {
    options.growsTo = options.minimumSize;
    options.minimumSize = (first + kBlockSize - 1) / kBlockSize * kBlockSize;
  }
  options.journal = true;
  // A small file system gets mke2fs's own journal and inode count.
  const bool small = options.minimumSize < (1ull << 30);
  options.journalBytes = small ? 0 : journalFor(contentBytes);
  // No more than one for each 16 KiB of the file system, where that is fewer.
  const auto ceiling = std::max(options.minimumSize / 16384, contentBytes / 8192);
  options.inodes = small ? 0 : std::min(inodesFor(contentBytes), ceiling);
  options.room = kImageRoomBytes;
  return options;
}

std::uint64_t journalFor(std::uint64_t contentBytes) {
  const auto bytes = std::clamp<std::uint64_t>(contentBytes / 64, kSmallestJournalBytes, 16ull << 20);
  return bytes >> 20 << 20;
}

std::uint64_t spanFor(const std::filesystem::path& image, std::uint64_t contentBytes, std::uint64_t limit) {
  if (limit > 0) return (limit + kBlockSize - 1) / kBlockSize * kBlockSize;
  struct statvfs host{};
  auto directory = image.has_parent_path() ? image.parent_path() : std::filesystem::path(".");
  auto span = ::statvfs(directory.c_str(), &host) == 0 ? static_cast<std::uint64_t>(host.f_blocks) * host.f_frsize
                                                       : kLargestSpanBytes;
  span = std::min(span, kLargestSpanBytes) / kGroupBytes * kGroupBytes;
  return std::max(span, imageSizeFor(contentBytes)) / kBlockSize * kBlockSize;
}

std::uint64_t inodesFor(std::uint64_t contentBytes, std::uint64_t entries) {
  // The inode tables of a file system this large are allocated on the host whatever it holds:
  // as many as its content needs, with room for a good many more files.
  const auto forContent = entries > 0 ? entries + entries / 2 : contentBytes / 8192;
  // And the file system's own: its reserved inodes and first directories.
  return forContent + 131072 + kOwnInodes;
}

std::string growthReserveOption(std::uint64_t blocks) {
  constexpr std::uint64_t oneTiB = (1ull << 40) / kBlockSize;
  // A tiny file system has no room for that many descriptors; mke2fs's own reserve serves it.
  if (blocks < (32ull << 20) / kBlockSize) return {};
  return ",resize=" + std::to_string(std::min<std::uint64_t>(std::max(oneTiB, 2 * blocks), 0xFFFFFFFFull));
}

namespace {

// Shrinks the file system of `image` (mounted nowhere, `size` bytes) to as little as resize2fs
// can make it plus `room`, and its file with it; left as it is when it cannot be shrunk so.
void shrinkFileSystem(const std::filesystem::path& image, std::uint32_t blockSize, std::uint64_t size,
                      std::uint64_t room) {
  const std::uint64_t step = 1ull << 20;
  std::string output;
  std::uint64_t minimum = 0;
  if (runTool("resize2fs", {"-P", image.string()}, output) == 0) {
    auto at = output.find("minimum size of the filesystem: ");
    if (at != std::string::npos) minimum = std::strtoull(output.c_str() + at + 32, nullptr, 10) * blockSize;
  }
  const std::uint64_t target = (minimum + room + step - 1) / step * step;
  output.clear();
  if (minimum > 0 && target < size &&
      runTool("resize2fs", {"-f", image.string(), std::to_string(target / blockSize)}, output) == 0 &&
      ::truncate(image.c_str(), static_cast<off_t>(target)) != 0)
    throw HostError(ErrorCode::internalError, "cannot shrink " + image.string() + ": " + std::strerror(errno));
}

}  // namespace

bool replayJournal(const std::filesystem::path& image) {
  std::optional<SuperblockSummary> sb;
  {
    File file(image, O_RDONLY);
    sb = readSuperblock(file.get());
  }
  if (!sb || !sb->needsRecovery) return false;
  std::string output;
  // 0: replayed; 1: replayed and something fixed. e2fsck refuses an image that is mounted.
  int status = runTool("e2fsck", {"-E", "journal_only", "-p", image.string()}, output);
  if (status < 0 || status > 1)
    throw HostError(ErrorCode::internalError, "cannot replay the journal of " + image.string() + ": " + output);
  return true;
}

void fitImage(const std::filesystem::path& image, std::uint64_t room) {
  if (balloonOf(image)) {
    allocateWhole(image);
    return;
  }
  std::optional<SuperblockSummary> sb;
  std::uint64_t size = 0;
  {
    File file(image, O_RDONLY);
    sb = readSuperblock(file.get());
    size = static_cast<std::uint64_t>(statOf(file, image).st_size);
  }
  if (!sb) throw HostError(ErrorCode::invalidArgument, image.string() + " is no ext4 image");
  std::string output;
  if (sb->errors || sb->needsRecovery) {
    int status = runTool("e2fsck", {"-f", "-y", image.string()}, output);
    if (status < 0 || status > 2)
      throw HostError(ErrorCode::internalError,
                      "the file system of " + image.string() + " has errors that e2fsck could not repair: " + output);
    File file(image, O_RDONLY);
    sb = readSuperblock(file.get());
    if (!sb) throw HostError(ErrorCode::internalError, image.string() + " is no ext4 image after its check");
  }
  const std::uint64_t used = (sb->blockCount - std::min(sb->freeBlocks, sb->blockCount)) * sb->blockSize;
  if (size > used + 2 * room) {
    // A large file system's journal and inode tables are more than its content needs: a
    // journal of a small image's size, and as small as resize2fs can make it plus the room.
    output.clear();
    if (sb->journalBytes > (64ull << 20) && runTool("tune2fs", {"-O", "^has_journal", image.string()}, output) == 0)
      runTool("tune2fs", {"-J", "size=16", image.string()}, output);
    runTool("tune2fs", {"-m", "0", image.string()}, output);
    shrinkFileSystem(image, sb->blockSize, size, room);
  }
  allocateWhole(image);
  growImage(image, room);
}

void fitLayerImage(const std::filesystem::path& image, std::uint64_t room) {
  std::optional<SuperblockSummary> sb;
  std::uint64_t size = 0;
  {
    File file(image, O_RDONLY);
    sb = readSuperblock(file.get());
    size = static_cast<std::uint64_t>(statOf(file, image).st_size);
  }
  if (!sb || sb->errors || sb->needsRecovery) throw HostError(ErrorCode::internalError, image.string() + " is no clean image");
  shrinkFileSystem(image, sb->blockSize, size, room);
}

namespace {

// Copies `length` bytes at `offset`, in kernel where possible, into new blocks of `out`:
// copy_file_range and FICLONE would share them with `in` where the host can (XFS, btrfs).
void copyRange(int in, int out, off_t offset, off_t length) {
  off_t at = offset;
  const off_t end = offset + length;
  if (::lseek(out, at, SEEK_SET) != at) failErrno("cannot seek in an image copy", errno);
  while (at < end) {
    ssize_t n = ::sendfile(out, in, &at, static_cast<std::size_t>(std::min<off_t>(end - at, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    if (n < 0 && errno != EINVAL && errno != ENOSYS) failErrno("copy of an image failed", errno);
    // Plain copy for what is left.
    std::vector<char> buffer(1 << 20);
    while (at < end) {
      ssize_t r = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<off_t>(end - at, 1 << 20)), at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) failErrno("read of an image failed", r < 0 ? errno : EIO);
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(r - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failErrno("write of an image failed", errno);
        done += w;
      }
      at += r;
    }
  }
}

// The host service's attributes of an image (its balloon, its limit) go with its copies.
void copyImageAttributes(int from, int to) {
  std::vector<char> names(4096);
  auto length = ::flistxattr(from, names.data(), names.size());
  if (length <= 0) return;
  for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.hostservice.")) continue;
    char value[256];
    auto n = ::fgetxattr(from, name.c_str(), value, sizeof value);
    if (n >= 0 && ::fsetxattr(to, name.c_str(), value, static_cast<std::size_t>(n), 0) != 0)
      failErrno("cannot copy the attribute " + name + " of an image", errno);
  }
}

}  // namespace

void copyImage(const std::filesystem::path& from, const std::filesystem::path& to) {
  File in(from, O_RDONLY);
  const auto st = statOf(in, from);
  auto temporary = to;
  temporary += ".partial";
  try {
    {
      // Its own blocks, never shared with `from`: a shared block needs a new one when written.
      createImageFile(temporary, static_cast<std::uint64_t>(st.st_size));
      File out(temporary, O_WRONLY);
      off_t offset = 0;
      while (offset < st.st_size) {
        off_t data = ::lseek(in.get(), offset, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        copyRange(in.get(), out.get(), data, hole - data);
        offset = hole;
      }
      copyImageAttributes(in.get(), out.get());
      if (::fsync(out.get()) != 0) failErrno("cannot sync " + temporary.string(), errno);
    }
    std::filesystem::rename(temporary, to);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

namespace detail {

void copyTemplate(const std::filesystem::path& image, const std::filesystem::path& templates, const std::string& kind,
                  const std::string& size, const std::function<void(const std::filesystem::path&)>& make) {
  const auto prefix = kind + "-";
  const auto version = prefix + std::to_string(kFormatterVersion) + "-";
  const auto made = templates / (version + size + ".img");
  if (!std::filesystem::exists(made)) {
    std::filesystem::create_directories(templates);
    // A file of this call's own: two first uses at once each make a whole one, and the later
    // rename replaces the earlier with its equal. On disk before it is named.
    std::random_device random;
    auto partial = made;
    partial += ".new-" + std::to_string(random()) + std::to_string(random());
    try {
      make(partial);
      hostservice::detail::installFile(partial, made);  // synced, named, its folder synced
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw;
    }
    // What other versions of the formatter made of this kind is never copied again.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(templates, ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(prefix) && !name.starts_with(version)) std::filesystem::remove(entry.path(), ec);
    }
  }
  copyImage(made, image);
  // A file system of its own: a new identifier.
  File file(image, O_RDWR);
  std::array<unsigned char, 16> uuid{};
  std::random_device random;
  for (auto& byte : uuid) byte = static_cast<unsigned char>(random());
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  constexpr off_t kAt = SUPERBLOCK_OFFSET + offsetof(ext2_super_block, s_uuid);
  if (::pwrite(file.get(), uuid.data(), uuid.size(), kAt) != static_cast<ssize_t>(uuid.size()))
    failErrno("cannot write the identifier of " + image.string(), errno);
}

}  // namespace detail

void makeEmptyImage(const std::filesystem::path& image, std::uint64_t limit, const std::filesystem::path& templates) {
  // One template for each size, as this version makes them.
  auto options = fittedImageOptions(0, image, limit);
  detail::copyTemplate(image, templates, "empty", std::to_string(options.minimumSize), [&](const std::filesystem::path& partial) {
    Formatter formatter(partial, options);
    formatter.close();
  });
  allocateWhole(image);
}

FormatterOptions replacementImageOptions(std::uint64_t contentBytes, const std::filesystem::path& image,
                                         const std::filesystem::path& replaced) {
  File old(replaced, O_RDONLY);
  return fittedImageOptions(contentBytes, image, growthLimitOf(old.get()).value_or(0));
}

void fitReplacement(const std::filesystem::path& image, const std::filesystem::path& replaced) {
  std::optional<std::uint64_t> limit;
  {
    File old(replaced, O_RDONLY);
    limit = growthLimitOf(old.get());
  }
  if (limit) setGrowthLimit(image, *limit);
  fitImage(image);
}

std::uint64_t growImage(const std::filesystem::path& image, std::uint64_t room) {
  File file(image, O_RDWR);
  auto sb = readSuperblock(file.get());
  if (!sb) throw HostError(ErrorCode::invalidArgument, image.string() + " is no ext4 image");
  // Its journal is replayed (or its errors repaired) first: that happens when it is mounted.
  if (sb->errors || sb->needsRecovery) return 0;
  const std::uint64_t step = 1ull << 20;
  const std::uint64_t fsBytes = sb->blockCount * sb->blockSize;
  // ext4 holds back 2% (16 MiB at most) of its free space for its own metadata.
  const std::uint64_t held = std::min<std::uint64_t>(fsBytes / 50, 16ull << 20);
  const std::uint64_t total = sb->freeBlocks * sb->blockSize;
  const std::uint64_t free = total > held ? total - held : 0;
  // Most of its room still free: left as it is. A new group's own metadata takes part of each
  // step, so growing to exactly `room` would grow it again at every mount.
  if (free >= room - room / 4) return 0;
  struct statvfs host{};
  if (::fstatvfs(file.get(), &host) != 0) return 0;
  const std::uint64_t available = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  auto add = std::min(room - free, available > kHostFloorBytes ? available - kHostFloorBytes : 0);
  if (auto limit = growthLimitOf(file.get())) add = std::min(add, *limit > fsBytes ? *limit - fsBytes : 0);
  add = add / step * step;
  const auto size = static_cast<std::uint64_t>(statOf(file, image).st_size);
  // What the file has beyond its file system already (a step allocated before) comes first.
  const auto spare = size > fsBytes ? size - fsBytes : 0;
  add = std::max(add, spare);
  if (add == 0) return 0;
  if (add > spare && ::fallocate(file.get(), 0, static_cast<off_t>(fsBytes), static_cast<off_t>(add)) != 0) {
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
      // what could not be given back stays allocated, for the next step
    }
    return 0;
  }
  std::string output;
  const auto blocks = (fsBytes + add) / sb->blockSize;
  if (runTool("resize2fs", {"-f", image.string(), std::to_string(blocks)}, output) != 0)
    throw HostError(ErrorCode::internalError, "cannot grow " + image.string() + ": " + output);
  // resize2fs zeroes the new groups' tables by punching them out where the host cannot zero a
  // range in place (tmpfs): allocated again.
  allocateWhole(image);
  return add;
}

}  // namespace hostservice::ext4
