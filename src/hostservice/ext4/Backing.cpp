// Images backed on the host: allocated whole but for their balloon, and the balloon itself,
// which holds what the host has not allocated.

#include "HostFile.hpp"
#include "Image.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <utility>

namespace hostservice::ext4 {

using detail::File;
using detail::kBalloonAttribute;
using detail::kErrorsAttribute;
using detail::kLimitAttribute;
using detail::noCow;
using detail::sparse;
using detail::statOf;

namespace {

std::uint32_t hostType(int fd) {
  struct statfs host{};
  return ::fstatfs(fd, &host) == 0 ? static_cast<std::uint32_t>(host.f_type) : 0;
}


// The runs of the file that share their blocks with another file (a reflinked copy), in order;
// none where the host cannot tell (tmpfs has no FIEMAP, and shares nothing).
std::vector<ByteRange> sharedRuns(int fd) {
  if (const auto type = hostType(fd); type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC) return {};  // they never share
  std::vector<ByteRange> runs;
  forEachExtent(fd, 0, FIEMAP_MAX_OFFSET, [&](const FileExtent& extent) {
    if (extent.flags & FIEMAP_EXTENT_SHARED) {
      if (!runs.empty() && runs.back().offset + runs.back().length == extent.logical)
        runs.back().length += extent.length;
      else
        runs.push_back({extent.logical, extent.length});
    }
    return true;
  });
  return runs;
}

// Whether every overwrite of the file finds its blocks where they are.
bool overwritesInPlace(int fd) { return !copiesOnWrite(fd) || (noCow(fd) && sharedRuns(fd).empty()); }

}  // namespace

bool detail::noCow(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL);
}

bool copiesOnWrite(int fd) { return hostType(fd) == BTRFS_SUPER_MAGIC; }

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
    // The balloon's extent tree takes blocks as it grows: the first blocks of the room stay free
    // for it, or the last run would find none and be marked taken without an extent. A leaf
    // holds 340 extents; a run is an extent for each 32767 blocks.
    const blk64_t extents = ext2fs_blocks_count(fs->super) / 32767 + 2 * fs->group_desc_count + 1;
    if (!held.empty()) {
      const blk64_t spare = std::min<blk64_t>(extents / 340 + 4, held.front().second);
      ext2fs_unmark_block_bitmap_range2(fs->block_map, held.front().first, spare);
      held.front().first += spare;
      held.front().second -= spare;
    }
    // Every free run beyond the room goes to the balloon as unwritten extents, after what it
    // holds already.
    blk64_t logical = (EXT2_I_SIZE(&inode) + fs->blocksize - 1) / fs->blocksize;
    for (auto run = freeRunFrom(fs, next); run; run = freeRunFrom(fs, run->first)) {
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

bool releaseBalloon(const std::filesystem::path& image) {
  auto ref = balloonOf(image);
  if (!ref) return false;
  {
    detail::Image img(image, true, true);
    auto ino = balloonIn(img, ref);
    if (!ino) return false;
    ext2_filsys fs = img.fs();
    // Its extents and the blocks of its extent tree go back to the free space.
    std::vector<std::pair<blk64_t, blk64_t>> freed;
    ext2_extent_handle_t handle = nullptr;
    detail::check(ext2fs_extent_open(fs, *ino, &handle), "cannot read the balloon's extents");
    ext2fs_extent extent{};
    for (errcode_t e = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent); !e;
         e = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent)) {
      if (extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) continue;
      if (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) freed.emplace_back(extent.e_pblk, extent.e_len);
      else freed.emplace_back(extent.e_pblk, 1);
    }
    ext2fs_extent_free(handle);
    const blk64_t total = ext2fs_blocks_count(fs->super);
    for (auto [start, count] : freed) {
      if (start < fs->super->s_first_data_block || start + count > total)
        throw HostError(ErrorCode::internalError, "the balloon of " + image.string() + " names blocks outside it");
      ext2fs_block_alloc_stats_range(fs, start, static_cast<unsigned>(count), -1);
    }
    auto inode = img.readInode(*ino);
    std::memset(inode.i_block, 0, sizeof inode.i_block);
    inode.i_blocks = 0;
    inode.i_flags &= ~EXT4_EXTENTS_FL;
    inode.i_links_count = 0;
    inode.i_dtime = static_cast<std::uint32_t>(std::time(nullptr));
    detail::check(ext2fs_inode_size_set(fs, reinterpret_cast<ext2_inode*>(&inode), 0),
                  "cannot free the balloon of " + image.string());
    img.writeInode(*ino, inode);
    ext2fs_inode_alloc_stats2(fs, *ino, -1, 0);
    img.close();
  }
  if (::removexattr(image.c_str(), kBalloonAttribute) != 0 && errno != ENODATA)
    throw HostError(ErrorCode::internalError,
                    "cannot unname the balloon of " + image.string() + ": " + std::strerror(errno));
  return true;
}

bool detachBalloon(const std::filesystem::path& image, BalloonRef balloon) {
  detail::Image img(image, true);
  if (!balloonIn(img, balloon)) return false;
  ext2_ino_t lostFound = img.lookup(EXT2_ROOT_INO, "lost+found");
  if (lostFound == 0) return true;
  for (const auto& entry : img.list(lostFound, false))
    if (entry.inodeNumber == balloon.inode) {
      img.removeName(lostFound, entry.name, entry.inodeNumber);
      auto inode = img.readInode(balloon.inode);
      inode.i_links_count = 1;
      img.writeInode(balloon.inode, inode);
    }
  img.close();
  return true;
}

void unnameBalloon(const std::filesystem::path& image) {
  if (::removexattr(image.c_str(), kBalloonAttribute) != 0 && errno != ENODATA)
    throw HostError(ErrorCode::internalError,
                    "cannot unname the balloon of " + image.string() + ": " + std::strerror(errno));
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
  // Its balloon unattached, or empty: it gave every block to the file system.
  const auto unattached = "Unattached inode " + std::to_string(balloon->inode) + "\n";
  return found == unattached ||
         found == "Unattached zero-length inode " + std::to_string(balloon->inode) + ".  Clear? no\n" + unattached;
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

bool rewriteForOverwritesInPlace(const std::filesystem::path& image) {
  {
    File file(image, O_RDONLY);
    if (overwritesInPlace(file.get())) return false;
  }
  copyImage(image, image);
  return true;
}

}  // namespace hostservice::ext4
