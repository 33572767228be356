#pragma once
// The lock of an image file that is rewritten or repaired while nothing mounts it: an exclusive
// flock on the file itself. keelbridge holds it while it rewrites a stopped container's root,
// the daemon while it replays that root's journal at start, so that neither reads what the
// other has half written.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "hostservice/Error.hpp"
#include "hostservice/UniqueFd.hpp"

namespace hostservice::detail {

class ImageLock {
 public:
  // Waits for the lock of the file `image` names (of the file that replaced it, where the
  // holder replaced it meanwhile).
  static ImageLock wait(const std::filesystem::path& image) { return *take(image, true); }
  // The lock, unless another holds it.
  static std::optional<ImageLock> tryTake(const std::filesystem::path& image) { return take(image, false); }

 private:
  explicit ImageLock(UniqueFd fd) : fd_(std::move(fd)) {}

  static std::optional<ImageLock> take(const std::filesystem::path& image, bool wait) {
    for (;;) {
      UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) throw HostError(ErrorCode::internalError, "cannot lock " + image.string() + ": " + std::strerror(errno));
      while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && !wait) return std::nullopt;
        throw HostError(ErrorCode::internalError, "cannot lock " + image.string() + ": " + std::strerror(errno));
      }
      struct stat held{}, named{};
      if (::fstat(fd.get(), &held) == 0 && ::stat(image.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
        return ImageLock(std::move(fd));
    }
  }

  UniqueFd fd_;
};

}  // namespace hostservice::detail
