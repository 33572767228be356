#pragma once
// Opening a path inside a tree as that tree sees it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace hostservice::detail {

// How often a look-up that a rename elsewhere spoiled is made in all before it fails.
inline constexpr int kInTreeTries = 16;

// Opens `path` below the directory `root` with every step resolved as if `root` were `/`: an
// absolute symlink target starts at it, ".." stops there, and no /proc magic link is followed;
// `resolve` adds RESOLVE_* flags. A look-up that a rename elsewhere spoiled (EAGAIN) is made
// again, at most `tries` times in all; then it fails with EAGAIN. Gives the descriptor,
// close-on-exec, or -1 with errno.
inline int openInTree(int root, const std::string& path, int flags, mode_t mode = 0, std::uint64_t resolve = 0,
                      int tries = kInTreeTries) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | resolve;
  const auto start = path.find_first_not_of('/');
  const char* at = start == std::string::npos ? "." : path.c_str() + start;
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, at, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt >= tries) return static_cast<int>(fd);
  }
}

// The names in the directory `fd` but "." and "..", or false with errno.
inline bool namesIn(int fd, std::vector<std::string>& names) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    const int error = errno;
    ::close(own);
    errno = error;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  errno = error;
  return error == 0;
}

// Removes `name` in the directory `fd` and, for a directory, everything below it, following no
// link; what is not there is no failure. What can go goes even where a part cannot. However deep
// the tree, it holds two descriptors at a time and recurses nowhere: it climbs back by "..",
// which must be the directory it came from. Gives nullptr once it is gone, else the first call
// that failed, with errno set by it.
inline const char* removeBeneath(int fd, const std::string& name) {
  if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
  if (errno != EISDIR) return "unlinkat";
  const char* failed = nullptr;
  int error = 0;
  auto fail = [&](const char* call) {
    if (!failed) failed = call, error = errno;
  };
  struct Level {
    std::string name;  // in the level above
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;  // still to remove
  };
  std::vector<Level> levels;
  // Opens the directory `child` of `at` as the next level; false where it cannot.
  auto enter = [&](int at, const std::string& child) {
    const int dir = ::openat(at, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (dir < 0 || ::fstat(dir, &st) != 0) {
      fail("openat");
      if (dir >= 0) ::close(dir);
      return -1;
    }
    Level level{child, st.st_dev, st.st_ino, {}};
    if (!namesIn(dir, level.names)) fail("readdir");
    levels.push_back(std::move(level));
    return dir;
  };
  int at = enter(fd, name);
  while (at >= 0 && !levels.empty()) {
    Level& level = levels.back();
    if (!level.names.empty()) {
      const std::string child = std::move(level.names.back());
      level.names.pop_back();
      if (::unlinkat(at, child.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        fail("unlinkat");
        continue;
      }
      const int below = enter(at, child);
      if (below < 0) continue;
      ::close(at);
      at = below;
      continue;
    }
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    const int above = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    const bool same = above >= 0 && ::fstat(above, &st) == 0 && st.st_dev == levels.back().dev &&
                      st.st_ino == levels.back().ino;
    ::close(at);
    at = above;
    if (!same) {
      if (above >= 0) errno = ESTALE;  // moved while it was walked: where ".." leads is not it
      fail("openat");
      break;
    }
    if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("unlinkat");
  }
  if (at >= 0) ::close(at);
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("unlinkat");
  if (failed) errno = error;
  return failed;
}

// removeBeneath() for the object at `path`, by the directory that holds it.
inline const char* removePath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? nullptr : "open";
  const char* failed = removeBeneath(fd, path.substr(slash == std::string::npos ? 0 : slash + 1));
  const int error = errno;
  ::close(fd);
  errno = error;
  return failed;
}

}  // namespace hostservice::detail
