/*
 * Maps between mounted file systems, loop devices and image files by reading sysfs and asking the
 * loop driver. Going down from a mount, mountedImage turns its device number into a loop name,
 * then opens the backing file and the device together. Going the other way, heldByLoopDevice scans
 * the loop devices for one that reads a given image. Sysfs gives only a path, so both directions
 * compare inode and device numbers with what the driver reports.
 */
#include "LoopDevices.hpp"

#include "hostservice/runtime/LoopDevice.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> loopName(dev_t device) {
  std::error_code ec;
  // The sysfs entry is a link whose last part is the device's name: 7:3 leads to a path ending in
  // "loop3".
  auto target = fs::read_symlink("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
  auto name = target.filename().string();
  if (ec || !name.starts_with("loop")) return std::nullopt;
  return name;
}

std::optional<std::string> backingFileOf(const std::string& loop) {
  return readLine(fs::path("/sys/block") / loop / "loop" / "backing_file");
}

bool countedErrors(const std::string& loop) {
  auto count = readLine(fs::path("/sys/fs/ext4") / loop / "errors_count");
  // A missing or unreadable counter gives false, the same as a count of "0".
  return count && *count != "0";
}

std::optional<LoopBacking> backingOf(const std::string& loop) {
  auto path = backingFileOf(loop);
  if (!path) return std::nullopt;
  // The file is opened by path, which may by now lead to another file, hence the check below.
  LoopBacking backing{Fd(::open(path->c_str(), O_RDWR | O_CLOEXEC)), Fd(::open(("/dev/" + loop).c_str(), O_RDONLY | O_CLOEXEC))};
  struct stat st{};
  loop_info64 info{};
  // The file at that path must be the one the device reads.
  if (!backing.file || !backing.device || ::fstat(backing.file.get(), &st) != 0 ||
      ::ioctl(backing.device.get(), LOOP_GET_STATUS64, &info) != 0 || info.lo_inode != st.st_ino ||
      info.lo_device != st.st_dev)
    return std::nullopt;
  return backing;
}

std::optional<Mounted> mountedImage(int rootFd) {
  struct stat st{};
  if (::fstat(rootFd, &st) != 0) return std::nullopt;
  auto loop = loopName(st.st_dev);
  if (!loop) return std::nullopt;
  auto backing = backingOf(*loop);
  if (!backing) return std::nullopt;
  Mounted mounted{*loop, std::move(*backing)};
  if (::fstat(mounted.backing.file.get(), &mounted.file) != 0) return std::nullopt;
  return mounted;
}

}  // namespace hostservice::runtime::detail

namespace hostservice::runtime {

// An image that cannot be examined counts as not held.
bool heldByLoopDevice(const std::filesystem::path& image) {
  struct stat st{};
  if (::stat(image.c_str(), &st) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("loop")) continue;
    auto backing = detail::backingFileOf(name);
    if (!backing) continue;
    Fd device(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    // The driver's answer is final when there is one; the paths are compared only if the device
    // cannot be opened or queried.
    if (device && ::ioctl(device.get(), LOOP_GET_STATUS64, &info) == 0) {
      if (info.lo_device == st.st_dev && info.lo_inode == st.st_ino) return true;
    } else if (std::error_code same; std::filesystem::equivalent(*backing, image, same)) {
      return true;
    }
  }
  return false;
}

}  // namespace hostservice::runtime
