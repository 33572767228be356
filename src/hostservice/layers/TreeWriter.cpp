#include "TreeWriter.hpp"

#include "Applier.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/InTree.hpp>
#include <hostservice/detail/Whiteouts.hpp>

#include <archive.h>
#include <archive_entry.h>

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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace hostservice::layers {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const char* call, int error = errno) { throw Failure{error, call}; }

// A failure that does not stop the entry (an owner, a mode, an attribute the file system will
// not take) still fails the layer when the file system is full or failing.
void soft(bool ok, const char* call) {
  if (!ok && failsLayer(errno)) refuse(call);
}

// Owner, then mode (a change of owner clears set-id bits), then extended attributes (it also
// clears file capabilities).
void setAttributes(int fd, const Made& made) {
  soft(::fchown(fd, made.uid, made.gid) == 0, "fchown");
  soft(::fchmod(fd, made.perm) == 0, "fchmod");
  for (const auto& [name, value] : made.attributes)
    soft(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0, "fsetxattr");
}

Key keyOf(const struct stat& st) { return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}; }

// The directory tree below a root, over descriptors: a path is resolved by the kernel as if the
// root were `/` (openat2 with RESOLVE_IN_ROOT), in the root's file system; below a resolved
// directory nothing is followed.
class Tree {
 public:
  struct Dir {
    UniqueFd fd;
    Key key;
  };

  Tree(std::string layer, const fs::path& root) : layer_(std::move(layer)) {
    root_ = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_)
      throw HostError(ErrorCode::internalError, "cannot open " + root.string() + ": " + std::strerror(errno));
  }

  Key key(const Dir& dir) const { return dir.key; }

  Dir root() {
    UniqueFd fd(::openat(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) refuse("openat");
    return opened(std::move(fd));
  }

  std::optional<Dir> resolve(const std::string& path) {
    UniqueFd fd(hostservice::detail::openInTree(root_.get(), path, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_XDEV));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return std::nullopt;
      refuse("openat2");
    }
    return opened(std::move(fd));
  }

  std::optional<Found> lookup(const Dir& dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      refuse("fstatat");
    }
    const Kind kind = S_ISDIR(st.st_mode)   ? Kind::directory
                      : S_ISLNK(st.st_mode) ? Kind::symlink
                      : S_ISREG(st.st_mode) ? Kind::regular
                                            : Kind::other;
    return Found{kind, keyOf(st), static_cast<std::uint64_t>(st.st_nlink)};
  }

  // No mount crossed, nothing followed.
  Dir child(const Dir& dir, const std::string& name, const Found&) {
    UniqueFd fd(hostservice::detail::openInTree(dir.fd.get(), name, O_PATH | O_DIRECTORY, 0,
                                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV));
    if (!fd) refuse("openat2");
    return opened(std::move(fd));
  }

  Dir makeDirectory(const Dir& dir, const std::string& name) {
    if (::mkdirat(dir.fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) refuse("mkdirat");
    return child(dir, name, Found{});
  }

  Dir up(const Dir& dir, const Key& parent) {
    UniqueFd fd(::openat(dir.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) refuse("openat");
    Dir above = opened(std::move(fd));
    if (!(above.key == parent)) refuse("openat", ESTALE);  // moved while it was walked
    return above;
  }

  // Types as the directory gives them, else as the name is.
  std::vector<Child> list(const Dir& dir) {
    UniqueFd own(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) refuse("openat");
    DIR* listing = ::fdopendir(own.get());
    if (!listing) refuse("fdopendir");
    own.release();
    std::vector<Child> children;
    errno = 0;
    while (const dirent* e = ::readdir(listing)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool directory = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dir.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int error = errno;
          ::closedir(listing);
          refuse("fstatat", error);
        }
        directory = S_ISDIR(st.st_mode);
      }
      children.push_back(Child{e->d_name, directory, Key{0, e->d_ino}});
      errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) refuse("readdir", error);
    return children;
  }

  void remove(const Dir& dir, const std::string& name) {
    if (const char* call = hostservice::detail::removeBeneath(dir.fd.get(), name)) refuse(call);
  }

  void removeChild(const Dir& dir, const Child& child) {
    if (::unlinkat(dir.fd.get(), child.name.c_str(), child.directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      refuse("unlinkat");
  }

  void link(const Dir& from, const std::string& fromName, const Found&, const Dir& dir, const std::string& name) {
    if (::linkat(from.fd.get(), fromName.c_str(), dir.fd.get(), name.c_str(), 0) != 0) {
      if (errno == EMLINK) throw Refused(name, "too many links");
      refuse("linkat");
    }
  }

  std::optional<Dir> make(const Dir& dir, const std::string& name, bool exists, const Made& made) {
    const int at = dir.fd.get();
    const char* base = name.c_str();
    const timespec times[2] = {{0, UTIME_OMIT}, made.mtime};
    switch (made.type) {
      case AE_IFREG: {
        if (archive_entry_size(made.e) <= 0 && made.attributes.empty()) {
          makeEmpty(at, base, made, times);
          return std::nullopt;
        }
        UniqueFd fd(::openat(at, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) refuse("openat");
        try {
          writeData(made.in, fd.get(), archive_entry_size(made.e));
        } catch (const Failure&) {
          ::unlinkat(at, base, 0);  // no part of a file
          throw;
        }
        setAttributes(fd.get(), made);
        soft(::futimens(fd.get(), times) == 0, "futimens");
        return std::nullopt;
      }
      case AE_IFDIR: {
        if (!exists && ::mkdirat(at, base, 0700) != 0) refuse("mkdirat");
        UniqueFd fd(::openat(at, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) refuse("openat");
        setAttributes(fd.get(), made);
        Dir self = opened(std::move(fd));
        directoryTimes_.push_back({std::string(made.path), self.key, times[1]});
        return self;
      }
      case AE_IFLNK:
        if (::symlinkat(made.linkTarget.data(), at, base) != 0) refuse("symlinkat");
        setByName(at, base, made, times, true, false);
        return std::nullopt;
      default: {
        const auto type = made.type;
        const mode_t kind = type == AE_IFCHR ? S_IFCHR : type == AE_IFBLK ? S_IFBLK : S_IFIFO;
        if (::mknodat(at, base, kind | 0600, type == AE_IFIFO ? 0 : archive_entry_rdev(made.e)) != 0) refuse("mknodat");
        setByName(at, base, made, times, true, true);
        return std::nullopt;
      }
    }
  }

  void whiteout(const Dir& dir, const std::string& name) {
    if (::mknodat(dir.fd.get(), name.c_str(), S_IFCHR, makedev(0, 0)) != 0) refuse("mknodat");
  }

  void markOpaque(const Dir& dir) {
    UniqueFd readable(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) refuse("openat");
    for (const char* marker : hostservice::detail::kOverlayOpaque)
      if (::fsetxattr(readable.get(), marker, "y", 1, 0) != 0) refuse("fsetxattr");
  }

  // Directory times, once nothing more is written in them: each directory this layer made, if
  // its path still leads to it.
  void finish() {
    for (auto it = directoryTimes_.rbegin(); it != directoryTimes_.rend(); ++it) {
      UniqueFd fd(hostservice::detail::openInTree(root_.get(), it->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                                  RESOLVE_NO_XDEV));
      struct stat st{};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !(keyOf(st) == it->key)) continue;
      const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
      ::futimens(fd.get(), times);
    }
  }

 private:
  struct DirectoryTime {
    std::string path;  // below the root, as the layer names it
    Key key;
    timespec mtime;
  };

  // An empty file, made without opening it: a new name in the directory held, set by that name
  // and nothing followed, as a node is. Made with its mode where it is the creator's own (any
  // set-id bit waits for the owner), and given only what the kernel did not set already.
  void makeEmpty(int at, const char* base, const Made& made, const timespec (&times)[2]) {
    const bool creators = made.uid == uid_ && made.gid == gid_;
    const mode_t initial = creators ? (made.perm & 0777) : 0600;
    if (::mknodat(at, base, S_IFREG | initial, 0) != 0) refuse("mknodat");
    struct stat st{};
    if (::fstatat(at, base, &st, AT_SYMLINK_NOFOLLOW) != 0) refuse("fstatat");
    const bool owned = st.st_uid == made.uid && st.st_gid == made.gid;
    setByName(at, base, made, times, !owned, !owned || (st.st_mode & 07777) != made.perm);
  }

  // Owner, mode, times of a name just made in `at`, so the name is it.
  static void setByName(int at, const char* base, const Made& made, const timespec (&times)[2], bool owner, bool mode) {
    if (owner) soft(::fchownat(at, base, made.uid, made.gid, AT_SYMLINK_NOFOLLOW) == 0, "fchownat");
    // After the owner, which clears set-id bits.
    if (mode && ::syscall(SYS_fchmodat2, at, base, made.perm, AT_SYMLINK_NOFOLLOW) != 0)
      soft(errno == ENOSYS && ::fchmodat(at, base, made.perm, 0) == 0, "fchmodat");
    soft(::utimensat(at, base, times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
  }

  Dir opened(UniqueFd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) refuse("fstat");
    return Dir{std::move(fd), keyOf(st)};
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

  const std::string layer_;
  const uid_t uid_ = ::geteuid();
  const gid_t gid_ = ::getegid();
  UniqueFd root_;
  std::vector<DirectoryTime> directoryTimes_;
};

}  // namespace

struct TreeWriter::Impl {
  Impl(std::string layer, const fs::path& root, Whiteouts whiteouts)
      : tree(layer, root), applier(tree, std::move(layer), whiteouts) {}
  Tree tree;
  Applier<Tree> applier;
};

TreeWriter::TreeWriter(std::string layer, const fs::path& root, Whiteouts whiteouts)
    : impl_(std::make_unique<Impl>(std::move(layer), root, whiteouts)) {}

TreeWriter::~TreeWriter() = default;

void TreeWriter::apply(archive* in, archive_entry* e) { impl_->applier.apply(in, e); }

void TreeWriter::finish() { impl_->tree.finish(); }

}  // namespace hostservice::layers
