/*
 * Reads and changes an ext4 filesystem inside an image file or block device through libext2fs,
 * without mounting it. Paths are turned into inode numbers by resolve or parentOf, and the other
 * methods work on those numbers. File data of a read-only image is read straight from its mapped
 * extents where possible, and through the library otherwise. Two tables in memory, names_ for
 * large directories and subdirectories_ for parents whose link count has stopped counting, must
 * change together with the directories on disk. Superblock and bitmap changes are written by
 * close(), so a writer has to call it before destruction.
 */
#include "Image.hpp"

#include <hostservice/Error.hpp>

#include <et/com_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

namespace hostservice::ext4::detail {
namespace {

// error_message() has texts for ext2 codes only once their table is registered; call_once keeps
// concurrent callers from registering it twice.
void initErrorTable() {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
}

bool isDirectoryMode(std::uint16_t mode) { return (mode & 0xF000) == 0x4000; }
bool isSymlinkMode(std::uint16_t mode) { return (mode & 0xF000) == 0xA000; }

}  // namespace

// Sorts library codes into the service's own: a missing file is notFound, an image that cannot be
// understood invalidArgument, a full filesystem inside the image invalidState, and the rest
// internalError. Does not return.
void throwExt2(errcode_t code, const std::string& what) {
  initErrorTable();
  ErrorCode ec = ErrorCode::internalError;
  if (code == EXT2_ET_FILE_NOT_FOUND || code == ENOENT) ec = ErrorCode::notFound;
  if (code == EXT2_ET_BAD_MAGIC || code == EXT2_ET_SB_CSUM_INVALID || code == EXT2_ET_CORRUPT_SUPERBLOCK ||
      code == EXT2_ET_UNSUPP_FEATURE || code == EXT2_ET_RO_UNSUPP_FEATURE || code == EXT2_ET_SHORT_READ)
    ec = ErrorCode::invalidArgument;
  if (code == EXT2_ET_BLOCK_ALLOC_FAIL || code == EXT2_ET_INODE_ALLOC_FAIL || code == EXT2_ET_DIR_NO_SPACE)
    ec = ErrorCode::invalidState;
  // A short write to an image file is its host running out of room.
  if (code == EXT2_ET_SHORT_WRITE) throw HostError(ec, what + ": " + std::strerror(ENOSPC));
  throw HostError(ec, what + ": " + error_message(code));
}

// Empty parts and "." are dropped while ".." is kept for the walk, so "/a//./b/" gives {"a", "b"}
// and "/" gives an empty list.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

int fileTypeOfMode(std::uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x8000: return EXT2_FT_REG_FILE;
    case 0x4000: return EXT2_FT_DIR;
    case 0x2000: return EXT2_FT_CHRDEV;
    case 0x6000: return EXT2_FT_BLKDEV;
    case 0x1000: return EXT2_FT_FIFO;
    case 0xC000: return EXT2_FT_SOCK;
    case 0xA000: return EXT2_FT_SYMLINK;
  }
  return EXT2_FT_UNKNOWN;
}

// The low 32 bits go into seconds, and extra holds two epoch bits below 30 bits of nanoseconds.
// For 2147483648 the low word read as signed is -2147483648, the difference is 2^32, and the epoch
// becomes 1; getTime adds that 2^32 back.
void setTime(std::uint32_t& seconds, std::uint32_t& extra, const Timestamp& t) {
  seconds = static_cast<std::uint32_t>(t.seconds);
  std::int64_t epoch = (t.seconds - static_cast<std::int32_t>(seconds)) >> 32;
  extra = (t.nanoseconds << 2) | (static_cast<std::uint32_t>(epoch) & 3);
}

// The low word is signed, so times before 1970 come back negative. Without the extra field there
// are no epoch bits or nanoseconds to add.
Timestamp getTime(std::uint32_t seconds, std::uint32_t extra, bool hasExtra) {
  Timestamp t;
  t.seconds = static_cast<std::int32_t>(seconds);
  if (hasExtra) {
    t.seconds += static_cast<std::int64_t>(extra & 3) << 32;
    t.nanoseconds = extra >> 2;
  }
  return t;
}

// A read-only image also gets a plain descriptor, data_, for direct reads. If opening that fails,
// data_ is negative and forEachRun declines, which leaves reads to the library.
Image::Image(const std::filesystem::path& file, bool writable, bool runs) : writable_(writable), name_(file.string()) {
  initErrorTable();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    throw HostError(errno == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                    "cannot open ext4 image " + name_ + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    throw HostError(ErrorCode::invalidArgument, "not an ext4 image: " + name_);
  int flags = EXT2_FLAG_64BITS | (writable ? EXT2_FLAG_RW : 0);
  errcode_t err = ext2fs_open2(name_.c_str(), nullptr, flags, 0, 0, unix_io_manager, &fs_);
  if (err) {
    fs_ = nullptr;
    initErrorTable();
    throw HostError(ErrorCode::invalidArgument,
                    "not a readable ext4 image: " + name_ + ": " + error_message(err));
  }
  // Writable images keep written blocks in the library's cache: their reads go through it.
  if (!writable) data_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (writable) {
    // A red-black tree stores the bitmaps as runs instead of single bits. The type has to be set
    // before the bitmaps are read, because they are allocated with it.
    if (runs) fs_->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    err = ext2fs_read_bitmaps(fs_);
    if (err) {
      // The destructor does not run for a constructor that throws, so the filesystem is freed by
      // hand.
      ext2fs_free(fs_);
      fs_ = nullptr;
      throwExt2(err, "cannot read the bitmaps of " + name_);
    }
  }
}

// ext2fs_free releases the filesystem without flushing the superblock and bitmaps; only close()
// does that.
Image::~Image() {
  if (fs_) ext2fs_free(fs_);
  if (data_ >= 0) ::close(data_);
}

void Image::close() {
  if (!fs_) return;
  ext2_filsys fs = fs_;
  // Cleared before closing, so that neither the destructor nor a second close() touches the handle
  // again, even when the write fails and this throws.
  fs_ = nullptr;
  errcode_t err = ext2fs_close_free(&fs);
  if (err) throwExt2(err, "cannot write " + name_);
}

// The zeroed struct leaves the fields past the first 128 bytes at zero when the image has inodes
// of the old size.
ext2_inode_large Image::readInode(ext2_ino_t ino) const {
  ext2_inode_large inode{};
  check(ext2fs_read_inode_full(fs_, ino, reinterpret_cast<ext2_inode*>(&inode), sizeof inode),
        "cannot read inode " + std::to_string(ino));
  return inode;
}

// Writes the whole inode, so the copy must be fresh: one read before a library call that changed
// the inode would undo that change. This is why the methods below call readInode again between
// steps.
void Image::writeInode(ext2_ino_t ino, ext2_inode_large& inode) {
  check(ext2fs_write_inode_full(fs_, ino, reinterpret_cast<ext2_inode*>(&inode), sizeof inode),
        "cannot write inode " + std::to_string(ino));
}

Inode Image::toInode(const ext2_inode_large& raw) const {
  Inode n;
  n.mode = raw.i_mode;
  n.uid = inode_uid(raw);
  n.gid = inode_gid(raw);
  n.size = EXT2_I_SIZE(&raw);
  n.atime = raw.i_atime;
  n.mtime = raw.i_mtime;
  n.ctime = raw.i_ctime;
  // The nanosecond and creation time fields count only if the image's inodes are larger than 128
  // bytes and this inode's i_extra_isize covers all the fields of the struct.
  bool extra = EXT2_INODE_SIZE(fs_->super) > EXT2_GOOD_OLD_INODE_SIZE &&
               raw.i_extra_isize >= sizeof(raw) - EXT2_GOOD_OLD_INODE_SIZE;
  if (extra) {
    n.crtime = raw.i_crtime;
    // The two low bits belong to the epoch, so the shift leaves the nanoseconds.
    n.atimeNanoseconds = raw.i_atime_extra >> 2;
    n.mtimeNanoseconds = raw.i_mtime_extra >> 2;
    n.ctimeNanoseconds = raw.i_ctime_extra >> 2;
    n.crtimeNanoseconds = raw.i_crtime_extra >> 2;
  }
  n.linksCount = raw.i_links_count;
  n.flags = raw.i_flags;
  std::memcpy(n.block.data(), raw.i_block, n.block.size());
  auto type = n.mode & 0xF000;
  // Device numbers lie in i_block: the old form, 8 bits each, in word 0, or the wider form in word
  // 1 when word 0 is zero. There 0x00100803 gives major 8 and minor 0x103, as the minor's upper
  // bits sit above the major.
  if (type == 0x2000 || type == 0x6000) {
    if (raw.i_block[0]) {
      n.deviceMajor = (raw.i_block[0] >> 8) & 0xff;
      n.deviceMinor = raw.i_block[0] & 0xff;
    } else {
      std::uint32_t d = raw.i_block[1];
      n.deviceMajor = (d & 0xfff00) >> 8;
      n.deviceMinor = (d & 0xff) | ((d >> 12) & 0xfff00);
    }
  }
  return n;
}

// Returns 0 when the name does not exist. On a writable image the first lookup in a large
// directory lists it into names_, so that adding many entries does not scan its blocks each time;
// with 4096-byte blocks this starts above 32768 bytes.
ext2_ino_t Image::lookup(ext2_ino_t dir, std::string_view name) const {
  // A directory of more blocks than this is looked up in memory.
  constexpr std::uint64_t kListedBlocks = 8;
  if (writable_) {
    auto known = names_.find(dir);
    if (known == names_.end()) {
      const auto inode = readInode(dir);
      if (isDirectoryMode(inode.i_mode) && EXT2_I_SIZE(&inode) > kListedBlocks * fs_->blocksize) {
        auto& names = names_[dir];
        for (auto& entry : list(dir, false)) names.emplace(std::move(entry.name), entry.inodeNumber);
        known = names_.find(dir);
      }
    }
    // The table answers for the whole directory: a name not in it is taken as missing without
    // asking the disk. Any change of names must therefore pass through noteName.
    if (known != names_.end()) {
      auto it = known->second.find(std::string(name));
      return it == known->second.end() ? 0 : it->second;
    }
  }
  ext2_ino_t ino = 0;
  std::string n(name);
  errcode_t err = ext2fs_lookup(fs_, dir, n.c_str(), static_cast<int>(n.size()), nullptr, &ino);
  if (err == EXT2_ET_FILE_NOT_FOUND) return 0;
  check(err, "cannot look up " + n);
  return ino;
}

// Supplies walkPath with the three questions it asks of an image: whether an inode is a directory,
// which inode a name has, and where a link points. The pending parts are in reverse, so the next
// one is at the back. Only create reaches the cast-away const, and only the non-const parentOf can
// ask for it.
ext2_ino_t Image::walk(std::vector<std::string> pending, bool followLast, int maxLinks, bool create,
                       const std::string& original) const {
  auto* self = const_cast<Image*>(this);
  return walkPath(
      EXT2_ROOT_INO, std::move(pending), followLast, maxLinks, original,
      [&](ext2_ino_t dir) { return isDirectoryMode(readInode(dir).i_mode); },
      [&](ext2_ino_t dir, const std::string& name) {
        ext2_ino_t ino = lookup(dir, name);
        return ino || !create ? ino : self->makeDirectory(dir, name);
      },
      [&](ext2_ino_t ino) -> std::optional<std::string> {
        auto inode = readInode(ino);
        if (!isSymlinkMode(inode.i_mode)) return std::nullopt;
        return readLink(ino, inode);
      });
}

ext2_ino_t Image::resolve(std::string_view path, bool followLast, int maxLinks) const {
  auto parts = splitPath(path);
  // "/a/b" becomes {"b", "a"}.
  std::vector<std::string> pending(parts.rbegin(), parts.rend());
  return walk(std::move(pending), followLast, maxLinks, false, std::string(path));
}

// Resolves everything but the last part, which need not exist: "a/b/c" gives the inode of a/b and
// "c". Links in the parent are followed to their end, and with create missing directories are made
// on the way. The root and a path ending in ".." have no name to return and are refused.
std::pair<ext2_ino_t, std::string> Image::parentOf(std::string_view path, bool create) {
  auto parts = splitPath(path);
  if (parts.empty() || parts.back() == "..")
    throw HostError(ErrorCode::invalidArgument, "path names no entry: " + std::string(path));
  std::string last = parts.back();
  parts.pop_back();
  std::vector<std::string> pending(parts.rbegin(), parts.rend());
  ext2_ino_t dir = walk(std::move(pending), true, kMaxSymlinks, create, std::string(path));
  if (!isDirectoryMode(readInode(dir).i_mode))
    throw HostError(ErrorCode::invalidArgument, "parent of " + std::string(path) + " is not a directory");
  return {dir, last};
}

std::string Image::readLink(ext2_ino_t ino, const ext2_inode_large& inode) const {
  auto size = EXT2_I_SIZE(&inode);
  if (size == 0) return {};
  // A short target is stored in i_block itself rather than in a data block; the cap keeps a wrong
  // size from reading past that array.
  if (ext2fs_is_fast_symlink(reinterpret_cast<ext2_inode*>(const_cast<ext2_inode_large*>(&inode))))
    return std::string(reinterpret_cast<const char*>(inode.i_block),
                       std::min<std::size_t>(size, sizeof inode.i_block));
  // Checked before the string is allocated, so a damaged size cannot demand a huge buffer.
  if (size > fs_->blocksize) throw HostError(ErrorCode::internalError, "symbolic link target too long");
  std::string target(size, '\0');
  auto got = read(ino, 0, target.data(), target.size());
  target.resize(got);
  return target;
}

// Splits a byte range into consecutive pieces and passes each to visit with its position in the
// image, or with nullopt for zeros. An empty optional as result means the range could not be
// mapped or visit gave up, while 0 means there is nothing to read at that offset. With 4096-byte
// blocks and one extent of 3 blocks from logical block 2 at physical block 100, reading 10000
// bytes from 0 visits (0, 8192, zeros) and (8192, 1808, 409600).
std::optional<std::size_t> Image::forEachRun(ext2_ino_t ino, std::uint64_t offset, std::size_t length,
                                             const RunVisitor& visit) const {
  if (data_ < 0) return std::nullopt;
  auto inode = readInode(ino);
  // Block-mapped files have no extent tree, and inline data lies in the inode, so both are left to
  // the library.
  if (!(inode.i_flags & EXT4_EXTENTS_FL) || (inode.i_flags & EXT4_INLINE_DATA_FL)) return std::nullopt;
  const std::uint64_t size = EXT2_I_SIZE(&inode);
  if (offset >= size || length == 0) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  const std::uint64_t end = offset + length, blockSize = fs_->blocksize;
  ext2_extent_handle_t handle = nullptr;
  if (ext2fs_extent_open2(fs_, ino, reinterpret_cast<ext2_inode*>(&inode), &handle)) return std::nullopt;
  ext2fs_extent extent{};
  bool visited = true;
  std::uint64_t cursor = offset;  // what is not visited yet
  errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  for (; !err && visited; err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent)) {
    // The root can be an index node, which maps no data itself.
    if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) continue;
    const std::uint64_t from = extent.e_lblk * blockSize, to = from + extent.e_len * blockSize;
    if (from >= end) break;  // leaves come in logical order
    const auto first = std::max(from, cursor), last = std::min(to, end);
    // An unwritten extent is skipped without moving the cursor, so it joins the gap before the
    // next written extent and is visited as zeros, whatever its blocks hold on disk.
    if (first >= last || (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) continue;
    if (first > cursor) visited = visit(cursor, first - cursor, std::nullopt);
    if (visited) visited = visit(first, last - first, static_cast<off_t>(extent.e_pblk * blockSize + (first - from)));
    cursor = last;
  }
  ext2fs_extent_free(handle);
  // Running out of leaves, or a tree with nothing below its root, is the normal end; other errors
  // make the whole result unusable.
  if (!visited || (err && err != EXT2_ET_EXTENT_NO_NEXT && err != EXT2_ET_EXTENT_NO_DOWN)) return std::nullopt;
  // The rest of the range after the last written extent is a hole too.
  if (cursor < end && !visit(cursor, end - cursor, std::nullopt)) return std::nullopt;
  return length;
}

// An empty result may leave the buffer partly filled; read() then fills it again from the start
// through the library.
std::optional<std::size_t> Image::readMapped(ext2_ino_t ino, std::uint64_t offset, char* buffer,
                                             std::size_t length) const {
  return forEachRun(ino, offset, length, [&](std::uint64_t at, std::size_t size, std::optional<off_t> in) {
    char* into = buffer + (at - offset);
    // Holes and unwritten extents read as zeros.
    if (!in) {
      std::memset(into, 0, size);
      return true;
    }
    for (std::size_t done = 0; done < size;) {
      auto n = ::pread(data_, into + done, size - done, *in + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // An end of file inside a mapped extent counts as failure too, since the loop could not
      // advance.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
}

// Sends a range into a pipe, moving mapped data without a buffer of its own. Holes have no source
// in the image, so they are written from a shared block of zeros, at most 65536 bytes at a time.
std::optional<std::size_t> Image::splice(ext2_ino_t ino, std::uint64_t offset, std::size_t length, int pipe) const {
  static const std::vector<char> zeros(1 << 16);
  bool started = false;
  auto sent = forEachRun(ino, offset, length, [&](std::uint64_t, std::size_t size, std::optional<off_t> in) {
    for (std::size_t done = 0; done < size;) {
      ssize_t n;
      if (in) {
        // An explicit offset leaves the file position of data_ alone, so calls sharing the
        // descriptor do not disturb each other.
        loff_t from = *in + static_cast<off_t>(done);
        n = ::splice(data_, &from, pipe, nullptr, size - done, SPLICE_F_MOVE);
      } else {
        n = ::write(pipe, zeros.data(), std::min(size - done, zeros.size()));
      }
      if (n < 0 && errno == EINTR) continue;
      // Before the first byte the caller may still read instead; after it the tar is broken.
      if (n <= 0 && !started) return false;
      if (n <= 0) throw HostError(ErrorCode::internalError, std::string("cannot send file data: ") + std::strerror(errno));
      started = true;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  return sent;
}

// Tries the direct way first and falls back to the library's file interface. Returns the bytes
// read, which are fewer than asked for at the end of the file.
std::size_t Image::read(ext2_ino_t ino, std::uint64_t offset, void* buffer, std::size_t length) const {
  if (auto mapped = readMapped(ino, offset, static_cast<char*>(buffer), length)) return *mapped;
  ext2_file_t file = nullptr;
  check(ext2fs_file_open(fs_, ino, 0, &file), "cannot open inode " + std::to_string(ino));
  std::size_t total = 0;
  errcode_t err = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
  while (!err && total < length) {
    unsigned int got = 0;
    // The library counts in unsigned int, so larger requests go in pieces of at most 1 GiB.
    auto want = static_cast<unsigned int>(std::min<std::size_t>(length - total, 1u << 30));
    err = ext2fs_file_read(file, static_cast<char*>(buffer) + total, want, &got);
    if (err || got == 0) break;
    total += got;
  }
  // Closed before the check, which may throw and would otherwise leak the handle.
  ext2fs_file_close(file);
  check(err, "cannot read inode " + std::to_string(ino));
  return total;
}

std::vector<DirectoryEntry> Image::list(ext2_ino_t dir, bool includeDots) const {
  struct Context {
    std::vector<DirectoryEntry> entries;
    bool includeDots;
  } ctx{{}, includeDots};
  auto callback = [](ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* data) -> int {
    auto* c = static_cast<Context*>(data);
    // Names on disk have no terminating zero, so the length must come from the entry.
    std::string name(dirent->name, ext2fs_dirent_name_len(dirent));
    if (!c->includeDots && (name == "." || name == "..")) return 0;
    DirectoryEntry e;
    e.name = std::move(name);
    e.inodeNumber = dirent->inode;
    switch (ext2fs_dirent_file_type(dirent)) {
      case EXT2_FT_REG_FILE: e.type = FileType::regular; break;
      case EXT2_FT_DIR: e.type = FileType::directory; break;
      case EXT2_FT_CHRDEV: e.type = FileType::characterDevice; break;
      case EXT2_FT_BLKDEV: e.type = FileType::blockDevice; break;
      case EXT2_FT_FIFO: e.type = FileType::fifo; break;
      case EXT2_FT_SOCK: e.type = FileType::socket; break;
      case EXT2_FT_SYMLINK: e.type = FileType::symbolicLink; break;
      // The type stays unset when the entry does not tell it, as on images without the filetype
      // feature; callers then have to ask the inode.
      default: break;
    }
    c->entries.push_back(std::move(e));
    return 0;
  };
  if (!isDirectoryMode(readInode(dir).i_mode))
    throw HostError(ErrorCode::invalidArgument, "not a directory: inode " + std::to_string(dir));
  check(ext2fs_dir_iterate2(fs_, dir, 0, nullptr, callback, &ctx), "cannot list a directory");
  return std::move(ctx.entries);
}

ExtendedAttributes Image::xattrs(ext2_ino_t ino) const {
  ExtendedAttributes out;
  ext2_xattr_handle* h = nullptr;
  check(ext2fs_xattrs_open(fs_, ino, &h), "cannot open extended attributes");
  errcode_t err = ext2fs_xattrs_read(h);
  if (!err) {
    err = ext2fs_xattrs_iterate(
        h,
        [](char* name, char* value, size_t length, void* data) -> int {
          (*static_cast<ExtendedAttributes*>(data))[name] = std::string(value, length);
          return 0;
        },
        &out);
  }
  ext2fs_xattrs_close(&h);
  check(err, "cannot read extended attributes");
  return out;
}

// Adds to or replaces attributes and keeps the others, which is why the existing ones are read
// first. The handle is closed on failure as well, and the first error is the one reported.
void Image::setXattrs(ext2_ino_t ino, const ExtendedAttributes& attrs) {
  if (attrs.empty()) return;
  ext2_xattr_handle* h = nullptr;
  check(ext2fs_xattrs_open(fs_, ino, &h), "cannot open extended attributes");
  errcode_t err = ext2fs_xattrs_read(h);
  for (auto it = attrs.begin(); !err && it != attrs.end(); ++it)
    err = ext2fs_xattr_set(h, it->first.c_str(), it->second.data(), it->second.size());
  errcode_t closeErr = ext2fs_xattrs_close(&h);
  check(err ? err : closeErr, "cannot write extended attributes");
}

// Allocates and fills the directory, names it through addLink, then puts right the parent's link
// count, which includes the ".." of each subdirectory.
ext2_ino_t Image::makeDirectory(ext2_ino_t parent, const std::string& name) {
  const auto before = readInode(parent).i_links_count;
  // Made unnamed, then named as any other entry.
  ext2_ino_t ino = 0;
  check(ext2fs_new_inode(fs_, parent, LINUX_S_IFDIR | 0755, nullptr, &ino), "cannot allocate an inode for " + name);
  check(ext2fs_mkdir(fs_, parent, ino, nullptr), "cannot create directory " + name);
  addLink(parent, name, ino, EXT2_FT_DIR);
  // Past the links ext4 counts, a directory's count is 1 (dir_nlink) until it is back under them.
  const std::uint16_t counted = before == 1 || before >= kLinkMax ? 1 : before + 1;
  if (counted == 1)
    if (auto known = subdirectories_.find(parent); known != subdirectories_.end()) ++known->second;
  auto parentInode = readInode(parent);
  if (parentInode.i_links_count != counted) {
    parentInode.i_links_count = counted;
    writeInode(parent, parentInode);
  }
  // A link count of 1 on a directory with subdirectories is valid only with this feature set, and
  // the dirty mark gets the superblock written at close.
  if (counted == 1 && !ext2fs_has_feature_dir_nlink(fs_->super)) {
    ext2fs_set_feature_dir_nlink(fs_->super);
    ext2fs_mark_super_dirty(fs_);
  }
  // New directories belong to root with 0755 until the caller sets attributes.
  auto inode = readInode(ino);
  inode.i_mode = 0x4000 | 0755;
  std::uint32_t now = static_cast<std::uint32_t>(::time(nullptr));
  inode.i_atime = inode.i_mtime = inode.i_ctime = now;
  writeInode(ino, inode);
  return ino;
}

// The null name makes the library create only the inode, so that the naming goes through addLink
// and names_ stays correct.
ext2_ino_t Image::makeSymlink(ext2_ino_t parent, const std::string& name, const std::string& target) {
  ext2_ino_t ino = 0;
  check(ext2fs_new_inode(fs_, parent, LINUX_S_IFLNK | 0777, nullptr, &ino), "cannot allocate an inode for " + name);
  check(ext2fs_symlink(fs_, parent, ino, nullptr, target.c_str()), "cannot create symbolic link " + name);
  addLink(parent, name, ino, EXT2_FT_SYMLINK);
  return ino;
}

// Tries the quick append, then the library's own link, growing the directory once if it is full.
// Changes no link count: that is left to the caller.
void Image::addLink(ext2_ino_t parent, const std::string& name, ext2_ino_t ino, int fileType) {
  if (!appendName(parent, name, ino, fileType)) {
    errcode_t err = ext2fs_link(fs_, parent, name.c_str(), ino, fileType);
    if (err == EXT2_ET_DIR_NO_SPACE) {
      check(ext2fs_expand_dir(fs_, parent), "cannot grow a directory");
      err = ext2fs_link(fs_, parent, name.c_str(), ino, fileType);
    }
    check(err, "cannot link " + name);
  }
  noteName(parent, name, ino);
}

// An inode of 0 removes the name. A directory not in names_ needs no note, as lookup would list it
// from disk.
void Image::noteName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino) {
  auto known = names_.find(parent);
  if (known == names_.end()) return;
  if (ino) known->second[name] = ino;
  else known->second.erase(name);
}

// Puts the entry into the directory's last block without searching the earlier ones for room.
// False means this way does not fit and addLink has to use the library.
bool Image::appendName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino, int fileType) {
  // With metadata checksums each block ends in a checksum record that looks like an unused entry,
  // and the new name would overwrite it.
  if (name.empty() || name.size() > EXT2_NAME_LEN || ext2fs_has_feature_metadata_csum(fs_->super)) return false;
  // An entry takes 8 bytes plus the name, rounded up to a multiple of 4: a 5-character name needs
  // 16.
  const unsigned needed = EXT2_DIR_REC_LEN(static_cast<__u8>(name.size()));
  std::vector<char> block(fs_->blocksize);
  for (int round = 0; round < 2; ++round) {
    auto inode = readInode(parent);
    // Indexed, inline, casefolded and encrypted directories need more than a plain entry at the
    // end.
    if (inode.i_flags & (EXT2_INDEX_FL | EXT4_INLINE_DATA_FL | EXT4_CASEFOLD_FL | EXT4_ENCRYPT_FL)) return false;
    const std::uint64_t size = EXT2_I_SIZE(&inode);
    if (size == 0 || size % fs_->blocksize != 0) return false;
    blk64_t last = 0;
    if (ext2fs_bmap2(fs_, parent, reinterpret_cast<ext2_inode*>(&inode), nullptr, 0, size / fs_->blocksize - 1, nullptr,
                     &last) ||
        last == 0 || ext2fs_read_dir_block4(fs_, last, block.data(), 0, parent))
      return false;
    // The entry that runs to the block's end takes the new one in what it does not use.
    for (unsigned offset = 0; offset < fs_->blocksize;) {
      auto* entry = reinterpret_cast<ext2_dir_entry*>(block.data() + offset);
      unsigned length = 0;
      // A length under 8 could not hold an entry's header, and a length of 0 would keep the loop
      // in place forever.
      if (ext2fs_get_rec_len(fs_, entry, &length) || length < 8 || offset + length > fs_->blocksize) return false;
      if (offset + length < fs_->blocksize) {
        offset += length;
        continue;
      }
      // An entry with inode 0 is free and is taken over whole. Otherwise it shrinks to its own
      // need: at offset 24 in a 4096-byte block, with length 4072 and a 5-character name, it keeps
      // 16, and the new entry starts at 40 with length 4056, again reaching the block's end.
      const unsigned used = entry->inode ? EXT2_DIR_REC_LEN(static_cast<__u8>(ext2fs_dirent_name_len(entry))) : 0;
      if (length - used < needed) break;
      if (used > 0) {
        if (ext2fs_set_rec_len(fs_, used, entry)) return false;
        entry = reinterpret_cast<ext2_dir_entry*>(block.data() + offset + used);
      }
      if (ext2fs_set_rec_len(fs_, length - used, entry)) return false;
      entry->inode = ino;
      ext2fs_dirent_set_name_len(entry, static_cast<int>(name.size()));
      // Without the filetype feature this byte is the upper half of the name length and must be 0.
      ext2fs_dirent_set_file_type(entry, ext2fs_has_feature_filetype(fs_->super) ? fileType : 0);
      std::memcpy(entry->name, name.data(), name.size());
      check(ext2fs_write_dir_block4(fs_, last, block.data(), 0, parent), "cannot link " + name);
      return true;
    }
    // The second round reads the inode again and finds the newly added block as the last one.
    if (round == 0) check(ext2fs_expand_dir(fs_, parent), "cannot grow a directory");
  }
  return false;
}

// Returns false with nothing changed when the inode already has kLinkMax links.
bool Image::addHardLink(ext2_ino_t parent, const std::string& name, ext2_ino_t ino) {
  auto inode = readInode(ino);
  if (inode.i_links_count >= kLinkMax) return false;
  addLink(parent, name, ino, fileTypeOfMode(inode.i_mode));
  inode = readInode(ino);
  ++inode.i_links_count;
  writeInode(ino, inode);
  return true;
}

// Releases the attribute block and data blocks, then marks the inode deleted, and last gives its
// number back to the bitmap. The inode is read again after the library calls, since writing an
// older copy would restore pointers to freed blocks.
void Image::freeInode(ext2_ino_t ino, ext2_inode_large& inode) {
  bool dir = isDirectoryMode(inode.i_mode);
  if (inode.i_file_acl) check(ext2fs_free_ext_attr(fs_, ino, &inode), "cannot free extended attributes");
  inode = readInode(ino);
  // Devices and short symbolic links keep other data in i_block, which must not be taken for block
  // numbers.
  if (ext2fs_inode_has_valid_blocks2(fs_, reinterpret_cast<ext2_inode*>(&inode)))
    check(ext2fs_punch(fs_, ino, reinterpret_cast<ext2_inode*>(&inode), nullptr, 0, ~0ULL),
          "cannot free blocks of inode " + std::to_string(ino));
  inode = readInode(ino);
  inode.i_links_count = 0;
  inode.i_dtime = static_cast<std::uint32_t>(::time(nullptr));
  writeInode(ino, inode);
  // The last argument also lowers the group's count of directories.
  ext2fs_inode_alloc_stats2(fs_, ino, -1, dir ? 1 : 0);
}

void Image::removeName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino) {
  check(ext2fs_unlink(fs_, parent, name.c_str(), ino, 0), "cannot remove " + name);
  noteName(parent, name, 0);
}

// Removes an entry with everything below it, using a stack of levels. A level is removed once its
// children are gone, so no inode is left without a name leading to it.
void Image::unlinkEntry(ext2_ino_t parent, const std::string& name, ext2_ino_t ino) {
  // Deepest first, without recursion: a directory's names are listed once it is reached.
  struct Level {
    ext2_ino_t parent;
    std::string name;
    ext2_ino_t ino;
    std::vector<DirectoryEntry> children;
    bool listed = false;
  };
  std::vector<Level> levels;
  levels.push_back({parent, name, ino, {}});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.listed) {
      level.listed = true;
      if (isDirectoryMode(readInode(level.ino).i_mode)) level.children = list(level.ino, false);
    }
    if (level.children.empty()) {
      unlinkOne(level.parent, level.name, level.ino);
      levels.pop_back();
      continue;
    }
    DirectoryEntry child = std::move(level.children.back());
    level.children.pop_back();
    // Entries known not to be directories go at once; an unset type gets a level of its own, where
    // the inode's mode decides.
    if (child.type && *child.type != FileType::directory) {
      unlinkOne(level.ino, child.name, child.inodeNumber);
      continue;
    }
    // Copied because push_back can move the levels and leave the reference dangling.
    const ext2_ino_t at = level.ino;
    levels.push_back({at, std::move(child.name), child.inodeNumber, {}});
  }
}

// Removes one name and frees its inode when that was the last link. A directory must already be
// empty and is freed at once, as it has only one name.
void Image::unlinkOne(ext2_ino_t parent, const std::string& name, ext2_ino_t ino) {
  auto inode = readInode(ino);
  const bool dir = isDirectoryMode(inode.i_mode);
  removeName(parent, name, ino);
  inode = readInode(ino);
  if (dir) {
    // The inode number can be given to a new directory, which must not inherit these entries.
    names_.erase(ino);
    subdirectories_.erase(ino);
    auto parentInode = readInode(parent);
    if (parentInode.i_links_count > 1) {
      --parentInode.i_links_count;
    } else if (parentInode.i_links_count == 1) {
      // Past the links ext4 counts: counted again once its subdirectories are back under it.
      auto known = subdirectories_.find(parent);
      if (known == subdirectories_.end()) {
        // The name is already gone from the parent, so the listing leaves out the removed
        // directory and needs no decrement, unlike a number held from before.
        std::uint32_t count = 0;
        for (const auto& entry : list(parent, false)) count += entry.type == FileType::directory ? 1 : 0;
        known = subdirectories_.emplace(parent, count).first;
      } else if (known->second > 0) {
        --known->second;
      }
      // The 2 stands for the directory's own name and its ".": 10 subdirectories give a count of
      // 12. Once the inode counts again, the number in memory is dropped.
      if (known->second + 2 <= kLinkMax) {
        parentInode.i_links_count = static_cast<std::uint16_t>(known->second + 2);
        subdirectories_.erase(known);
      }
    }
    writeInode(parent, parentInode);
    freeInode(ino, inode);
    return;
  }
  if (inode.i_links_count > 1) {
    --inode.i_links_count;
    writeInode(ino, inode);
    return;
  }
  freeInode(ino, inode);
}

}  // namespace hostservice::ext4::detail
