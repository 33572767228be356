/*
 * Builds an ext4 image: mke2fs lays out an empty file system in a new file, then entries are
 * written into it through libext2fs. Single entries and whole copied trees both end in createAt,
 * which replaces or merges what has the name, makes the inode, writes its content and sets its
 * attributes last. File content passes through one buffer shared by all files, and its zero blocks
 * become holes. close() must be the last call: it closes the library's view of the image before
 * the balloon is inflated, which opens the same file anew.
 */
#include "Writer.hpp"

#include <hostservice/Error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <fcntl.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hostservice::ext4 {
namespace {

// A multiple of each block size the constructor accepts, so a full buffer ends on a block boundary
// and only the end of a file can leave a partial block.
constexpr std::size_t kBufferSize = 1 << 20;
// Bytes of content between two starts of writeback, and between two looks at the host's free
// space.
constexpr std::uint64_t kWritebackStep = 8 << 20;
constexpr std::uint64_t kMinimumBlocks = 64;

// Takes the first executable match in these directories, in this order; PATH is not consulted.
std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw HostError(ErrorCode::unsupported, name + " was not found");
}

}  // namespace

void makeFileSystem(const std::filesystem::path& file, const FormatterOptions& options, std::uint64_t blocks,
                    const std::filesystem::path& content) {
  // Without 64bit a block number has 32 bits, which is why the constructor and the resize value
  // below stop at 0xFFFFFFFF blocks.
  std::string features = "^64bit,^metadata_csum,^uninit_bg";
  // A synced write commits only the inodes it changed (one block and its flushes) where the kernel
  // can (5.10 on); the full journal commit stays for everything else and for older kernels.
  features += options.journal ? ",has_journal,fast_commit" : ",^has_journal";
  // An image with a balloon is as large as it grows already: no room for more descriptors, but
  // for one that grows past its size by resize, as many as it grows to takes.
  const auto growsTo = options.growsTo / options.blockSize;
  // Three cases: without a balloon growthReserveOption decides; with one, growing to 64 GiB in
  // blocks of 4096 gives resize=16777216, if the image is smaller than that now; otherwise the
  // resize inode is left out.
  std::string reserve;
  if (options.room == 0) reserve = growthReserveOption(blocks);
  else if (growsTo > blocks) reserve = ",resize=" + std::to_string(std::min<std::uint64_t>(growsTo, 0xFFFFFFFFull));
  else features += ",^resize_inode";
  // assume_storage_prezeroed lets mke2fs skip writing zeros, so the file passed in must already
  // read as zeros where nothing was written. lazy_itable_init=0 leaves no inode tables for the
  // kernel to initialise after the mount.
  std::vector<std::string> args{"-q", "-F", "-t", "ext4", "-b", std::to_string(options.blockSize), "-O", features, "-E",
                                "lazy_itable_init=0,nodiscard,root_owner=0:0,assume_storage_prezeroed=1" + reserve,
                                "-m", "0", "-I", "256"};
  if (options.inodes > 0) args.insert(args.end(), {"-N", std::to_string(options.inodes)});
  if (options.journal && options.journalBytes > 0) {
    // Fast commits in a sixteenth of the journal, but no fewer than the kernel's own 256 blocks
    // (a synced write takes one or two; a full commit follows when they run out): beside a
    // journal of a given size mke2fs sizes them after the journal it would have chosen (16 MiB
    // more on a large file system), which every image would hold on the host.
    const auto journalMiB = std::max<std::uint64_t>(options.journalBytes >> 20, 4);
    // With blocks of 4096 the floor is 1024 KiB: a journal of 64 MiB gets 4096 KiB of fast
    // commits, one of 8 MiB would get 512 and is raised to 1024.
    const auto fastCommitKiB = std::max<std::uint64_t>(journalMiB * 1024 / 16, 256 * options.blockSize / 1024);
    args.insert(args.end(), {"-J", "size=" + std::to_string(journalMiB) +
                                       ",fast_commit_size=" + std::to_string(fastCommitKiB)});
  }
  if (!content.empty()) args.insert(args.end(), {"-d", content.string()});
  // The file and the block count are positional and come after the options. An absolute path
  // starts with a slash, so a file name with a leading dash is not read as an option.
  args.insert(args.end(), {std::filesystem::absolute(file).string(), std::to_string(blocks)});
  std::string output;
  int status = runTool("mke2fs", args, output);
  // A tool ended by a signal gives -1 and fails here too. What it printed becomes the end of the
  // message, so its trailing newlines go.
  if (status != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    throw HostError(ErrorCode::internalError, "cannot format " + file.string() + ": " + output);
  }
}

namespace {

// Compares with a fixed block of zeros, 64 KiB at a time; an empty range counts as zero.
bool isZero(const char* data, std::size_t size) {
  static const std::vector<char> zeros(64 * 1024, 0);
  while (size > 0) {
    auto n = std::min(size, zeros.size());
    if (std::memcmp(data, zeros.data(), n) != 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Where normalizeImagePath gives nothing, the path counts as the root, and the callers' rules for
// the root apply.
std::string normalized(std::string_view path) { return normalizeImagePath(path).value_or("/"); }

}  // namespace

// Runs the tool to its end and returns its exit status, or -1 if a signal ended it. Its standard
// output and error are appended to `output` in the order written. Throws only when the tool cannot
// be found or started; a nonzero status is for the caller to judge.
int runTool(const std::string& name, const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> all{findTool(name)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps the pipe out of processes other threads start meanwhile: one holding the
  // write end would delay the end of the output. The copies made as descriptors 1 and 2 do not
  // carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw HostError(ErrorCode::internalError, std::string("cannot create a pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so `rc` is what goes into the
  // message.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw HostError(ErrorCode::internalError, "cannot run " + name + ": " + std::strerror(rc));
  }
  char buf[4096];
  // Read to the end before waiting: a tool that fills the pipe would block, and waitpid with it.
  // The end comes once no write end is open, hence the parent closed its own above.
  while (true) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    // Keeps the tail, where a tool's last error stands: at 20096 bytes the first 11904 are dropped
    // and 8192 stay. Reading goes on, so the tool is not held up.
    if (output.size() > 16384) output.erase(0, output.size() - 8192);
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Works on the text alone and looks up nothing in the image: "a/b/../c" becomes "/a/c". A ".."
// above the root gives no path, or is dropped with clampAtRoot, so "/../x" becomes "/x". The
// result starts with a slash and ends in one only when it is the root.
std::optional<std::string> normalizeImagePath(std::string_view path, bool clampAtRoot) {
  std::vector<std::string> out;
  for (auto& part : detail::splitPath(path)) {
    if (part == "..") {
      if (out.empty()) {
        if (!clampAtRoot) return std::nullopt;
        continue;
      }
      out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string text;
  for (const auto& part : out) text += "/" + part;
  return text.empty() ? "/" : text;
}

// The order is fixed: the options are checked before a file is made, mke2fs formats the file, and
// only then does the library open it.
Formatter::Impl::Impl(const std::filesystem::path& file, const FormatterOptions& options)
    : file_(file), buffer_(kBufferSize), room_(options.room), growsTo_(options.growsTo), hostFloor_(options.hostFloor) {
  if (options.blockSize != 1024 && options.blockSize != 2048 && options.blockSize != 4096)
    throw HostError(ErrorCode::invalidArgument, "unsupported block size " + std::to_string(options.blockSize));
  // Rounded up to whole blocks: 300000 bytes in blocks of 4096 make 74. A size of 100000 makes 25,
  // which the minimum raises to 64.
  std::uint64_t blocks = (options.minimumSize + options.blockSize - 1) / options.blockSize;
  blocks = std::max(blocks, kMinimumBlocks);
  if (blocks > 0xFFFFFFFFull)
    throw HostError(ErrorCode::invalidArgument, "image size too large without the 64bit feature");
  createImageFile(file, blocks * options.blockSize);
  makeFileSystem(file, options, blocks);
  // Not before mke2fs has finished, as the library keeps its own copy of the superblock and works
  // from that.
  image_.emplace(file, true);
  // Serves only sync_file_range and fstatfs; content is written through the library. A failed open
  // raises no error, as writeContent tests the descriptor before using it.
  writeback_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// Makes an inode with one link and no content under `name`, which must be free in `parent`;
// createAt unlinks an earlier entry first. Directories and symbolic links do not come this way.
ext2_ino_t Formatter::Impl::newInode(ext2_ino_t parent, const std::string& name, std::uint16_t mode) {
  ext2_filsys fs = img().fs();
  ext2_ino_t ino = 0;
  detail::check(ext2fs_new_inode(fs, parent, mode, nullptr, &ino), "cannot allocate an inode for " + name);
  img().addLink(parent, name, ino, detail::fileTypeOfMode(mode));
  // ext2fs_new_inode only finds a free number. Until it is marked as taken here, the next search
  // could return it again.
  ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  ext2_inode_large inode{};
  inode.i_mode = mode;
  inode.i_links_count = 1;
  // Opening the empty inode's extents writes an empty extent header into it and sets its extents
  // flag, by which writeContent later chooses direct writes. This must come before the inode is
  // written.
  if ((mode & 0xF000) == 0x8000 && ext2fs_has_feature_extents(fs->super)) {
    ext2_extent_handle_t handle = nullptr;
    detail::check(ext2fs_extent_open2(fs, ino, reinterpret_cast<ext2_inode*>(&inode), &handle),
                  "cannot set up extents for " + name);
    ext2fs_extent_free(handle);
  }
  detail::check(ext2fs_write_new_inode(fs, ino, reinterpret_cast<ext2_inode*>(&inode)),
                "cannot write the inode of " + name);
  return ino;
}

namespace {

// Writes `size` bytes at byte `at` through the library, block by block.
errcode_t writeThroughFile(ext2_filsys fs, ext2_ino_t ino, const char* data, std::size_t size, std::uint64_t at) {
  ext2_file_t file = nullptr;
  errcode_t e = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &file);
  if (e) return e;
  e = ext2fs_file_llseek(file, at, EXT2_SEEK_SET, nullptr);
  // The library may take less than it was given, so the rest is offered again. No progress without
  // an error is made an error, or the loop would not end.
  while (!e && size > 0) {
    unsigned int written = 0;
    e = ext2fs_file_write(file, data, static_cast<unsigned int>(size), &written);
    if (!e && written == 0) e = EXT2_ET_SHORT_WRITE;
    data += written;
    size -= written;
  }
  // Closed after a failure too. Closing can write a block still held in the file's buffer, so its
  // error counts unless an earlier one is already known.
  errcode_t closed = ext2fs_file_close(file);
  return e ? e : closed;
}

// Writes whole blocks at block `first` of an extent-mapped file: allocates them as one range,
// then writes each mapped run in one request. Large channel writes bypass (and first flush)
// the library's block cache.
errcode_t writeWholeBlocks(ext2_filsys fs, ext2_ino_t ino, const char* data, blk64_t first, blk64_t count) {
  // The goal ~0 leaves the physical place to the library. The blocks lie beyond the end of the
  // file for now, as writeContent sets the size last, and they are marked initialised so that the
  // data written below is what a reader gets.
  errcode_t e = ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_INIT | EXT2_FALLOCATE_INIT_BEYOND_EOF, ino, nullptr, ~0ULL,
                                 first, count);
  if (e) return e;
  ext2_inode_large inode{};
  // Read after the allocation, which changed the extent root kept inside the inode.
  e = ext2fs_read_inode_full(fs, ino, reinterpret_cast<ext2_inode*>(&inode), sizeof inode);
  if (e) return e;
  ext2_extent_handle_t handle = nullptr;
  e = ext2fs_extent_open2(fs, ino, reinterpret_cast<ext2_inode*>(&inode), &handle);
  if (e) return e;
  const blk64_t end = first + count;
  blk64_t covered = 0;
  ext2fs_extent extent{};
  errcode_t walk = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  for (; !walk && !e; walk = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent)) {
    // The first step may land on an index entry of the root, which maps no data itself.
    if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) continue;
    if (extent.e_lblk >= end) break;
    // An extent can also hold blocks from earlier runs. With first 256, count 256 and an extent of
    // blocks 0 to 399, this writes 144 blocks, starting 256 into the extent.
    const blk64_t from = std::max<blk64_t>(extent.e_lblk, first);
    const blk64_t to = std::min<blk64_t>(extent.e_lblk + extent.e_len, end);
    if (from >= to) continue;
    if (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) {
      e = EXT2_ET_EXTENT_NOT_FOUND;  // the range was asked for initialised
      break;
    }
    e = io_channel_write_blk64(fs->io, extent.e_pblk + (from - extent.e_lblk), static_cast<int>(to - from),
                               data + (from - first) * fs->blocksize);
    covered += to - from;
  }
  ext2fs_extent_free(handle);
  // A gap in the mapping would lose data without a sign, so the blocks written must add up to
  // those asked for.
  if (!e && covered != count) e = EXT2_ET_EXTENT_NOT_FOUND;
  return e;
}

}  // namespace

// Reads the source to its end and returns the number of bytes read. Errors of the library stop
// both loops and are thrown at the end; a failed read throws at once.
std::uint64_t Formatter::Impl::writeContent(ext2_ino_t ino, ContentSource& source) {
  ext2_filsys fs = img().fs();
  const std::size_t blockSize = fs->blocksize;
  const bool mapped = (img().readInode(ino).i_flags & EXT4_EXTENTS_FL) != 0;
  std::uint64_t pos = 0;
  errcode_t err = 0;
  bool end = false;
  // A run starts on a block boundary: its whole blocks go in directly, a partial last
  // block through the library.
  auto writeRun = [&](const char* data, std::size_t size, std::uint64_t at) -> errcode_t {
    // With blocks of 4096, 10000 bytes at 8192 give 8192 bytes written directly as blocks 2 and 3,
    // and 1808 through the library at 16384. Without extents everything takes the second way.
    std::size_t whole = mapped && at % blockSize == 0 ? size / blockSize * blockSize : 0;
    if (whole > 0) {
      if (errcode_t e = writeWholeBlocks(fs, ino, data, at / blockSize, whole / blockSize)) return e;
    }
    if (size == whole) return 0;
    return writeThroughFile(fs, ino, data + whole, size - whole, at + whole);
  };
  while (!err && !end) {
    std::size_t filled = 0;
    // A source may return less than asked. Filling the buffer keeps `pos` on a block boundary and
    // lets zero blocks be recognised whole.
    while (filled < buffer_.size()) {
      ssize_t n = source.read(buffer_.data() + filled, buffer_.size() - filled);
      if (n < 0) throw HostError(ErrorCode::internalError, "reading the content of a file failed");
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    // Write non-zero runs of whole blocks; all-zero blocks stay holes.
    std::size_t runStart = 0;
    std::size_t i = 0;
    // Three blocks of data, zeros, data make two runs: the first is written when the zeros are
    // met, the second after the loop at byte 8192. A partial last block is written even if it is
    // all zeros.
    while (!err && i < filled) {
      std::size_t len = std::min(blockSize, filled - i);
      if (len == blockSize && isZero(buffer_.data() + i, len)) {
        if (i > runStart) err = writeRun(buffer_.data() + runStart, i - runStart, pos + runStart);
        runStart = i + len;
      }
      i += len;
    }
    if (!err && filled > runStart) err = writeRun(buffer_.data() + runStart, filled - runStart, pos + runStart);
    pos += filled;
    contentBytes_ += filled;
    unflushed_ += filled;
    // The count carries over from file to file, so many small files start writeback as well as one
    // large one.
    if (!err && unflushed_ >= kWritebackStep && writeback_) {
      ::sync_file_range(writeback_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // only a head start
      unflushed_ = 0;
      struct statfs host{};
      // Stops with the text of a full disk while the host still has some room left. A floor of
      // zero turns this off, and a failed fstatfs does not stop the writing.
      if (hostFloor_ > 0 && ::fstatfs(writeback_.get(), &host) == 0 &&
          static_cast<std::uint64_t>(host.f_bavail) * static_cast<std::uint64_t>(host.f_bsize) < hostFloor_)
        throw HostError(ErrorCode::internalError, "cannot write file content: " + std::string(std::strerror(ENOSPC)));
    }
    // Reports the total over all files written so far, not the bytes of this one.
    if (progress_ && *progress_ && filled) (*progress_)(contentBytes_);
  }
  if (!err) {
    // Needed even after a complete write: whole blocks were added beyond the end of the file, and
    // zeros at the end left no blocks, so neither gave the file its length.
    ext2_file_t file = nullptr;
    err = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &file);
    if (!err) {
      err = ext2fs_file_set_size2(file, pos);
      errcode_t closed = ext2fs_file_close(file);
      if (!err) err = closed;
    }
  }
  detail::check(err, "cannot write file content");
  return pos;
}

// Reads the inode afresh, so the size and block mapping set before stay as they are. The file type
// also stays: only the permission bits come from options.mode.
void Formatter::Impl::setAttributes(ext2_ino_t ino, const EntryOptions& options) {
  auto inode = img().readInode(ino);
  inode.i_mode = static_cast<std::uint16_t>((inode.i_mode & 0xF000) | (options.mode & 07777));
  // Owner numbers have 32 bits, kept in two halves: uid 100000 is stored as 34464 low and 1 high.
  inode.i_uid = static_cast<std::uint16_t>(options.uid & 0xFFFF);
  inode.osd2.linux2.l_i_uid_high = static_cast<std::uint16_t>(options.uid >> 16);
  inode.i_gid = static_cast<std::uint16_t>(options.gid & 0xFFFF);
  inode.osd2.linux2.l_i_gid_high = static_cast<std::uint16_t>(options.gid >> 16);
  constexpr std::uint16_t extraSize = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
  // The finer parts of the times and the creation time lie in the inode's extra space, which is
  // read only as far as this size says.
  if (inode.i_extra_isize < extraSize) inode.i_extra_isize = extraSize;
  Timestamp now{static_cast<std::int64_t>(::time(nullptr)), 0};
  const auto& t = options.times;
  // A missing modification time becomes now, and missing access and change times follow the
  // modification time. A missing creation time leaves the field untouched.
  auto modification = t.modification.value_or(now);
  detail::setTime(inode.i_atime, inode.i_atime_extra, t.access.value_or(modification));
  detail::setTime(inode.i_mtime, inode.i_mtime_extra, modification);
  detail::setTime(inode.i_ctime, inode.i_ctime_extra, t.change.value_or(modification));
  if (t.creation) detail::setTime(inode.i_crtime, inode.i_crtime_extra, *t.creation);
  auto type = inode.i_mode & 0xF000;
  if (type == 0x2000 || type == 0x6000) {
    auto major = options.deviceMajor, minor = options.deviceMinor;
    // Small numbers use the old form in the first word: 8 and 1 give 2049. Others leave it zero,
    // which tells the kernel to read the second word, with the minor number split around the
    // major: 259 and 300 give 0x11032C.
    if (major < 256 && minor < 256) {
      inode.i_block[0] = major * 256 + minor;
      inode.i_block[1] = 0;
    } else {
      inode.i_block[0] = 0;
      inode.i_block[1] = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    }
  }
  img().writeInode(ino, inode);
  // After writeInode, as setXattrs gets only the inode's number and does not see this local copy.
  img().setXattrs(ino, options.extendedAttributes);
}

void Formatter::Impl::create(std::string_view path, const EntryOptions& options) {
  std::uint16_t type = options.mode & 0xF000;
  if (type == 0) type = 0x8000;
  auto norm = normalized(path);
  // The root is there since mke2fs ran, so an entry for it can only change its attributes.
  if (norm == "/") {
    if (type != 0x4000) throw HostError(ErrorCode::invalidArgument, "the root can only be a directory");
    setAttributes(EXT2_ROOT_INO, options);
    return;
  }
  auto [parent, name] = img().parentOf(norm, true);
  createAt(parent, name, options, norm);
}

// Puts an entry into a directory already resolved and returns its inode. A mode without type bits
// means a regular file. `shown` serves only the error messages: create passes the whole path,
// copyFrom the bare name.
ext2_ino_t Formatter::Impl::createAt(ext2_ino_t parent, const std::string& name, const EntryOptions& options,
                                     const std::string& shown) {
  std::uint16_t type = options.mode & 0xF000;
  if (type == 0) type = 0x8000;
  if (ext2_ino_t existing = img().lookup(parent, name)) {
    auto inode = img().readInode(existing);
    // A directory over a directory keeps its children and only takes the new attributes; in the
    // other cases the old entry is unlinked first.
    if ((inode.i_mode & 0xF000) == 0x4000 && type == 0x4000) {
      setAttributes(existing, options);
      return existing;
    }
    img().unlinkEntry(parent, name, existing);
  }
  ext2_filsys fs = img().fs();
  ext2_ino_t ino = 0;
  switch (type) {
    case 0x4000:
      ino = img().makeDirectory(parent, name);
      break;
    case 0xA000: {
      if (!options.linkTarget || options.linkTarget->empty())
        throw HostError(ErrorCode::invalidArgument, "symbolic link without a target: " + shown);
      // A target must fit one block with its ending zero byte: at most 4095 bytes in blocks of
      // 4096.
      if (options.linkTarget->size() >= fs->blocksize)
        throw HostError(ErrorCode::invalidArgument, "symbolic link target too long: " + shown);
      ino = img().makeSymlink(parent, name, *options.linkTarget);
      break;
    }
    case 0x8000:
      ino = newInode(parent, name, static_cast<std::uint16_t>(type | (options.mode & 07777)));
      if (options.content) writeContent(ino, *options.content);
      break;
    case 0x1000:
    case 0x2000:
    case 0x6000:
    case 0xC000:
      ino = newInode(parent, name, static_cast<std::uint16_t>(type | (options.mode & 07777)));
      break;
    default:
      throw HostError(ErrorCode::invalidArgument, "unsupported file type for " + shown);
  }
  // Last, so that it works on the inode as the content left it. Device numbers are stored here
  // too.
  setAttributes(ino, options);
  return ino;
}

void Formatter::Impl::link(std::string_view path, std::string_view existingPath) {
  ext2_ino_t target = img().resolve(normalized(existingPath), false);
  auto inode = img().readInode(target);
  if ((inode.i_mode & 0xF000) == 0x4000)
    throw HostError(ErrorCode::invalidArgument, "cannot hard-link a directory: " + std::string(existingPath));
  auto norm = normalized(path);
  if (norm == "/") throw HostError(ErrorCode::invalidArgument, "cannot replace the root");
  auto [parent, name] = img().parentOf(norm, true);
  if (ext2_ino_t existing = img().lookup(parent, name)) {
    // The name already leads to this inode. Unlinking it first could drop the last link to the
    // very file about to be linked.
    if (existing == target) return;
    img().unlinkEntry(parent, name, existing);
  }
  if (!img().addHardLink(parent, name, target))
    throw HostError(ErrorCode::invalidArgument, std::string(path) + ": too many links");
}

// Takes a name away or, with directoryWhiteout, empties a directory but leaves it in place. What
// does not exist is passed over silently, and so is a whiteout of something other than a
// directory.
void Formatter::Impl::remove(std::string_view path, bool directoryWhiteout) {
  auto norm = normalized(path);
  ext2_ino_t parent = 0, ino = EXT2_ROOT_INO;
  if (norm != "/") {
    std::string name;
    try {
      std::tie(parent, name) = img().parentOf(norm, false);
    } catch (const HostError& e) {
      // A missing parent means there is nothing to remove; other errors go on to the caller.
      if (e.code() == ErrorCode::notFound) return;
      throw;
    }
    ino = img().lookup(parent, name);
    if (!ino) return;
    if (!directoryWhiteout) {
      img().unlinkEntry(parent, name, ino);
      return;
    }
  } else if (!directoryWhiteout) {
    throw HostError(ErrorCode::invalidArgument, "cannot remove the root");
  }
  if ((img().readInode(ino).i_mode & 0xF000) != 0x4000) return;
  for (const auto& child : img().list(ino, false)) img().unlinkEntry(ino, child.name, child.inodeNumber);
}

// `keep` holds full paths such as "/a/b". A directory not in it is unlinked without being walked,
// so to keep something deeper each directory between it and `path` must be in the set too.
void Formatter::Impl::removeChildrenExcept(const std::string& path, const std::set<std::string>& keep) {
  ext2_ino_t dir = 0;
  try {
    dir = img().resolve(path, true);
  } catch (const HostError& e) {
    if (e.code() == ErrorCode::notFound) return;
    throw;
  }
  if ((img().readInode(dir).i_mode & 0xF000) != 0x4000) return;
  // Down the directories kept, however deep: one path grows and shrinks as the walk goes.
  struct Below {
    ext2_ino_t dir;
    std::size_t pathLength;
  };
  // The root becomes empty text, so that adding a slash and a name gives "/name" and matches the
  // paths in `keep`.
  std::string childPath = path == "/" ? "" : path;
  detail::walkDepthFirst(
      Below{dir, childPath.size()}, img().list(dir, false), [&](ext2_ino_t ino) { return img().list(ino, false); },
      [&](const Below& level, const DirectoryEntry& child, bool) -> std::optional<Below> {
        // Cuts off what earlier siblings and their children added: after "/a/b/c", the level of
        // "/a" goes back to two characters and goes on with "/a/d".
        childPath.resize(level.pathLength);
        childPath += '/';
        childPath += child.name;
        if (childPath == "/lost+found") return std::nullopt;  // belongs to the file system, not to a layer
        if (!keep.count(childPath)) {
          img().unlinkEntry(level.dir, child.name, child.inodeNumber);
          return std::nullopt;
        }
        if (child.type != FileType::directory) return std::nullopt;
        return Below{child.inodeNumber, childPath.size()};
      });
}

namespace {

// The content of a file of a tree, read in order.
class TreeContent : public ContentSource {
 public:
  // Keeps only a reference, so the tree must outlive this object.
  TreeContent(const detail::Tree& tree, ext2_ino_t ino, std::uint64_t size) : tree_(tree), ino_(ino), size_(size) {}
  ssize_t read(void* buffer, std::size_t length) override {
    if (offset_ >= size_) return 0;
    const auto got = tree_.read(ino_, offset_, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset_)));
    if (got == 0) return -1;  // shorter than its size
    offset_ += got;
    return static_cast<ssize_t>(got);
  }

 private:
  const detail::Tree& tree_;
  ext2_ino_t ino_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

// What create() takes to make a copy of the inode `ino` of `tree`, but its content.
EntryOptions copiedOptions(const detail::Tree& tree, ext2_ino_t ino, const ext2_inode_large& raw) {
  const auto inode = tree.toInode(raw);
  EntryOptions options;
  options.mode = inode.mode;
  options.uid = inode.uid;
  options.gid = inode.gid;
  // Short inodes lack the extra space, so getTime is told whether the extra fields can be used. A
  // creation time is copied only when that space exists and the field is not zero.
  const bool extra = raw.i_extra_isize >= sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
  options.times.access = detail::getTime(raw.i_atime, raw.i_atime_extra, extra);
  options.times.modification = detail::getTime(raw.i_mtime, raw.i_mtime_extra, extra);
  options.times.change = detail::getTime(raw.i_ctime, raw.i_ctime_extra, extra);
  if (extra && raw.i_crtime) options.times.creation = detail::getTime(raw.i_crtime, raw.i_crtime_extra, extra);
  options.extendedAttributes = tree.xattrs(ino);
  if (inode.isSymlink()) options.linkTarget = tree.readLink(ino, raw);
  options.deviceMajor = inode.deviceMajor;
  options.deviceMinor = inode.deviceMinor;
  return options;
}

}  // namespace

// Copies the tree's contents into this image's root, the root's own attributes first, then each
// entry through createAt.
void Formatter::Impl::copyFrom(const std::filesystem::path& from) {
  const auto tree = detail::openTree(from);
  const ext2_ino_t root = tree->root();
  {
    const auto raw = tree->readInode(root);
    setAttributes(EXT2_ROOT_INO, copiedOptions(*tree, root, raw));
  }
  std::map<ext2_ino_t, ext2_ino_t> linked;  // of files of several names: the copy of each
  // However deep the tree: a level is the directory its entries are copied into.
  detail::walkDepthFirst(
      ext2_ino_t{EXT2_ROOT_INO}, tree->list(root, false), [&](ext2_ino_t ino) { return tree->list(ino, false); },
      [&](ext2_ino_t into, const DirectoryEntry& child, bool top) -> std::optional<ext2_ino_t> {
        if (top && child.name == "lost+found") return std::nullopt;  // the file system's own
        const auto raw = tree->readInode(child.inodeNumber);
        const bool directory = (raw.i_mode & 0xF000) == 0x4000;
        if (!directory && raw.i_links_count > 1) {
          // The first name met of a file with several is copied whole, and later ones are linked
          // to that copy: if inode 40 became 15, its second name becomes a link to 15. Directories
          // are left out, as their subdirectories add to their link count.
          if (auto known = linked.find(child.inodeNumber); known != linked.end()) {
            if (!img().addHardLink(into, child.name, known->second))
              throw HostError(ErrorCode::invalidArgument, child.name + ": too many links");
            return std::nullopt;
          }
        }
        auto options = copiedOptions(*tree, child.inodeNumber, raw);
        // Declared outside the condition because options.content points to it until createAt
        // returns.
        std::optional<TreeContent> content;
        if ((raw.i_mode & 0xF000) == 0x8000)
          options.content = &content.emplace(*tree, child.inodeNumber, EXT2_I_SIZE(&raw));
        const ext2_ino_t made = createAt(into, child.name, options, child.name);
        // Has the walk go down into the source directory, with its copy as the place for the
        // children.
        if (directory) return made;
        if (raw.i_links_count > 1) linked.emplace(child.inodeNumber, made);
        return std::nullopt;
      });
}

// Only notFound becomes false; a file system that cannot be read still throws.
bool Formatter::Impl::exists(std::string_view path) const {
  try {
    img().resolve(normalized(path), false);
    return true;
  } catch (const HostError& e) {
    if (e.code() == ErrorCode::notFound) return false;
    throw;
  }
}

void Formatter::Impl::close() {
  img().close();
  // The library's handle must be gone before inflateBalloon opens the image and changes its
  // bitmaps. No entry can be added after this. The growth limit is recorded only for an image with
  // a balloon.
  image_.reset();
  if (room_ > 0) inflateBalloon(file_, room_);
  if (room_ > 0 && growsTo_ > 0) setGrowthLimit(file_, growsTo_);
}

Formatter::Formatter(const std::filesystem::path& image, FormatterOptions options)
    : impl_(std::make_unique<Impl>(image, options)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Formatter::~Formatter() = default;

void Formatter::create(std::string_view path, const EntryOptions& options) { impl_->create(path, options); }
void Formatter::link(std::string_view path, std::string_view existingPath) { impl_->link(path, existingPath); }
void Formatter::remove(std::string_view path, bool directoryWhiteout) { impl_->remove(path, directoryWhiteout); }
bool Formatter::exists(std::string_view path) const { return impl_->exists(path); }
void Formatter::unpack(const std::filesystem::path& tar, std::string_view destination,
                       const UnpackProgress& progress) {
  impl_->unpack(tar, destination, progress);
}
void Formatter::applyLayer(ContentSource& layer, std::string_view name) { impl_->applyLayer(layer, name); }
void Formatter::copyFrom(const std::filesystem::path& from) { impl_->copyFrom(from); }
void Formatter::close() { impl_->close(); }

}  // namespace hostservice::ext4
