#pragma once
// Loop devices as sysfs shows them: the device under a mounted file system, the image file
// behind it, and the errors its ext4 file system has counted.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

// The loop device ("loopN") under a mounted file system's device number.
std::optional<std::string> loopName(dev_t device);

// The path of the file behind the loop device `loop` ("loopN"); none when it is not bound.
std::optional<std::string> backingFileOf(const std::string& loop);

// Whether the ext4 file system on the loop device `loop` has counted errors since it was mounted.
bool countedErrors(const std::string& loop);

// The image file behind a loop device, open for writing, and the device, for its ioctls.
struct LoopBacking {
  Fd file;
  Fd device;
};
// Checked to be the file the device reads.
std::optional<LoopBacking> backingOf(const std::string& loop);

// The image behind the file system mounted at `rootFd`: its loop device and backing file.
struct Mounted {
  std::string loop;
  LoopBacking backing;
  struct stat file{};
};
std::optional<Mounted> mountedImage(int rootFd);

}  // namespace hostservice::runtime::detail
