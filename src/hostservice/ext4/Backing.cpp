// Images backed on the host: allocated whole but for their balloon, fitted to their content.

#include "Image.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <utility>

namespace hostservice::ext4 {
namespace {

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

class File {
 public:
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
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

[[noreturn]] void failErrno(const std::string& message, int error) {
  throw HostError(error == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                  message + ": " + std::strerror(error));
}

std::uint32_t hostType(int fd) {
  struct statfs host{};
  return ::fstatfs(fd, &host) == 0 ? static_cast<std::uint32_t>(host.f_type) : 0;
}

bool noCow(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL);
}

// The runs of the file that share their blocks with another file (a reflinked copy), in order;
// none where the host cannot tell (tmpfs has no FIEMAP, and shares nothing).
std::vector<std::pair<std::uint64_t, std::uint64_t>> sharedRuns(int fd) {
  if (const auto type = hostType(fd); type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC) return {};  // they never share
  constexpr unsigned kExtents = 256;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t at = 0;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = at;
    map->fm_length = FIEMAP_MAX_OFFSET - at;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return runs;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const auto& extent = map->fm_extents[i];
      if (extent.fe_flags & FIEMAP_EXTENT_SHARED) {
        if (!runs.empty() && runs.back().first + runs.back().second == extent.fe_logical)
          runs.back().second += extent.fe_length;
        else
          runs.emplace_back(extent.fe_logical, extent.fe_length);
      }
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return runs;
      at = extent.fe_logical + extent.fe_length;
    }
  }
}

// Whether every overwrite of the file finds its blocks where they are.
bool overwritesInPlace(int fd) { return !copiesOnWrite(fd) || (noCow(fd) && sharedRuns(fd).empty()); }

}  // namespace

bool copiesOnWrite(int fd) { return hostType(fd) == BTRFS_SUPER_MAGIC; }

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
                                    std::uint64_t limit) {
  FormatterOptions options;
  options.minimumSize = spanFor(image, contentBytes, limit);
  options.journal = true;
  // A small file system gets mke2fs's own journal and inode count.
  const bool small = options.minimumSize < (1ull << 30);
  options.journalBytes = small ? 0 : 16ull << 20;
  // No more than one for each 16 KiB of the file system, where that is fewer.
  const auto ceiling = std::max(options.minimumSize / 16384, contentBytes / 8192);
  options.inodes = small ? 0 : std::min(inodesFor(contentBytes), ceiling);
  options.room = kImageRoomBytes;
  return options;
}

namespace {
constexpr const char* kLimitAttribute = "user.hostservice.limit";
constexpr const char* kBalloonAttribute = "user.hostservice.balloon";
constexpr const char* kErrorsAttribute = "user.hostservice.errors";

// The block group size of 4 KiB blocks.
constexpr std::uint64_t kGroupBytes = 128ull << 20;
}  // namespace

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
  return forContent + 131072;
}

std::optional<BalloonRef> balloonOf(int fd) {
  char text[64];
  auto n = ::fgetxattr(fd, kBalloonAttribute, text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = 0;
  BalloonRef ref;
  if (std::sscanf(text, "%u %u", &ref.inode, &ref.generation) != 2 || ref.inode == 0) return std::nullopt;
  return ref;
}

std::optional<BalloonRef> balloonOf(const std::filesystem::path& image) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto ref = balloonOf(fd);
  ::close(fd);
  return ref;
}

namespace {

// The physical runs of the balloon's data blocks (its extent tree blocks are not among them).
std::vector<ByteRange> rangesOf(ext2_filsys fs, ext2_ino_t ino) {
  std::vector<ByteRange> ranges;
  ext2_extent_handle_t handle = nullptr;
  detail::check(ext2fs_extent_open(fs, ino, &handle), "cannot read the balloon's extents");
  ext2fs_extent extent{};
  errcode_t e = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  while (!e) {
    if (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) {
      const ByteRange r{extent.e_pblk * fs->blocksize, std::uint64_t{extent.e_len} * fs->blocksize};
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == r.offset) ranges.back().length += r.length;
      else ranges.push_back(r);
    }
    e = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent);
  }
  ext2fs_extent_free(handle);
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  return ranges;
}

bool isBalloon(const ext2_inode_large& inode, BalloonRef ref) {
  return (inode.i_mode & 0xF000) == 0x8000 && inode.i_links_count > 0 && inode.i_generation == ref.generation &&
         (inode.i_flags & EXT4_EXTENTS_FL);
}

// The balloon an image names, when its file system has it.
std::optional<ext2_ino_t> balloonIn(const detail::Image& image, std::optional<BalloonRef> ref) {
  if (!ref || ref->inode < EXT2_FIRST_INO(image.fs()->super) || ref->inode > image.fs()->super->s_inodes_count)
    return std::nullopt;
  if (!isBalloon(image.readInode(ref->inode), *ref)) return std::nullopt;
  return ref->inode;
}

// The first run of free blocks at or after `from`, as [start, end).
std::optional<std::pair<blk64_t, blk64_t>> freeRunFrom(ext2_filsys fs, blk64_t from) {
  const blk64_t total = ext2fs_blocks_count(fs->super);
  blk64_t start = 0, end = 0;
  if (from >= total || ext2fs_find_first_zero_block_bitmap2(fs->block_map, from, total - 1, &start)) return std::nullopt;
  if (ext2fs_find_first_set_block_bitmap2(fs->block_map, start, total - 1, &end)) end = total;
  return std::pair{start, end};
}

}  // namespace

std::vector<ByteRange> balloonRanges(const std::filesystem::path& image) {
  auto ref = balloonOf(image);
  if (!ref) return {};
  detail::Image fs(image, false);
  auto ino = balloonIn(fs, ref);
  return ino ? rangesOf(fs.fs(), *ino) : std::vector<ByteRange>{};
}

void inflateBalloon(const std::filesystem::path& image, std::uint64_t room) {
  BalloonRef ref;
  {
    detail::Image img(image, true, true);
    ext2_filsys fs = img.fs();
    // The room: the first free blocks, held aside while the rest go to the balloon.
    std::vector<std::pair<blk64_t, blk64_t>> held;
    blk64_t roomBlocks = room / fs->blocksize, next = fs->super->s_first_data_block;
    while (roomBlocks > 0) {
      auto run = freeRunFrom(fs, next);
      if (!run) break;
      const blk64_t start = run->first, end = std::min(run->second, start + roomBlocks);
      ext2fs_mark_block_bitmap_range2(fs->block_map, start, end - start);
      held.emplace_back(start, end - start);
      roomBlocks -= end - start;
      next = end;
    }
    const bool beyondRoom = roomBlocks == 0 && freeRunFrom(fs, next);
    auto existing = balloonIn(img, balloonOf(image));
    if (!beyondRoom && !existing) {
      // Too small for a balloon: it stays an image that grows only while mounted nowhere.
      for (auto [start, count] : held) ext2fs_unmark_block_bitmap_range2(fs->block_map, start, count);
      img.close();
      return;
    }
    ext2_ino_t ino = 0;
    ext2_inode_large inode{};
    if (existing) {
      ino = *existing;
      inode = img.readInode(ino);
    } else {
      detail::check(ext2fs_new_inode(fs, EXT2_ROOT_INO, 0100600, nullptr, &ino),
                    "cannot make the balloon of " + image.string());
      ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
      const auto now = static_cast<std::uint32_t>(std::time(nullptr));
      inode.i_mode = 0100600;
      inode.i_links_count = 1;  // linked in no directory: no one in the container sees it
      inode.i_extra_isize = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
      inode.i_atime = inode.i_ctime = inode.i_mtime = inode.i_crtime = now;
      inode.i_generation = static_cast<std::uint32_t>(std::random_device{}()) | 1;
      ext2_extent_handle_t handle = nullptr;
      detail::check(ext2fs_extent_open2(fs, ino, reinterpret_cast<ext2_inode*>(&inode), &handle),
                    "cannot make the balloon of " + image.string());
      ext2fs_extent_free(handle);
      detail::check(ext2fs_write_new_inode(fs, ino, reinterpret_cast<ext2_inode*>(&inode)),
                    "cannot make the balloon of " + image.string());
    }
    ref = BalloonRef{ino, inode.i_generation};
    // Every free run goes to the balloon as unwritten extents, after what it holds already.
    blk64_t logical = (EXT2_I_SIZE(&inode) + fs->blocksize - 1) / fs->blocksize;
    for (auto run = freeRunFrom(fs, fs->super->s_first_data_block); run; run = freeRunFrom(fs, run->first)) {
      const auto [start, end] = *run;
      // The extent tree takes a block now and then: a run the library cannot fill whole is
      // taken in halves.
      blk64_t count = end - start;
      errcode_t e = 0;
      while (count > 0 && (e = ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_UNINIT | EXT2_FALLOCATE_INIT_BEYOND_EOF, ino,
                                                nullptr, start, logical, count)) != 0)
        count /= 2;
      if (count == 0) detail::check(e ? e : EXT2_ET_BLOCK_ALLOC_FAIL, "cannot fill the balloon of " + image.string());
      logical += count;
    }
    for (auto [start, count] : held) ext2fs_unmark_block_bitmap_range2(fs->block_map, start, count);
    inode = img.readInode(ino);
    detail::check(
        ext2fs_inode_size_set(fs, reinterpret_cast<ext2_inode*>(&inode), std::uint64_t{logical} * fs->blocksize),
        "cannot size the balloon of " + image.string());
    img.writeInode(ino, inode);
    ext2fs_mark_bb_dirty(fs);
    img.close();
  }
  const auto text = std::to_string(ref.inode) + " " + std::to_string(ref.generation);
  if (::setxattr(image.c_str(), kBalloonAttribute, text.data(), text.size(), 0) != 0)
    throw HostError(ErrorCode::internalError,
                    "cannot name the balloon of " + image.string() + ": " + std::strerror(errno));
  // What the balloon holds needs no room on the host.
  File file(image, O_RDWR);
  for (const auto& range : balloonRanges(image))
    if (::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.offset),
                    static_cast<off_t>(range.length)) != 0 && errno != EOPNOTSUPP)
      throw HostError(ErrorCode::internalError,
                      "cannot free the balloon of " + image.string() + " on the host: " + std::strerror(errno));
}

void detachBalloon(const std::filesystem::path& image, BalloonRef balloon) {
  detail::Image img(image, true);
  ext2_ino_t lostFound = img.lookup(EXT2_ROOT_INO, "lost+found");
  if (lostFound == 0 || !balloonIn(img, balloon)) return;
  for (const auto& entry : img.list(lostFound, false))
    if (entry.inodeNumber == balloon.inode) {
      detail::check(ext2fs_unlink(img.fs(), lostFound, entry.name.c_str(), entry.inodeNumber, 0),
                    "cannot take the balloon of " + image.string() + " out of /lost+found");
      auto inode = img.readInode(balloon.inode);
      inode.i_links_count = 1;
      img.writeInode(balloon.inode, inode);
    }
  img.close();
}

void setGrowthLimit(const std::filesystem::path& image, std::uint64_t bytes) {
  const auto text = std::to_string(bytes);
  if (::setxattr(image.c_str(), kLimitAttribute, text.data(), text.size(), 0) != 0)
    throw HostError(ErrorCode::internalError, "cannot set the size limit of " + image.string() + ": " + std::strerror(errno));
}

void markErrors(const std::filesystem::path& image, bool errors) {
  const int rc = errors ? ::setxattr(image.c_str(), kErrorsAttribute, "1", 1, 0)
                        : ::removexattr(image.c_str(), kErrorsAttribute);
  if (rc != 0 && !(errno == ENODATA && !errors))
    throw HostError(ErrorCode::internalError,
                    "cannot mark the file system errors of " + image.string() + ": " + std::strerror(errno));
}

bool errorsMarked(const std::filesystem::path& image) {
  char value;
  return ::getxattr(image.c_str(), kErrorsAttribute, &value, 1) >= 0;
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

namespace {

std::uint64_t bytesIn(const std::vector<ByteRange>& ranges) {
  std::uint64_t bytes = 0;
  for (const auto& r : ranges) bytes += r.length;
  return bytes;
}

// Whether the host lacks blocks outside `balloon` (its ranges, in order).
bool unbacked(const struct stat& st, const std::vector<ByteRange>& balloon) {
  const auto size = static_cast<std::uint64_t>(st.st_size), held = bytesIn(balloon);
  return static_cast<std::uint64_t>(st.st_blocks) * 512 + held < size;
}

}  // namespace

std::uint64_t heldOnHost(const std::filesystem::path& image) {
  struct stat st{};
  return ::stat(image.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

bool checkedSound(const std::filesystem::path& image, std::string& output) {
  const int status = runTool("e2fsck", {"-fn", image.string()}, output);
  if (status == 0) return true;
  auto balloon = balloonOf(image);
  if (status != 4 || !balloon) return false;
  // What e2fsck found, but its passes, its summary and the answers it was given.
  std::string found;
  for (std::size_t at = 0; at < output.size();) {
    auto end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && !line.starts_with("Pass ") && !line.starts_with("e2fsck ") &&
        line.find("WARNING: Filesystem still has errors") == std::string_view::npos &&
        line.find(" files (") == std::string_view::npos && line != "Connect to /lost+found? no")
      found.append(line).push_back('\n');
  }
  return found == "Unattached inode " + std::to_string(balloon->inode) + "\n";
}

bool hasHoles(const std::filesystem::path& image) {
  struct stat st{};
  if (::stat(image.c_str(), &st) != 0 || !sparse(st)) return false;
  return unbacked(st, balloonRanges(image));
}

void allocateWhole(const std::filesystem::path& image) {
  const auto balloon = balloonRanges(image);
  File file(image, O_RDWR);
  const auto st = statOf(file, image);
  auto fail = [&] {
    throw HostError(ErrorCode::internalError,
                    "cannot allocate " + image.string() + " on the host: " + std::strerror(errno));
  };
  if (!overwritesInPlace(file.get()))
    throw HostError(ErrorCode::internalError,
                    image.string() + " is a copy-on-write file on btrfs: its writes could fail once the host is full");
  // Blocks shared with another file (a reflinked copy) would need new ones when written. Only
  // those runs: unsharing a hole allocates it (XFS), the balloon's too.
  for (auto [offset, length] : sharedRuns(file.get()))
    if (::fallocate(file.get(), FALLOC_FL_UNSHARE_RANGE, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0)
      fail();
  if (!sparse(st)) return;
  if (balloon.empty()) {
    if (::fallocate(file.get(), 0, 0, st.st_size) != 0) fail();
    return;
  }
  if (!unbacked(st, balloon)) return;
  // Each hole of the file, but where the balloon is.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto next = balloon.begin();
  std::uint64_t at = 0;
  while (at < size) {
    off_t hole = ::lseek(file.get(), static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0 || static_cast<std::uint64_t>(hole) >= size) break;
    off_t data = ::lseek(file.get(), hole, SEEK_DATA);
    const std::uint64_t end = data < 0 ? size : static_cast<std::uint64_t>(data);
    for (std::uint64_t from = static_cast<std::uint64_t>(hole); from < end;) {
      while (next != balloon.end() && next->offset + next->length <= from) ++next;
      std::uint64_t until = end;
      if (next != balloon.end()) {
        if (next->offset <= from) {
          from = next->offset + next->length;
          continue;
        }
        until = std::min(until, next->offset);
      }
      if (::fallocate(file.get(), 0, static_cast<off_t>(from), static_cast<off_t>(until - from)) != 0) fail();
      from = until;
    }
    at = end;
  }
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

bool rewriteForOverwritesInPlace(const std::filesystem::path& image) {
  {
    File file(image, O_RDONLY);
    if (overwritesInPlace(file.get())) return false;
  }
  copyImage(image, image);
  return true;
}

void makeEmptyImage(const std::filesystem::path& image, std::uint64_t limit, const std::filesystem::path& templates) {
  // One template for each size, as this version makes them.
  auto options = fittedImageOptions(0, image, limit);
  const auto name = "empty-1-" + std::to_string(options.minimumSize) + ".img";
  const auto made = templates / name;
  if (!std::filesystem::exists(made)) {
    std::filesystem::create_directories(templates);
    auto partial = templates / (name + ".new");
    {
      Formatter formatter(partial, options);
      formatter.close();
    }
    std::filesystem::rename(partial, made);
  }
  copyImage(made, image);
  {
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
  return add;
}

}  // namespace hostservice::ext4
