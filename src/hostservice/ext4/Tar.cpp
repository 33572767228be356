// Tar export of an image and tar unpacking into a new image (libarchive).

#include "Writer.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/Whiteouts.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace hostservice::ext4 {
namespace {

// Serves as the size of the file data buffer, the limit of what TarOutput gathers, and the block
// size for reading an archive in unpack().
constexpr std::size_t kChunk = 1 << 20;
constexpr int kWriteBlock = 1 << 20;
// A file this large goes out spliced from the image where it can (smaller ones are read).
constexpr std::uint64_t kSpliceFrom = 64 << 10;

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

[[noreturn]] void archiveFailure(archive* a, ErrorCode code, const std::string& what) {
  const char* text = archive_error_string(a);
  throw HostError(code, what + (text ? std::string(": ") + text : std::string()));
}

// Warnings pass and the entry stands; only results worse than ARCHIVE_WARN throw.
void checkWrite(archive* a, int rc, const std::string& name) {
  if (rc < ARCHIVE_WARN) archiveFailure(a, ErrorCode::internalError, "cannot write tar entry " + name);
}

// A tar written into a descriptor: small pieces (headers, padding) gathered into large writes,
// large ones written as they come, and, where the descriptor is a pipe, a file's data spliced
// from the image file (libarchive then writes its count of bytes, which are not sent again).
class TarOutput {
 public:
  explicit TarOutput(int fd) : fd_(fd) {
    struct stat st{};
    // If fstat fails, the descriptor counts as no pipe and everything goes through ordinary
    // writes.
    pipe_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    pending_.reserve(kChunk);
  }

  // The writer libarchive calls.
  static la_ssize_t write(archive* a, void* self, const void* bytes, size_t size) {
    auto& out = *static_cast<TarOutput*>(self);
    try {
      // While spliced bytes are outstanding, a write only lowers the count. After 3 MiB were
      // spliced, three writes of 1 MiB take sent_ to 2 MiB, 1 MiB and 0, and the next write is
      // sent again.
      if (out.sent_ >= size) {
        out.sent_ -= size;
      } else if (out.sent_ > 0) {
        // A piece larger than the rest of the count would be partly sent already and partly new,
        // so the stream can no longer be continued correctly.
        throw HostError(ErrorCode::internalError, "tar data out of step with what was sent");
      } else if (size >= kChunk / 4) {
        // Pieces of 256 KiB and more are not copied. What was gathered earlier goes first, to keep
        // the order of the bytes.
        out.flush();
        out.writeAll(static_cast<const char*>(bytes), size);
      } else {
        // Keeps pending_ within its reserved 1 MiB: with 900 KiB held, a piece of 200 KiB first
        // sends the 900 and then starts a new batch.
        if (out.pending_.size() + size > kChunk) out.flush();
        out.pending_.insert(out.pending_.end(), static_cast<const char*>(bytes), static_cast<const char*>(bytes) + size);
      }
    } catch (const std::exception& e) {
      // An exception must not travel through libarchive's C code, so it is turned into an archive
      // error whose text archiveFailure() later picks up.
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }
  // Sends the last gathered bytes, among them the end-of-archive records; until then they may
  // exist only in pending_.
  static int close(archive* a, void* self) {
    try {
      static_cast<TarOutput*>(self)->flush();
    } catch (const std::exception& e) {
      archive_set_error(a, EIO, "%s", e.what());
      return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
  }

  // Sends `size` bytes of file `ino` of `image` from the image file; false, with nothing sent,
  // where the image cannot. The next `size` data bytes libarchive writes are counted, not sent.
  bool splice(const detail::Tree& image, ext2_ino_t ino, std::uint64_t size) {
    if (!pipe_) return false;
    // The entry's header may still be waiting in pending_, and it has to reach the pipe before the
    // data that bypasses it.
    flush();
    auto sent = image.splice(ino, 0, static_cast<std::size_t>(size), fd_);
    if (!sent) return false;
    // Part of the file is already in the pipe here, so falling back to reading it from the start
    // would send those bytes twice.
    if (*sent != size) throw HostError(ErrorCode::internalError, "short read of file data");
    sent_ = size;
    return true;
  }

  void flush() {
    writeAll(pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  void writeAll(const char* bytes, std::size_t size) {
    while (size > 0) {
      // A write may take only part of the bytes, so the loop goes on from where it stopped. An
      // interrupted call is repeated; a result of 0 counts as a failure, which keeps the loop from
      // spinning.
      auto n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw HostError(ErrorCode::internalError, std::string("cannot write tar: ") + std::strerror(errno));
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  int fd_;
  bool pipe_ = false;
  std::vector<char> pending_;
  std::uint64_t sent_ = 0;  // spliced bytes libarchive has yet to count
};

// Writes entries of one tree into one archive. The same exporter has to serve the whole archive,
// because linked_ remembers under which name a file with several links was first written.
class TarExporter {
 public:
  TarExporter(const detail::Tree& image, archive* a, bool skipSpecialFiles = false, TarOutput* output = nullptr)
      : image_(image), a_(a), buffer_(kChunk), skipSpecialFiles_(skipSpecialFiles), output_(output) {}

  // Writes what lies below the directory `dir`, named `prefix` ("" or ending in "/"), depth first
  // in directory order, however deep the tree: one name grows and shrinks as the walk goes down and
  // back up.
  void directory(ext2_ino_t dir, std::string prefix) {
    std::string name = std::move(prefix);
    // Only a lost+found directly below the image's root is left out; a directory of that name
    // deeper down, or below another starting point, is exported.
    const bool fromRoot = dir == image_.root();
    detail::walkDepthFirst(
        name.size(), image_.list(dir, false), [&](ext2_ino_t ino) { return image_.list(ino, false); },
        [&](std::size_t nameLength, const DirectoryEntry& child, bool top) -> std::optional<std::size_t> {
          if (fromRoot && top && child.name == "lost+found") return std::nullopt;
          // Drops what the previous sibling added. After the directory "a/b/" the length 4 is
          // handed back; its child makes "a/b/c", and the next child is cut to "a/b/" again before
          // its own name is added.
          name.resize(nameLength);
          name += child.name;
          // False comes back for files as well as for skipped entries, and in either case there is
          // nothing to go down into.
          if (!entry(child.inodeNumber, name)) return std::nullopt;
          return name.size();
        });
  }

  // Writes one entry; a directory's gets a "/" added to `name`, and true: what lies below it is
  // the caller's to write.
  bool entry(ext2_ino_t ino, std::string& name) {
    auto raw = image_.readInode(ino);
    auto inode = image_.toInode(raw);
    auto type = inode.type();
    if (type == FileType::socket) return false;  // tar has no socket entries
    // Leaves out devices and FIFOs; sockets are already gone by here.
    if (skipSpecialFiles_ && type != FileType::regular && type != FileType::directory && type != FileType::symbolicLink)
      return false;
    if (type == FileType::directory) name += '/';
    EntryPtr e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), inode.mode);
    archive_entry_set_uid(e.get(), inode.uid);
    archive_entry_set_gid(e.get(), inode.gid);
    // The extra time fields lie beyond the first 128 bytes of the inode, so they count only if the
    // inode says its extra part reaches to the end of the structure.
    auto hasExtra = raw.i_extra_isize >= sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
    auto m = detail::getTime(raw.i_mtime, raw.i_mtime_extra, hasExtra);
    auto at = detail::getTime(raw.i_atime, raw.i_atime_extra, hasExtra);
    auto ct = detail::getTime(raw.i_ctime, raw.i_ctime_extra, hasExtra);
    archive_entry_set_mtime(e.get(), m.seconds, m.nanoseconds);
    archive_entry_set_atime(e.get(), at.seconds, at.nanoseconds);
    archive_entry_set_ctime(e.get(), ct.seconds, ct.nanoseconds);
    // Added before the hard link check, so a hard link's header carries the attributes too.
    for (const auto& [key, value] : image_.xattrs(ino))
      archive_entry_xattr_add_entry(e.get(), key.c_str(), value.data(), value.size());

    // Directories are kept out because their link count rises with their subdirectories and says
    // nothing about second names.
    if (type != FileType::directory && inode.linksCount > 1) {
      // Keeps the first name only. If inode 20 was written as "a/x" and is met again as "b/y", the
      // second entry is a bare header linking to "a/x", which comes earlier in the tar as
      // unpacking needs.
      auto [it, first] = linked_.try_emplace(ino, name);
      if (!first) {
        archive_entry_set_hardlink(e.get(), it->second.c_str());
        archive_entry_set_size(e.get(), 0);
        checkWrite(a_, archive_write_header(a_, e.get()), name);
        return false;
      }
    }
    switch (type) {
      case FileType::regular:
        // The header states the length of the data, so exactly this many bytes have to follow it.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(inode.size));
        break;
      case FileType::symbolicLink:
        archive_entry_set_symlink(e.get(), image_.readLink(ino, raw).c_str());
        break;
      case FileType::characterDevice:
      case FileType::blockDevice:
        archive_entry_set_rdevmajor(e.get(), inode.deviceMajor);
        archive_entry_set_rdevminor(e.get(), inode.deviceMinor);
        break;
      default:
        break;
    }
    checkWrite(a_, archive_write_header(a_, e.get()), name);
    if (type == FileType::regular) {
      std::uint64_t offset = 0;
      // The size is tested first, so small files never force a flush. This runs after the header
      // was written, since the spliced data follows it directly; false leaves offset at 0 and the
      // file is read below.
      if (inode.size >= kSpliceFrom && output_ && output_->splice(image_, ino, inode.size)) {
        // libarchive counts the bytes and pads the entry; the output sends none of these.
        std::fill(buffer_.begin(), buffer_.end(), 0);
        // The offset ends at or beyond the size, so the reading loop below does nothing. A file of
        // 2.5 MiB gives pieces of 1, 1 and 0.5 MiB and leaves the offset at 3 MiB.
        for (; offset < inode.size; offset += buffer_.size()) {
          auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), inode.size - offset));
          if (archive_write_data(a_, buffer_.data(), count) < 0)
            archiveFailure(a_, ErrorCode::internalError, "cannot write tar data of " + name);
        }
      }
      while (offset < inode.size) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), inode.size - offset));
        auto got = image_.read(ino, offset, buffer_.data(), want);
        // A read may be short as long as it gets on. No bytes before the end would loop forever,
        // and the header has already promised the full size.
        if (got == 0) throw HostError(ErrorCode::internalError, "short read of " + name);
        if (archive_write_data(a_, buffer_.data(), got) < 0)
          archiveFailure(a_, ErrorCode::internalError, "cannot write tar data of " + name);
        offset += got;
      }
    }
    return type == FileType::directory;
  }

  const detail::Tree& image_;
  archive* a_;
  std::vector<char> buffer_;
  // The first name written for each inode with more than one link, as later hard link entries must
  // spell it.
  std::map<ext2_ino_t, std::string> linked_;
  bool skipSpecialFiles_;
  TarOutput* output_;
};

// An empty `rel` is the directory itself. The root needs its own case, or "/" and "a" would give
// "//a".
std::string joinPath(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  return dir == "/" ? "/" + rel : dir + "/" + rel;
}

// "/a/b/c" adds itself, "/a/b" and "/a", and stops before "/". It also stops at the first path
// already in the set, whose ancestors were added along with it.
void addWithAncestors(std::set<std::string>& set, std::string path) {
  while (path.size() > 1 && set.insert(path).second) path = path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
}

// Takes over only the times the archive really holds; the others stay as EntryTimes starts them,
// so a missing time is not mistaken for the epoch.
EntryTimes entryTimes(archive_entry* e) {
  EntryTimes t;
  if (archive_entry_mtime_is_set(e))
    t.modification = Timestamp{archive_entry_mtime(e), static_cast<std::uint32_t>(archive_entry_mtime_nsec(e))};
  if (archive_entry_atime_is_set(e))
    t.access = Timestamp{archive_entry_atime(e), static_cast<std::uint32_t>(archive_entry_atime_nsec(e))};
  if (archive_entry_ctime_is_set(e))
    t.change = Timestamp{archive_entry_ctime(e), static_cast<std::uint32_t>(archive_entry_ctime_nsec(e))};
  if (archive_entry_birthtime_is_set(e))
    t.creation =
        Timestamp{archive_entry_birthtime(e), static_cast<std::uint32_t>(archive_entry_birthtime_nsec(e))};
  return t;
}

}  // namespace

namespace detail {

// Reads the data of the entry whose header was read last, and gives 0 at its end. It is of use
// only until the next header is read, which skips whatever data is left.
ssize_t ArchiveSource::read(void* buffer, std::size_t length) {
  la_ssize_t n = archive_read_data(a_, buffer, length);
  return n < 0 ? -1 : static_cast<ssize_t>(n);
}

// Resolves ".." by text alone, without looking at the image: "a/../b" gives "b" and "a/.." gives
// "", the destination itself. A path that climbs above its start at any point, such as
// "a/../../b", gives none, even if it would come back down.
std::optional<std::string> entryPath(std::string_view name) {
  std::vector<std::string> parts;
  for (auto& part : splitPath(name)) {
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

namespace {

// A restricted-pax writer in large blocks with no padding past the end-of-archive records.
ArchivePtr newTarWriter() {
  ArchivePtr a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_none(a.get());
  archive_write_set_bytes_per_block(a.get(), kWriteBlock);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  return a;
}

ArchivePtr openTarWriter(const std::filesystem::path& tarFile) {
  auto a = newTarWriter();
  if (archive_write_open_filename(a.get(), tarFile.c_str()) != ARCHIVE_OK)
    archiveFailure(a.get(), ErrorCode::internalError, "cannot create " + tarFile.string());
  return a;
}

// Unblocked: `output` gathers and writes, and libarchive hands it each piece as it is.
ArchivePtr openTarWriter(TarOutput& output) {
  auto a = newTarWriter();
  // TarOutput::splice() depends on this as well: a header held back in a libarchive block would
  // come out after the file data it describes.
  archive_write_set_bytes_per_block(a.get(), 0);
  if (archive_write_open2(a.get(), &output, nullptr, TarOutput::write, TarOutput::close, nullptr) != ARCHIVE_OK)
    archiveFailure(a.get(), ErrorCode::internalError, "cannot write tar");
  return a;
}

// The sink ends an export by returning false; this becomes an archive error, so the next check of
// a write throws.
la_ssize_t writeToSink(archive* a, void* sink, const void* bytes, size_t size) {
  if ((*static_cast<const Reader::TarSink*>(sink))(bytes, size)) return static_cast<la_ssize_t>(size);
  archive_set_error(a, ECANCELED, "the reader stopped");
  return -1;
}

ArchivePtr openTarWriter(const Reader::TarSink& write) {
  auto a = newTarWriter();
  // The cast only fits the function into libarchive's untyped pointer; writeToSink() calls it as
  // const again. The sink is not copied and must outlive the archive.
  if (archive_write_open2(a.get(), const_cast<Reader::TarSink*>(&write), nullptr, writeToSink, nullptr, nullptr) != ARCHIVE_OK)
    archiveFailure(a.get(), ErrorCode::internalError, "cannot write tar");
  return a;
}

// Closing writes the end records and pushes out what is still held, so a full disk may show only
// here. Freeing the archive would close it too, but its result is ignored.
void finishTar(archive* a, const std::string& tarName) {
  if (archive_write_close(a) != ARCHIVE_OK) archiveFailure(a, ErrorCode::internalError, "cannot finish " + tarName);
}

// One object and what lies below it, as exportTree() describes.
void writeTree(const Tree& image, ext2_ino_t ino, const std::string& name, archive* a,
               const TreeExportOptions& options, TarOutput* output = nullptr) {
  // This entry comes before all others and describes the "./" directory from the options, not from
  // the image.
  if (const auto& dot = options.dotEntry) {
    EntryPtr e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), "./");
    // Permission bits, with set-id and sticky, are all that is taken from the options; 0755 gives
    // the mode 0x41ED.
    archive_entry_set_mode(e.get(), 0x4000 | (dot->permissions & 07777));
    archive_entry_set_uid(e.get(), dot->uid);
    archive_entry_set_gid(e.get(), dot->gid);
    archive_entry_set_mtime(e.get(), dot->mtime, 0);
    checkWrite(a, archive_write_header(a, e.get()), "./");
  }
  TarExporter exporter(image, a, options.skipSpecialFiles, output);
  try {
    if (!name.empty()) {
      auto top = name;
      // For a directory entry() turns "app" into "app/", which then is the prefix of everything
      // below it. For a file the entry is all there is to write.
      if (exporter.entry(ino, top)) exporter.directory(ino, std::move(top));
    } else {
      auto raw = image.readInode(ino);
      // Without a name only the contents are written, and only a directory has any.
      if ((raw.i_mode & 0xF000) != 0x4000) throw HostError(ErrorCode::invalidArgument, "not a directory");
      exporter.directory(ino, "");
    }
  } catch (...) {
    archive_write_fail(a);  // a broken tar gets no end records
    throw;
  }
}

}  // namespace

void exportTar(const Tree& image, const std::filesystem::path& tarFile) {
  auto a = openTarWriter(tarFile);
  // An empty prefix gives names relative to the root, such as "etc/hosts", and no entry for the
  // root itself.
  TarExporter(image, a.get()).directory(image.root(), "");
  finishTar(a.get(), tarFile.string());
}

void exportTree(const Tree& image, ext2_ino_t ino, const std::string& name, const std::filesystem::path& tarFile,
                const TreeExportOptions& options) {
  auto a = openTarWriter(tarFile);
  writeTree(image, ino, name, a.get(), options);
  finishTar(a.get(), tarFile.string());
}

void exportTree(const Tree& image, ext2_ino_t ino, const std::string& name, int fd, const TreeExportOptions& options) {
  // Declared before the archive so that it is destroyed after it, as the archive holds a pointer
  // to it for its callbacks.
  TarOutput output(fd);
  auto a = openTarWriter(output);
  // Passing the output is what allows splicing; exports to a file name or a sink leave it out and
  // read all data.
  writeTree(image, ino, name, a.get(), options, &output);
  finishTar(a.get(), "tar");
}

void exportTree(const Tree& image, ext2_ino_t ino, const std::string& name, const Reader::TarSink& write,
                const TreeExportOptions& options) {
  auto a = openTarWriter(write);
  writeTree(image, ino, name, a.get(), options);
  finishTar(a.get(), "tar");
}

}  // namespace detail

// Unpacks a tar below `destination` in a single pass, in archive order, so later entries act on
// what earlier ones made. Whiteout entries remove names and are not created themselves. An
// exception midway leaves the entries written so far.
void Formatter::Impl::unpack(const std::filesystem::path& tar, std::string_view destination,
                             const UnpackProgress& progress) {
  auto dest = normalizeImagePath(destination).value_or("/");
  if (!exists(dest)) {
    EntryOptions dir;
    dir.mode = 0x4000 | 0755;
    create(dest, dir);
  }
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  if (archive_read_open_filename(a.get(), tar.c_str(), kChunk) != ARCHIVE_OK)
    archiveFailure(a.get(), ErrorCode::invalidArgument, "cannot open archive " + tar.string());

  contentBytes_ = 0;
  progress_ = &progress;
  // Clears the pointer on each way out, exceptions included, because `progress` belongs to the
  // caller and may be gone after the call.
  struct ResetProgress {
    const UnpackProgress*& p;
    ~ResetProgress() { p = nullptr; }
  } reset{progress_};

  std::set<std::string> created;  // paths this unpack wrote, for opaque directories
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) archiveFailure(a.get(), ErrorCode::invalidArgument, "cannot read archive " + tar.string());
    const char* rawName = archive_entry_pathname(e);
    // The name may not be expressible in the current locale, so the UTF-8 form is tried before
    // giving up.
    if (!rawName) rawName = archive_entry_pathname_utf8(e);
    if (!rawName) throw HostError(ErrorCode::invalidArgument, "archive entry without a name in " + tar.string());
    auto rel = detail::entryPath(rawName);
    if (!rel)
      throw HostError(ErrorCode::invalidArgument,
                      "refusing archive entry outside the destination: " + std::string(rawName));
    auto full = joinPath(dest, *rel);
    auto slash = full.rfind('/');
    // For "/data/a/b" the parent is "/data/a" and the base "b". For "/a" the slash is at 0, and
    // cutting there would give an empty parent instead of "/".
    auto parent = slash == 0 ? std::string("/") : full.substr(0, slash);
    auto base = full.substr(slash + 1);

    using hostservice::detail::kOpaque, hostservice::detail::kWhiteout;
    // The check for an empty path keeps a destination whose own name starts with the prefix from
    // being taken for a whiteout.
    if (!rel->empty() && base.starts_with(kWhiteout)) {
      auto hidden = base.substr(kWhiteout.size());
      if (base == kOpaque) {
        // Spares what this archive has written, so the marker clears only older contents wherever
        // it stands among its siblings.
        removeChildrenExcept(parent, created);
      } else if (!hidden.starts_with(kWhiteout) && !hidden.empty() && hidden != "." && hidden != "..") {
        // Reached only if a plain name is left after the prefix. An empty one, "." and "..", or
        // one that starts with the prefix again, is skipped without removing anything.
        remove(joinPath(parent, hidden), false);
      }
      continue;
    }
    if (const char* hardlink = archive_entry_hardlink(e)) {
      // The target is counted from the destination, not from the link's own directory, and passes
      // the same check as an entry's name.
      auto target = detail::entryPath(hardlink);
      if (!target || target->empty())
        throw HostError(ErrorCode::invalidArgument,
                        "refusing hard link outside the destination: " + std::string(rawName) + " -> " + hardlink);
      link(full, joinPath(dest, *target));
      // Ancestors go in too, so a later opaque marker higher up does not remove a directory that
      // holds something new.
      addWithAncestors(created, full);
      continue;
    }
    EntryOptions options;
    options.mode = static_cast<std::uint16_t>(archive_entry_mode(e));
    // An entry without a file type is taken as a regular file: 0644 becomes 0x81A4.
    if ((options.mode & 0xF000) == 0) options.mode |= 0x8000;
    options.uid = static_cast<std::uint32_t>(archive_entry_uid(e));
    options.gid = static_cast<std::uint32_t>(archive_entry_gid(e));
    options.times = entryTimes(e);
    if (const char* symlink = archive_entry_symlink(e)) options.linkTarget = symlink;
    options.deviceMajor = static_cast<std::uint32_t>(archive_entry_rdevmajor(e));
    options.deviceMinor = static_cast<std::uint32_t>(archive_entry_rdevminor(e));
    const char* xname = nullptr;
    const void* xvalue = nullptr;
    std::size_t xsize = 0;
    archive_entry_xattr_reset(e);
    // The size is passed on because a value may hold zero bytes and need not end in one.
    while (archive_entry_xattr_next(e, &xname, &xvalue, &xsize) == ARCHIVE_OK)
      options.extendedAttributes[xname] = std::string(static_cast<const char*>(xvalue), xsize);
    // Lives through create() below, which has to take the data now: reading the next header moves
    // the archive past it.
    detail::ArchiveSource source(a.get());
    if ((options.mode & 0xF000) == 0x8000) options.content = &source;
    // An entry such as "a/.." stands for the destination itself. A directory may do so, but any
    // other type would put a file where the other entries need a directory.
    if (rel->empty() && (options.mode & 0xF000) != 0x4000)
      throw HostError(ErrorCode::invalidArgument, "archive entry replaces the destination: " + std::string(rawName));
    create(full, options);
    addWithAncestors(created, full);
  }
}

}  // namespace hostservice::ext4
