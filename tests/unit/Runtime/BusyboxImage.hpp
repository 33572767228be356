#pragma once
// A tiny root file system made from the host's static busybox, as an ext4
// image, plus small helpers shared by the runtime tests and benchmarks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostservice/ext4/Ext4.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace runtime_test {

inline std::filesystem::path makeTempDir(const char* prefix, const char* base = "/tmp") {
  std::string pattern = std::string(base) + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

inline bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// Builds `image` holding /bin/busybox with a few applet links, /etc/passwd and
// /etc/group (root and app:1000), and an empty /tmp.
inline bool makeBusyboxImage(const std::filesystem::path& work, const std::filesystem::path& image,
                             const std::string& size = "64M") {
  namespace fs = std::filesystem;
  fs::path root = work / "rootfs-tree";
  std::error_code ec;
  fs::create_directories(root / "bin", ec);
  fs::create_directories(root / "etc", ec);
  fs::create_directories(root / "tmp", ec);
  fs::copy_file("/bin/busybox", root / "bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  for (const char* applet : {"sh", "echo", "cat", "ps", "sleep", "stty", "true", "false", "id", "hostname", "dd", "sync"})
    fs::create_symlink("busybox", root / "bin" / applet, ec);
  std::ofstream(root / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000:app:/home/app:/bin/sh\n";
  std::ofstream(root / "etc/group") << "root:x:0:\napp:x:1000:\nstaff:x:50:app\n";
  return runCommand("mke2fs -q -F -t ext4 -b 4096 -O ^64bit,^metadata_csum -d " + root.string() + " " +
                    image.string() + " " + size);
}

// e2fsck -fn finds nothing to mend, but that no directory names the image's balloon.
inline bool soundButForItsBalloon(const std::filesystem::path& image) {
  std::string output;
  return hostservice::ext4::checkedSound(image, output);
}

// Gives the free space of `image`, but 128 MiB of it, to a balloon, and backs the rest on the host.
inline bool makeGrowable(const std::filesystem::path& image) {
  namespace ext4 = hostservice::ext4;
  try {
    ext4::inflateBalloon(image, ext4::kImageRoomBytes);
    ext4::allocateWhole(image);
    return ext4::balloonOf(image).has_value();
  } catch (...) {
    return false;
  }
}

inline bool makeEmptyImage(const std::filesystem::path& image, const char* size = "16M") {
  return runCommand("mke2fs -q -F -t ext4 -b 4096 -O ^64bit,^metadata_csum " + image.string() + " " + size);
}

// A container of the busybox image running `command`, kept under `work`/containers.
inline hostservice::runtime::ContainerSpec busyboxSpec(const std::filesystem::path& work,
                                                       const std::filesystem::path& image, const std::string& id,
                                                       std::vector<std::string> command) {
  hostservice::runtime::ContainerSpec s;
  s.id = id;
  s.directory = work / "containers" / id;
  s.imageRootfs = image;
  s.init.executable = command.front();
  s.init.arguments.assign(command.begin() + 1, command.end());
  s.init.environment = {"PATH=/bin"};
  return s;
}

inline int openFdCount() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace runtime_test
