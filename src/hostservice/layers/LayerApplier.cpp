#include "LayerApplier.hpp"
#include "LayerChunks.hpp"
#include "LayerEntries.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/InTree.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace hostservice::daemon {
namespace fs = std::filesystem;

namespace {

// A file system that cannot take more fails the whole layer; anything else leaves one entry out.
bool failsLayer(int error) { return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS; }

// Why an entry is left out (or, for the errors above, why the layer fails).
struct Failure {
  int error;
  const char* call;
};

[[noreturn]] void refuse(const char* call, int error = errno) { throw Failure{error, call}; }

// A failure that does not stop the entry (an owner, a mode, an attribute the file system will
// not take) still fails the layer when the file system is full or failing.
void soft(bool ok, const char* call) {
  if (!ok && failsLayer(errno)) refuse(call);
}

// `path` below the root, resolved as if the root were `/`, in the root's file system (the tree
// an applier writes is one); a look-up a rename spoiled is made again, a few times at most.
int openInRoot(int root, const std::string& path, int flags) {
  return hostservice::detail::openInTree(root, path, flags, 0, RESOLVE_NO_XDEV);
}

// The directory `name` right in the directory `at`: nothing followed, no mount crossed. A symlink
// there fails with ELOOP.
int openDirectoryIn(int at, const std::string& name) {
  return hostservice::detail::openInTree(at, name, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
}

// The names in the directory `fd` (but "." and ".."), with their types as the directory gives them.
std::vector<std::pair<std::string, unsigned char>> namesIn(int fd) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) refuse("openat");
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int error = errno;
    ::close(own);
    refuse("fdopendir", error);
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name, e->d_type);
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) refuse("readdir", error);
  return names;
}

// Removes `name` in the directory `fd` and, for a directory, everything below it; nothing is
// followed. Nothing there is no failure.
void removeAt(int fd, const std::string& name) {
  if (const char* call = hostservice::detail::removeBeneath(fd, name)) refuse(call);
}

timespec mtimeOf(archive_entry* e) {
  return timespec{static_cast<time_t>(archive_entry_mtime(e)), archive_entry_mtime_nsec(e)};
}

class Applier {
 public:
  Applier(std::string layer, const fs::path& root, Whiteouts whiteouts) : layer_(std::move(layer)), whiteouts_(whiteouts) {
    root_ = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_)
      throw HostError(ErrorCode::internalError, "cannot open " + root.string() + ": " + std::strerror(errno));
  }

  // Applies one entry, whose data `in` reads next.
  void apply(archive* in, archive_entry* e) {
    std::optional<layers::Entry> entry;
    try {
      entry = layers::interpret(e);
      if (!entry) return;  // the root itself, or a name leading out of it
      applyEntry(in, e, *entry);
    } catch (const layers::Refused& r) {
      throw layers::RefusedLayer(layer_, r);
    } catch (const Failure& r) {
      const auto name = layers::shown(entry->name.path);
      if (failsLayer(r.error))
        throw HostError(ErrorCode::internalError, "cannot apply layer " + layer_ + ": " + name + ": " + r.call +
                                                      ": " + std::strerror(r.error));
      spdlog::debug("layer {}: {} left out: {}: {}", layer_, name, r.call, std::strerror(r.error));
    }
  }

  // Directory times, once nothing more is written in them.
  void finish() {
    for (auto it = directoryTimes_.rbegin(); it != directoryTimes_.rend(); ++it) {
      UniqueFd fd(openInRoot(root_.get(), it->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      struct stat st{};
      if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != it->dev || st.st_ino != it->ino) continue;
      const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
      ::futimens(fd.get(), times);
    }
  }

 private:
  struct Directory {
    std::string path;  // below the root, as the layer names it
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void applyEntry(archive* in, archive_entry* e, const layers::Entry& entry) {
    const std::string& name = entry.name.path;
    const std::string& base = entry.name.base;
    const Directory& parent = directory(entry.name.parent);
    int at = parent.fd.get();
    if (entry.action == layers::Action::nothing) return;
    if (entry.action == layers::Action::opaque) {
      UniqueFd dir(::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) refuse("openat");
      forget();
      keepOnlyWritten(dir.get(), parent.dev, parent.ino);
      if (whiteouts_ == Whiteouts::asOverlay) {
        UniqueFd readable(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable || ::fsetxattr(readable.get(), "trusted.overlay.opaque", "y", 1, 0) != 0)
          unwritable(name, "fsetxattr");
      }
      return;
    }
    if (entry.action == layers::Action::hide) {
      const std::string& hidden = entry.hidden;
      forget();
      removeAt(at, hidden);
      if (whiteouts_ == Whiteouts::asOverlay) {
        if (::mknodat(at, hidden.c_str(), S_IFCHR, makedev(0, 0)) != 0) unwritable(name, "mknodat");
        written_.insert(key(parent.dev, parent.ino, hidden));
      }
      return;
    }

    const bool hardlink = entry.action == layers::Action::link;
    std::optional<Directory> linkParent;
    const std::string& linkBase = entry.target.base;
    if (hardlink) {
      linkParent = open(entry.target.parent, false);
      if (linkParent->ino == parent.ino && linkParent->dev == parent.dev && linkBase == base) return;  // itself
    }
    const auto type = archive_entry_filetype(e);
    const bool directoryEntry = !hardlink && type == AE_IFDIR;

    // A directory replaces nothing it already is; anything else replaces what is there.
    struct stat existing{};
    bool exists = ::fstatat(at, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) refuse("fstatat");
    if (exists && !(directoryEntry && S_ISDIR(existing.st_mode))) {
      if (!S_ISREG(existing.st_mode)) forget();  // a directory or link that paths went through
      removeAt(at, base);
      exists = false;
    }
    written_.insert(key(parent.dev, parent.ino, base));

    if (hardlink) {
      // No more names than ext4 holds, whatever this file system would take.
      struct stat target{};
      if (::fstatat(linkParent->fd.get(), linkBase.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
          target.st_nlink >= layers::kLinkMax)
        throw layers::Refused(name, "too many links");
      if (::linkat(linkParent->fd.get(), linkBase.c_str(), at, base.c_str(), 0) != 0) {
        if (errno == EMLINK) throw layers::Refused(name, "too many links");
        refuse("linkat");
      }
      return;
    }
    const uid_t uid = static_cast<uid_t>(archive_entry_uid(e));
    const gid_t gid = static_cast<gid_t>(archive_entry_gid(e));
    const mode_t mode = archive_entry_perm(e);
    const timespec times[2] = {{0, UTIME_OMIT}, mtimeOf(e)};
    switch (type) {
      case AE_IFREG: {
        UniqueFd fd(::openat(at, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) refuse("openat");
        try {
          writeData(in, fd.get(), archive_entry_size(e));
        } catch (const Failure&) {
          ::unlinkat(at, base.c_str(), 0);  // no part of a file
          throw;
        }
        setAttributes(fd.get(), e, uid, gid, mode);
        soft(::futimens(fd.get(), times) == 0, "futimens");
        return;
      }
      case AE_IFDIR: {
        if (!exists && ::mkdirat(at, base.c_str(), 0700) != 0) refuse("mkdirat");
        UniqueFd fd(::openat(at, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) refuse("openat");
        setAttributes(fd.get(), e, uid, gid, mode);
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) refuse("fstat");
        directoryTimes_.push_back({name, st.st_dev, st.st_ino, times[1]});
        // What comes next is most often in it.
        cached_ = Directory{name, std::move(fd), st.st_dev, st.st_ino};
        cachedValid_ = true;
        return;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (!target || ::symlinkat(target, at, base.c_str()) != 0) refuse("symlinkat", target ? errno : EINVAL);
        soft(::fchownat(at, base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0, "fchownat");
        soft(::utimensat(at, base.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
        return;
      }
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO: {
        const mode_t kind = type == AE_IFCHR ? S_IFCHR : type == AE_IFBLK ? S_IFBLK : S_IFIFO;
        if (::mknodat(at, base.c_str(), kind | 0600, type == AE_IFIFO ? 0 : archive_entry_rdev(e)) != 0) refuse("mknodat");
        soft(::fchownat(at, base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0, "fchownat");
        // After the owner, which clears set-id bits. The node was just made, so the name is it.
        if (::syscall(SYS_fchmodat2, at, base.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
          soft(errno == ENOSYS && ::fchmodat(at, base.c_str(), mode, 0) == 0, "fchmodat");
        soft(::utimensat(at, base.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
        return;
      }
      default:
        refuse("make", EINVAL);  // sockets and unknown kinds
    }
  }

  // A whiteout the overlay would not see fails the layer: what it hides would show.
  [[noreturn]] void unwritable(const std::string& name, const char* call) {
    throw HostError(ErrorCode::internalError, "cannot apply layer " + layer_ + ": " + name + ": " + call +
                                                  ": " + std::strerror(errno));
  }

  // Owner, then mode (a change of owner clears set-id bits), then extended attributes (it also
  // clears file capabilities).
  static void setAttributes(int fd, archive_entry* e, uid_t uid, gid_t gid, mode_t mode) {
    soft(::fchown(fd, uid, gid) == 0, "fchown");
    soft(::fchmod(fd, mode) == 0, "fchmod");
    for (const auto& [name, value] : layers::attributes(e))
      soft(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0, "fsetxattr");
  }

  // The entry's data at its offsets: what lies between blocks stays a hole.
  void writeData(archive* in, int fd, la_int64_t size) {
    if (size <= 0) return;
    const void* buffer;
    size_t length;
    la_int64_t offset;
    la_int64_t end = 0;
    int rc;
    while ((rc = archive_read_data_block(in, &buffer, &length, &offset)) == ARCHIVE_OK) {
      const char* bytes = static_cast<const char*>(buffer);
      for (size_t done = 0; done < length;) {
        ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
        if (n < 0) {
          if (errno == EINTR) continue;
          refuse("write");
        }
        done += static_cast<size_t>(n);
      }
      end = std::max(end, offset + static_cast<la_int64_t>(length));
    }
    if (rc != ARCHIVE_EOF) {
      std::string message = archive_error_string(in) ? archive_error_string(in) : "unknown error";
      throw HostError(ErrorCode::internalError, "cannot read layer " + layer_ + ": " + message);
    }
    if (end < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) refuse("ftruncate");
  }

  // The directory `path` below the root, made (with the directories above it) where missing.
  // The last one looked up is kept until something is removed, as removals may change where a
  // path leads.
  const Directory& directory(const std::string& path) {
    if (cachedValid_ && cached_.path == path) return cached_;
    cached_ = open(path, true);
    cachedValid_ = true;
    return cached_;
  }

  void forget() { cachedValid_ = false; }

  Directory open(const std::string& path, bool make) {
    UniqueFd fd(openInRoot(root_.get(), path, O_PATH | O_DIRECTORY));
    if (!fd) {
      if (!make || (errno != ENOENT && errno != ENOTDIR)) refuse("openat2");
      fd = makeDirectories(path);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) refuse("fstat");
    return Directory{path, std::move(fd), st.st_dev, st.st_ino};
  }

  // Walks `path` from the root, making each directory that is missing in the one resolved
  // before it; a file in the way is replaced, a symlink leading nowhere leaves the entry out. A
  // step costs one look-up in the directory before it; only a symlink is resolved from the root.
  UniqueFd makeDirectories(const std::string& path) {
    UniqueFd at(openInRoot(root_.get(), "", O_PATH | O_DIRECTORY));
    if (!at) refuse("openat2");
    // The directory `part` (ending `path` at `end`) in `at`, or -1 with errno.
    auto step = [&](const std::string& part, std::size_t end) {
      int fd = openDirectoryIn(at.get(), part);
      if (fd < 0 && errno == ELOOP) fd = openInRoot(root_.get(), path.substr(0, end), O_PATH | O_DIRECTORY);
      return fd;
    };
    for (std::size_t start = 0; start <= path.size();) {
      auto slash = path.find('/', start);
      auto end = slash == std::string::npos ? path.size() : slash;
      const std::string part = path.substr(start, end - start);
      UniqueFd next(step(part, end));
      if (!next) {
        int error = errno;
        if (error == ENOTDIR) {
          struct stat st{};
          if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
            refuse("openat2", ENOTDIR);
          if (::unlinkat(at.get(), part.c_str(), 0) != 0) refuse("unlinkat");
          error = ENOENT;
        }
        if (error != ENOENT) refuse("openat2", error);
        if (::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) refuse("mkdirat");
        next = UniqueFd(step(part, end));
        if (!next) refuse("openat2");
      }
      at = std::move(next);
      start = end + 1;
    }
    return at;
  }

  static std::string key(dev_t dev, ino_t ino, std::string_view name) {
    std::string k(sizeof dev + sizeof ino, '\0');
    std::memcpy(k.data(), &dev, sizeof dev);
    std::memcpy(k.data() + sizeof dev, &ino, sizeof ino);
    k += name;
    return k;
  }

  // Removes everything below the directory `fd` but what this layer wrote there and the
  // directories that hold some of it; gives whether anything stayed.
  bool keepOnlyWritten(int fd, dev_t dev, ino_t ino) {
    bool kept = false;
    for (const auto& [name, type] : namesIn(fd)) {
      const bool mine = written_.count(key(dev, ino, name)) > 0;
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) refuse("fstatat");
      if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) refuse("openat");
        bool below = keepOnlyWritten(child.get(), st.st_dev, st.st_ino);
        if (!mine && !below && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) refuse("unlinkat");
        kept = kept || mine || below;
      } else if (!mine) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) refuse("unlinkat");
      } else {
        kept = true;
      }
    }
    return kept;
  }

  struct DirectoryTime {
    std::string path;
    dev_t dev;
    ino_t ino;
    timespec mtime;
  };

  const std::string layer_;
  Whiteouts whiteouts_;
  UniqueFd root_;
  Directory cached_;
  bool cachedValid_ = false;
  // What this layer wrote: the directory (device and inode) and the name in it.
  std::unordered_set<std::string> written_;
  std::vector<DirectoryTime> directoryTimes_;
};

}  // namespace

namespace {

struct ArchiveReader {
  archive* a = archive_read_new();
  ArchiveReader() { archive_read_support_format_tar(a); }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  [[noreturn]] void fail(const char* what, const std::string& name) const {
    std::string message = archive_error_string(a) ? archive_error_string(a) : "unknown error";
    throw HostError(ErrorCode::internalError, std::string(what) + " layer " + name + ": " + message);
  }
};

// Every entry of the opened archive, then the directories' times.
void applyEntries(const ArchiveReader& in, Applier& applier, const std::string& name, const std::function<void()>& report) {
  struct archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    report();
    applier.apply(in.a, entry);
  }
  if (rc != ARCHIVE_EOF) in.fail("cannot read", name);
  applier.finish();
}

}  // namespace

std::int64_t applyLayer(const fs::path& layer, const fs::path& root, const std::function<void(std::int64_t)>& consumed,
                        Whiteouts whiteouts, const std::optional<std::string>& digest) {
  Applier applier(layer.string(), root, whiteouts);
  LayerChunks chunks(layer, digest);
  ArchiveReader in;
  if (archive_read_open(in.a, &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) in.fail("cannot open", layer.string());
  std::int64_t reported = 0;
  auto report = [&] {
    if (!consumed) return;
    // Of the file, before decompression.
    const auto read = chunks.fileBytes();
    if (read <= reported) return;
    consumed(read - reported);
    reported = read;
  };
  applyEntries(in, applier, layer.string(), report);
  auto total = chunks.total();  // what follows the end-of-archive marker too
  report();
  return total;
}

std::int64_t applyTar(const std::string& name, TarProducer produce, const fs::path& root, Whiteouts whiteouts) {
  Applier applier(name, root, whiteouts);
  LayerChunks chunks(name, std::move(produce));
  ArchiveReader in;
  if (archive_read_open(in.a, &chunks, nullptr, LayerChunks::read, nullptr) != ARCHIVE_OK) in.fail("cannot open", name);
  applyEntries(in, applier, name, [] {});
  return chunks.total();
}

}  // namespace hostservice::daemon
