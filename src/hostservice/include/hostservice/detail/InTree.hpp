#pragma once
// Opening a path inside a tree as that tree sees it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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

// Removes `name` in the directory `fd` and, for a directory, everything below it, following no
// link; what is not there is no failure. What can go goes even where a part cannot. Gives
// nullptr once it is gone, else the first call that failed, with errno set by it.
inline const char* removeBeneath(int fd, const std::string& name) {
  if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
  if (errno != EISDIR) return "unlinkat";
  const int dir = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return "openat";
  const char* failed = nullptr;
  int error = 0;
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    error = errno;
    ::close(dir);
    errno = error;
    return "fdopendir";
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
    errno = 0;
  }
  if (errno != 0) failed = "readdir", error = errno;
  for (const auto& child : names)
    if (const char* call = removeBeneath(::dirfd(listing), child); call && !failed) failed = call, error = errno;
  ::closedir(listing);
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failed) failed = "unlinkat", error = errno;
  if (failed) errno = error;
  return failed;
}

}  // namespace hostservice::detail
