#pragma once
// A container's root: its own image mounted as it is, or, for an upper image (ext4::makeUpperImage),
// an overlay of that image's upper directory over the read-only image it was made from.

#include <filesystem>
#include <memory>
#include <optional>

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

// Makes `rootfs` for a container of the image `source` at its first bootstrap: an upper image over
// it when `layered` (the source is a snapshot that is never written), else a copy of it. Backed
// whole on the host at its content and a little room; one that cannot be backed is removed.
void makeRoot(const std::filesystem::path& rootfs, const std::filesystem::path& source, bool layered);

}  // namespace hostservice::runtime::detail
