// Images backed on the host: allocated whole, fitted to their content.

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace hostservice::ext4 {
namespace {

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

class File {
 public:
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0)
      throw HostError(errno == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                      "cannot open " + path.string() + ": " + std::strerror(errno));
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct stat statOf(const File& file, const std::filesystem::path& path) {
  struct stat st{};
  if (::fstat(file.get(), &st) != 0)
    throw HostError(ErrorCode::internalError, "cannot stat " + path.string() + ": " + std::strerror(errno));
  return st;
}

bool sparse(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size); }

}  // namespace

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

FormatterOptions fittedImageOptions(std::uint64_t contentBytes) {
  FormatterOptions options;
  options.minimumSize = imageSizeFor(contentBytes);
  options.journal = true;
  options.journalBytes = 16ull << 20;
  return options;
}

namespace {
constexpr const char* kLimitAttribute = "user.hostservice.limit";
}

void setGrowthLimit(const std::filesystem::path& image, std::uint64_t bytes) {
  const auto text = std::to_string(bytes);
  if (::setxattr(image.c_str(), kLimitAttribute, text.data(), text.size(), 0) != 0)
    throw HostError(ErrorCode::internalError, "cannot set the size limit of " + image.string() + ": " + std::strerror(errno));
}

std::optional<std::uint64_t> growthLimitOf(int fd) {
  char text[32];
  auto n = ::fgetxattr(fd, kLimitAttribute, text, sizeof text);
  std::uint64_t limit = 0;
  if (n <= 0 || std::from_chars(text, text + n, limit).ec != std::errc() || limit == 0) return std::nullopt;
  return limit;
}

std::string growthReserveOption(std::uint64_t blocks) {
  constexpr std::uint64_t oneTiB = (1ull << 40) / kBlockSize;
  // A tiny file system has no room for that many descriptors; mke2fs's own reserve serves it.
  if (blocks < (32ull << 20) / kBlockSize) return {};
  return ",resize=" + std::to_string(std::min<std::uint64_t>(std::max(oneTiB, 2 * blocks), 0xFFFFFFFFull));
}

bool hasHoles(const std::filesystem::path& image) {
  struct stat st{};
  return ::stat(image.c_str(), &st) == 0 && sparse(st);
}

void allocateWhole(const std::filesystem::path& image) {
  File file(image, O_RDWR);
  const auto st = statOf(file, image);
  // Blocks shared with another file (a reflinked copy) would need new ones when written.
  if (::fallocate(file.get(), FALLOC_FL_UNSHARE_RANGE, 0, st.st_size) != 0 && errno != EOPNOTSUPP &&
      errno != EINVAL && errno != ENOSYS)
    throw HostError(ErrorCode::internalError,
                    "cannot allocate " + image.string() + " on the host: " + std::strerror(errno));
  if (!sparse(st)) return;
  if (::fallocate(file.get(), 0, 0, st.st_size) != 0)
    throw HostError(ErrorCode::internalError,
                    "cannot allocate " + image.string() + " on the host: " + std::strerror(errno));
}

void fitImage(const std::filesystem::path& image, std::uint64_t room) {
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
  const std::uint64_t step = 1ull << 20;
  const std::uint64_t used = (sb->blockCount - std::min(sb->freeBlocks, sb->blockCount)) * sb->blockSize;
  if (size > used + 2 * room) {
    // A large file system's journal and inode tables are more than its content needs: a
    // journal of a small image's size, and as small as resize2fs can make it plus the room.
    output.clear();
    if (sb->journalBytes > (64ull << 20) && runTool("tune2fs", {"-O", "^has_journal", image.string()}, output) == 0)
      runTool("tune2fs", {"-J", "size=16", image.string()}, output);
    runTool("tune2fs", {"-m", "0", image.string()}, output);
    output.clear();
    std::uint64_t minimum = 0;
    if (runTool("resize2fs", {"-P", image.string()}, output) == 0) {
      auto at = output.find("minimum size of the filesystem: ");
      if (at != std::string::npos) minimum = std::strtoull(output.c_str() + at + 32, nullptr, 10) * sb->blockSize;
    }
    const std::uint64_t target = (minimum + room + step - 1) / step * step;
    // Left as large as it is when it cannot be shrunk that far.
    output.clear();
    if (minimum > 0 && target < size &&
        runTool("resize2fs", {"-f", image.string(), std::to_string(target / sb->blockSize)}, output) == 0 &&
        ::truncate(image.c_str(), static_cast<off_t>(target)) != 0)
      throw HostError(ErrorCode::internalError, "cannot shrink " + image.string() + ": " + std::strerror(errno));
  }
  allocateWhole(image);
  growImage(image, room);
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
  return add;
}

}  // namespace hostservice::ext4
