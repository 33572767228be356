#include "FileSystemCalls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "Host.hpp"

namespace hostservice::runtime::detail {
namespace {

// Whether the container may write to a block device raw (its writes wait in the device's own
// cache, which only the kernel's sync writes out): /dev is the host's, or holds a block device.
bool seesBlockDevice(int rootFd) {
  Fd dev = openInRoot(rootFd, "/dev", O_RDONLY | O_DIRECTORY);
  struct statfs sf{};
  if (!dev || ::fstatfs(dev.get(), &sf) != 0 || sf.f_type != TMPFS_MAGIC) return true;
  const int raw = dev.release();
  DIR* listing = ::fdopendir(raw);
  if (!listing) {
    ::close(raw);
    return true;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat st{};
    if (entry->d_type == DT_BLK ||
        (entry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISBLK(st.st_mode))) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

std::vector<std::string> syncedMountPoints(std::string_view mountinfo) {
  // Kept in memory or the kernel's own: nothing of theirs outlives the machine.
  static const std::set<std::string, std::less<>> unsynced = {
      "autofs", "binfmt_misc", "bpf", "cgroup", "cgroup2", "configfs", "debugfs", "devpts", "devtmpfs", "efivarfs",
      "fusectl", "hugetlbfs", "mqueue", "nsfs", "proc", "pstore", "ramfs", "securityfs", "sysfs", "tmpfs",
      "tracefs"};
  // "\040" and the like stand for a space, a tab, a newline and a backslash.
  auto unescape = [](const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
      const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                         std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                     field.begin() + static_cast<std::ptrdiff_t>(i + 4), [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  };
  std::vector<std::string> points;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 8) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    const auto& options = fields[5];
    const bool readOnly = options == "ro" || options.starts_with("ro,");
    if (readOnly || unsynced.count(*(dash + 1))) continue;
    points.push_back(unescape(fields[4]));
  }
  return points;
}

bool syncContainerFileSystems(int rootFd, std::string_view mountinfo) {
  if (seesBlockDevice(rootFd)) return false;
  std::set<dev_t> synced;
  for (const auto& point : syncedMountPoints(mountinfo)) {
    Fd node = openInRoot(rootFd, point, O_PATH);
    struct stat st{};
    if (!node || ::fstat(node.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!synced.insert(st.st_dev).second) continue;
      Fd dir = reopen(node.get(), O_RDONLY | O_DIRECTORY);
      if (!dir || ::syncfs(dir.get()) != 0) return false;
    } else if (S_ISREG(st.st_mode)) {
      Fd file = reopen(node.get(), O_RDONLY);
      if (!file || ::fsync(file.get()) != 0) return false;
    }
  }
  return true;
}

}  // namespace hostservice::runtime::detail
