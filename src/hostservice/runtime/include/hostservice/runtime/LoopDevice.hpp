#pragma once
// Attaching an image file to a loop device, as every mount of an image does.

#include <filesystem>
#include <string>

#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime {

// Attaches the open image file `backing` to a free loop device that detaches itself once its
// last user (the mounted file system) lets go, with direct I/O where the file copies on write
// (btrfs). Gives the device, open, and its path in `devicePath`; throws HostError when no
// device can be had.
Fd attachLoop(int backing, std::string& devicePath);

// Whether a bound loop device reads the file `image` names.
bool heldByLoopDevice(const std::filesystem::path& image);

}  // namespace hostservice::runtime
