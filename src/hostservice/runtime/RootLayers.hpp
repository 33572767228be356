#pragma once
// A container's root: its own image mounted as it is, or, for an upper image (ext4::makeUpperImage),
// an overlay of that image's upper directory over the read-only image it was made from.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FileSystemCalls.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

struct RootMount {
  Fd mount;  // detached, ready for move_mount
  // The root's image for the trapped calls, when it has one they answer for.
  std::optional<ContainerImage> image;
  // An overlay's upper image: its file system's root, open (growth and the trapped calls reach
  // the image through it); none for a root mounted as it is.
  std::shared_ptr<const Fd> upper;
};

// Mounts the container root image `rootfs` (blocks).
RootMount mountRoot(const std::filesystem::path& rootfs);

// Whether a container's root can be an overlay here: the kernel is asked to mount exactly such a
// root, a small upper image over a small lower one made in `scratch` (removed again), once; a
// refusal is logged with the kernel's reason. Before a check, the first call makes it.
bool overlaySupported(const std::filesystem::path& scratch);
// The folder beside the containers' directories where that check is made.
inline constexpr const char* kOverlayCheckFolder = ".overlay-check";
// Why the kernel refuses such a root in `scratch`, if it does (no caching, no log).
std::optional<std::string> rootOverlayRefusal(const std::filesystem::path& scratch);
// Tests: the check's answer from now on (a refusal, or none); nullopt checks again. Gives the
// answer there was.
std::optional<std::optional<std::string>> setRootOverlayRefusalForTesting(std::optional<std::optional<std::string>> refusal);
// Tests: that answer while the guard lives, then the one there was before.
class RootOverlayRefusalForTesting {
 public:
  explicit RootOverlayRefusalForTesting(std::optional<std::optional<std::string>> refusal)
      : before_(setRootOverlayRefusalForTesting(std::move(refusal))) {}
  ~RootOverlayRefusalForTesting() { setRootOverlayRefusalForTesting(std::move(before_)); }
  RootOverlayRefusalForTesting(const RootOverlayRefusalForTesting&) = delete;
  RootOverlayRefusalForTesting& operator=(const RootOverlayRefusalForTesting&) = delete;

 private:
  std::optional<std::optional<std::string>> before_;
};

// Makes `rootfs` for a container of the image `source` at its first bootstrap: an upper image over
// it when `layered` (the source is a snapshot that is never written), else a copy of it. Backed
// whole on the host at its content and a little room; one that cannot be backed is removed.
void makeRoot(const std::filesystem::path& rootfs, const std::filesystem::path& source, bool layered);

}  // namespace hostservice::runtime::detail
