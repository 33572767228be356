#include "Host.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sched.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "hostservice/Error.hpp"
#include "hostservice/runtime/MountNamespace.hpp"
#include "ImageGrowth.hpp"
#include "LoopDevices.hpp"
#include "hostservice/runtime/LoopDevice.hpp"
#include "hostservice/detail/Elapsed.hpp"
#include "hostservice/detail/InTree.hpp"
#include <spdlog/spdlog.h>

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

void fail(ErrorCode code, const std::string& message) { throw HostError(code, message); }

void failErrno(ErrorCode code, const std::string& message, int error) {
  throw HostError(code, message + ": " + std::strerror(error));
}

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

template <class T>
std::optional<T> parseNumber(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct AttrFlags {
  std::uint64_t attrs = 0;
  bool readOnly = false;
};

AttrFlags mountAttributes(const std::vector<std::string>& options, std::uint64_t defaults = 0) {
  AttrFlags flags{defaults, false};
  for (const auto& option : options) {
    if (option == "ro" || option == "readonly") flags.readOnly = true;
    else if (option == "rw") flags.readOnly = false;
    else if (option == "nosuid") flags.attrs |= MOUNT_ATTR_NOSUID;
    else if (option == "suid") flags.attrs &= ~static_cast<std::uint64_t>(MOUNT_ATTR_NOSUID);
    else if (option == "nodev") flags.attrs |= MOUNT_ATTR_NODEV;
    else if (option == "dev") flags.attrs &= ~static_cast<std::uint64_t>(MOUNT_ATTR_NODEV);
    else if (option == "noexec") flags.attrs |= MOUNT_ATTR_NOEXEC;
    else if (option == "exec") flags.attrs &= ~static_cast<std::uint64_t>(MOUNT_ATTR_NOEXEC);
  }
  if (flags.readOnly) flags.attrs |= MOUNT_ATTR_RDONLY;
  return flags;
}

// A discard through the loop device would punch the image file on the host, under blocks its
// file system counts as free and may write later without asking the host: the device passes none
// (fstrim and the discard mount option then get EOPNOTSUPP). A device keeps that across its
// attachments; the write, which freezes the device's queue (tens of ms), is made only once.
void refuseDiscards(const std::string& devicePath) {
  const auto knob = "/sys/block/" + fs::path(devicePath).filename().string() + "/queue/discard_max_bytes";
  Fd fd(::open(knob.c_str(), O_RDWR | O_CLOEXEC));
  char now[2] = {};
  if (fd && ::pread(fd.get(), now, sizeof now, 0) == 2 && now[0] == '0' && now[1] == '\n') return;
  if (!fd || ::pwrite(fd.get(), "0", 1, 0) != 1)
    spdlog::warn("{} may pass discards to its image: cannot write {}: {}", devicePath, knob, std::strerror(errno));
}

// Whether the device of `backing` does direct I/O in 4 KiB blocks: a writable image (a root's
// upper image, a volume) whose host file can be opened for it, and whose own blocks are that large
// (an ext4 of smaller blocks cannot be mounted from a device of larger sectors). Its written pages
// are then cached once, by the container's file system, and charged to the container once. A
// read-only snapshot stays in the host's cache after its last container, for the next start;
// on btrfs every image is direct.
bool directIoBlockSize(int backing) {
  const int access = ::fcntl(backing, F_GETFL) & O_ACCMODE;
  if (access == O_RDONLY && !ext4::copiesOnWrite(backing)) return false;
  Fd probe = reopen(backing, access | O_DIRECT);
  if (!probe) return false;
  const auto sb = ext4::readSuperblock(backing);
  return !sb || sb->blockSize >= ext4::kBlockSize;
}

Fd createMount(int fsFd, const std::string& what, std::uint64_t attrs) {
  if (::fsconfig(fsFd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    failErrno(ErrorCode::internalError, "cannot mount " + what, errno);
  Fd mount(::fsmount(fsFd, FSMOUNT_CLOEXEC, static_cast<unsigned>(attrs)));
  if (!mount) failErrno(ErrorCode::internalError, "cannot mount " + what, errno);
  return mount;
}

}  // namespace

namespace {

// The bound loop device whose backing file is the inode `st`, if any: a writable one, or with
// `readOnly` a read-only one.
Fd findLoop(const struct stat& st, std::string& devicePath, bool readOnly = false) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("loop") || !backingFileOf(name)) continue;
    std::string path = "/dev/" + name;
    Fd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    loop_info64 info{};
    if (!device || ::ioctl(device.get(), LOOP_GET_STATUS64, &info) != 0) continue;
    if (info.lo_device == st.st_dev && info.lo_inode == st.st_ino && ((info.lo_flags & LO_FLAGS_READ_ONLY) != 0) == readOnly) {
      devicePath = path;
      return device;
    }
  }
  return Fd();
}

std::mutex loopMutex;

}  // namespace

Fd mountImage(const fs::path& image, const std::vector<std::string>& options) {
  auto flags = mountAttributes(options);
  Fd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) failErrno(ErrorCode::notFound, "cannot open image " + image.string(), errno);
  struct stat st{};
  if (::fstat(backing.get(), &st) != 0) failErrno(ErrorCode::internalError, "cannot stat " + image.string(), errno);
  // An image in use (a volume shared by running containers) is mounted again
  // from the same loop device, so every mount shares one file system
  // instance; two instances over one file would corrupt it. Read-only mounts
  // are per-mount flags for the same reason. The lock keeps two starts from
  // each attaching their own device.
  std::lock_guard lock(loopMutex);
  using Clock = std::chrono::steady_clock;
  using hostservice::detail::msSince;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = Clock::now();
    std::string device;
    Fd loop = findLoop(st, device);
    bool reused = static_cast<bool>(loop);
    const auto found = Clock::now();
    // An image no one uses is backed whole on the host before it is attached (one an older
    // version left sparse is fitted to its content first).
    auto backed = found;
    if (!reused) {
      // On a host that copies on write, an image an older version made is rewritten first as a
      // file whose overwrites need no new blocks.
      if (ext4::rewriteForOverwritesInPlace(image)) {
        spdlog::info("{} was copied on write by its host: rewritten as a no-copy-on-write file", image.string());
        backing.reset(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        if (!backing || ::fstat(backing.get(), &st) != 0)
          failErrno(ErrorCode::internalError, "cannot open image " + image.string(), errno);
      }
      backImage(image.string(), !flags.readOnly);
      backed = Clock::now();
      loop = attachLoop(backing.get(), device);
    }
    // Also a device an older version attached.
    refuseDiscards(device);
    const auto attached = Clock::now();
    // A device mounted nowhere gets a file system of its own: one with recorded errors is
    // repaired first.
    if (Fd exclusive(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)); exclusive) {
      exclusive.reset();
      repairIfDamaged(device, image.string());
    }
    Fd context(::fsopen("ext4", FSOPEN_CLOEXEC));
    if (!context) failErrno(ErrorCode::internalError, "cannot mount " + image.string(), errno);
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0)
      failErrno(ErrorCode::internalError, "cannot mount " + image.string(), errno);
    try {
      auto mount = createMount(context.get(), image.string(), flags.attrs);
      const auto mounted = Clock::now();
      // Room for what is written before the first look of the growth checks.
      if (!flags.readOnly)
        if (Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root)
          growMounted(root.get(), ImageState{}, kHostFloorBytes);
      spdlog::debug("{} mounted in {:.1f} ms: loop looked up {:.1f}, backed {:.1f}, attached {:.1f}, mounted {:.1f}, "
                    "room {:.1f}", image.string(), msSince(start), msSince(start, found), msSince(found, backed),
                    msSince(backed, attached), msSince(attached, mounted), msSince(mounted));
      return mount;
    } catch (const HostError&) {
      // A reused device may have been released in between: attach anew.
      if (!reused) throw;
    }
  }
  fail(ErrorCode::internalError, "cannot mount " + image.string());
}

Fd mountSnapshot(const fs::path& image) {
  Fd backing(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!backing) failErrno(ErrorCode::notFound, "cannot open image " + image.string(), errno);
  struct stat st{};
  if (::fstat(backing.get(), &st) != 0) failErrno(ErrorCode::internalError, "cannot stat " + image.string(), errno);
  // Every container of the image shares one read-only device, and with it one file system.
  std::lock_guard lock(loopMutex);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string device;
    Fd loop = findLoop(st, device, true);
    const bool reused = static_cast<bool>(loop);
    // A file opened read-only makes a read-only device.
    if (!reused) loop = attachLoop(backing.get(), device);
    Fd context(::fsopen("ext4", FSOPEN_CLOEXEC));
    if (!context || ::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0)
      failErrno(ErrorCode::internalError, "cannot mount " + image.string(), errno);
    try {
      return createMount(context.get(), image.string(), MOUNT_ATTR_RDONLY);
    } catch (const HostError&) {
      if (!reused) throw;
    }
  }
  fail(ErrorCode::internalError, "cannot mount " + image.string());
}

Fd mountBind(const fs::path& source, const std::vector<std::string>& options, bool& isFile) {
  Fd tree(static_cast<int>(::open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
  if (!tree) failErrno(ErrorCode::invalidArgument, "cannot share " + source.string(), errno);
  struct stat st{};
  if (::fstat(tree.get(), &st) != 0) failErrno(ErrorCode::internalError, "cannot stat " + source.string(), errno);
  isFile = !S_ISDIR(st.st_mode);
  // A clone of a shared mount is its peer: a mount the container made below it (its next bind,
  // a step of a build) would show on the host too. Binds are private, as the API's default.
  mount_attr attr{};
  attr.attr_set = mountAttributes(options).attrs;
  attr.propagation = MS_PRIVATE;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
    failErrno(ErrorCode::internalError, "cannot set options of " + source.string(), errno);
  return tree;
}

Fd mountTmpfs(const std::vector<std::string>& options) {
  auto flags = mountAttributes(options, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  Fd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!context) failErrno(ErrorCode::internalError, "cannot create tmpfs", errno);
  for (const auto& option : options) {
    auto eq = option.find('=');
    if (eq == std::string::npos) continue;
    std::string key = option.substr(0, eq), value = option.substr(eq + 1);
    if (key != "size" && key != "mode" && key != "uid" && key != "gid" && key != "nr_inodes" && key != "nr_blocks")
      fail(ErrorCode::invalidArgument, "unsupported tmpfs option " + option);
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0)
      failErrno(ErrorCode::invalidArgument, "invalid tmpfs option " + option, errno);
  }
  return createMount(context.get(), "tmpfs", flags.attrs);
}

Fd mountDevpts() {
  Fd context(::fsopen("devpts", FSOPEN_CLOEXEC));
  if (!context) failErrno(ErrorCode::internalError, "cannot create devpts", errno);
  for (auto [key, value] : {std::pair{"ptmxmode", "0666"}, std::pair{"mode", "0620"}})
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key, value, 0) != 0)
      failErrno(ErrorCode::internalError, "cannot configure devpts", errno);
  return createMount(context.get(), "devpts", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
}

Terminal openTerminal(int rootFd, const std::string& ptmxPath) {
  constexpr long kDevptsMagic = 0x1cd1;
  const std::string refused = "cannot allocate a terminal: " + ptmxPath;
  // Whatever the container made of that path, only a devpts multiplexer will do. The node is
  // looked at before it is opened (a FIFO or another device could block the open), and opened
  // non-blocking.
  Fd node = openInRoot(rootFd, ptmxPath, O_PATH);
  if (!node) failErrno(ErrorCode::internalError, refused, errno);
  struct stat st{};
  struct statfs sf{};
  if (::fstat(node.get(), &st) != 0 || ::fstatfs(node.get(), &sf) != 0)
    failErrno(ErrorCode::internalError, refused, errno);
  if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(5, 2) || sf.f_type != kDevptsMagic)
    fail(ErrorCode::internalError, refused + " is not a devpts terminal multiplexer");
  Terminal terminal;
  terminal.master = reopen(node.get(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!terminal.master) failErrno(ErrorCode::internalError, refused, errno);
  struct stat opened{};
  if (::fstat(terminal.master.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    fail(ErrorCode::internalError, refused + " changed while it was opened");
  int flags = ::fcntl(terminal.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(terminal.master.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    failErrno(ErrorCode::internalError, refused, errno);
  int unlock = 0;
  if (::ioctl(terminal.master.get(), TIOCSPTLCK, &unlock) != 0)
    failErrno(ErrorCode::internalError, "cannot allocate a terminal", errno);
  // The peer is opened through the master, in the master's own instance.
  terminal.peer.reset(::ioctl(terminal.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.peer) failErrno(ErrorCode::internalError, "cannot open the terminal", errno);
  return terminal;
}

Fd openInRoot(int rootFd, const std::string& path, int flags, mode_t mode) {
  return Fd(hostservice::detail::openInTree(rootFd, path, flags, mode));
}

Fd reopen(int pathFd, int flags) {
  return Fd(::open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(), flags | O_CLOEXEC));
}

std::optional<std::string> readFileInRoot(int rootFd, const std::string& path, std::size_t limit) {
  // Only a regular file is read: a FIFO would hold the read up, a device the container made
  // may be one of the host's.
  Fd node = openInRoot(rootFd, path, O_PATH);
  struct stat st{};
  if (!node || ::fstat(node.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fd fd = reopen(node.get(), O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

ResolvedUser resolveUser(int rootFd, const ProcessSpec& spec) {
  struct Entry {
    std::vector<std::string> fields;
  };
  auto entries = [&](const char* file) {
    std::vector<std::vector<std::string>> out;
    auto text = readFileInRoot(rootFd, file);
    if (!text) return out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      out.push_back(split(line, ':'));
    }
    return out;
  };
  auto passwd = entries("/etc/passwd");
  auto group = entries("/etc/group");

  ResolvedUser user;
  user.uid = spec.uid;
  user.gid = spec.gid;
  std::string userPart = spec.user, groupPart;
  if (auto colon = userPart.find(':'); colon != std::string::npos) {
    groupPart = userPart.substr(colon + 1);
    userPart = userPart.substr(0, colon);
  }
  const std::vector<std::string>* found = nullptr;
  if (!userPart.empty()) {
    auto numeric = parseNumber<std::uint32_t>(userPart);
    for (const auto& e : passwd) {
      if (e.size() < 4) continue;
      if (numeric ? parseNumber<std::uint32_t>(e[2]) == numeric : e[0] == userPart) {
        found = &e;
        break;
      }
    }
    if (!found && !numeric)
      fail(ErrorCode::invalidArgument, "unable to find user " + userPart + ": no matching entries in passwd file");
    user.uid = numeric ? *numeric : static_cast<uid_t>(*parseNumber<std::uint32_t>((*found)[2]));
    user.gid = 0;
    if (found) user.gid = parseNumber<std::uint32_t>((*found)[3]).value_or(0);
  } else {
    for (const auto& e : passwd)
      if (e.size() >= 4 && parseNumber<std::uint32_t>(e[2]) == user.uid) {
        found = &e;
        break;
      }
  }
  if (!groupPart.empty()) {
    if (auto numeric = parseNumber<std::uint32_t>(groupPart)) {
      user.gid = *numeric;
    } else {
      bool matched = false;
      for (const auto& e : group)
        if (e.size() >= 3 && e[0] == groupPart) {
          user.gid = parseNumber<std::uint32_t>(e[2]).value_or(0);
          matched = true;
          break;
        }
      if (!matched)
        fail(ErrorCode::invalidArgument, "unable to find group " + groupPart + ": no matching entries in group file");
    }
  }
  if (found) {
    if (found->size() >= 6 && !(*found)[5].empty()) user.home = (*found)[5];
    const std::string& name = (*found)[0];
    for (const auto& e : group) {
      if (e.size() < 4) continue;
      for (const auto& member : split(e[3], ','))
        if (member == name)
          if (auto gid = parseNumber<std::uint32_t>(e[2])) user.groups.push_back(*gid);
    }
  }
  user.groups.insert(user.groups.end(), spec.supplementalGroups.begin(), spec.supplementalGroups.end());
  return user;
}

std::string pathVariable(const std::vector<std::string>& environment) {
  for (const auto& entry : environment)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

std::vector<std::string> executableCandidates(const std::string& executable, const std::string& path) {
  if (executable.empty()) return {};
  if (executable.find('/') != std::string::npos) return {executable};
  std::vector<std::string> out;
  for (auto dir : split(path, ':')) {
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + executable);
  }
  return out;
}

std::optional<std::string> findExecutable(int rootFd, const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    Fd fd = openInRoot(rootFd, candidate, O_PATH);
    struct stat st{};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  }
  return std::nullopt;
}

namespace {

constexpr const char* kCapabilityNames[] = {
    "CHOWN",           "DAC_OVERRIDE",     "DAC_READ_SEARCH", "FOWNER",     "FSETID",           "KILL",
    "SETGID",          "SETUID",           "SETPCAP",         "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST",
    "NET_ADMIN",       "NET_RAW",          "IPC_LOCK",        "IPC_OWNER",  "SYS_MODULE",       "SYS_RAWIO",
    "SYS_CHROOT",      "SYS_PTRACE",       "SYS_PACCT",       "SYS_ADMIN",  "SYS_BOOT",         "SYS_NICE",
    "SYS_RESOURCE",    "SYS_TIME",         "SYS_TTY_CONFIG",  "MKNOD",      "LEASE",            "AUDIT_WRITE",
    "AUDIT_CONTROL",   "SETFCAP",          "MAC_OVERRIDE",    "MAC_ADMIN",  "SYSLOG",           "WAKE_ALARM",
    "BLOCK_SUSPEND",   "AUDIT_READ",       "PERFMON",         "BPF",        "CHECKPOINT_RESTORE",
};
constexpr int kKnownCapabilities = static_cast<int>(std::size(kCapabilityNames));

// The default set of a Docker container.
constexpr const char* kDefaultCapabilities[] = {"CHOWN",  "DAC_OVERRIDE", "FSETID",     "FOWNER",           "MKNOD",
                                                "NET_RAW", "SETGID",      "SETUID",     "SETFCAP",          "SETPCAP",
                                                "NET_BIND_SERVICE", "SYS_CHROOT", "KILL", "AUDIT_WRITE"};

int capabilityNumber(const std::string& name) {
  std::string key = upper(name);
  if (key.starts_with("CAP_")) key.erase(0, 4);
  for (int i = 0; i < kKnownCapabilities; ++i)
    if (key == kCapabilityNames[i]) return i;
  fail(ErrorCode::invalidArgument, "unknown capability: " + name);
}

}  // namespace

const char* capabilityName(int number) {
  return number >= 0 && number < kKnownCapabilities ? kCapabilityNames[number] : nullptr;
}

int lastCapability() {
  static const int last = [] {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int value = kKnownCapabilities - 1;
    in >> value;
    return value;
  }();
  return last;
}

std::uint64_t capabilitySet(const std::vector<std::string>& add, const std::vector<std::string>& drop) {
  auto isAll = [](const std::string& name) { return upper(name) == "ALL" || upper(name) == "CAP_ALL"; };
  std::uint64_t all = lastCapability() >= 63 ? ~0ull : (1ull << (lastCapability() + 1)) - 1;
  std::uint64_t set = 0;
  for (const char* name : kDefaultCapabilities) set |= 1ull << capabilityNumber(name);
  bool dropAll = false;
  for (const auto& name : drop) dropAll = dropAll || isAll(name);
  if (dropAll) set = 0;
  for (const auto& name : add) set |= isAll(name) ? all : 1ull << capabilityNumber(name);
  if (!dropAll)
    for (const auto& name : drop) set &= ~(1ull << capabilityNumber(name));
  return set & all;
}

std::string sysctlPath(const std::string& key) {
  static constexpr const char* exact[] = {"kernel.msgmax", "kernel.msgmnb", "kernel.msgmni", "kernel.sem",
                                          "kernel.shmall", "kernel.shmmax", "kernel.shmmni", "kernel.shm_rmid_forced"};
  bool allowed = key.starts_with("fs.mqueue.") || key.starts_with("net.");
  for (const char* e : exact) allowed = allowed || key == e;
  if (!allowed || key.find('/') != std::string::npos || key.find("..") != std::string::npos)
    fail(ErrorCode::invalidArgument, "sysctl " + key + " is not allowed in a container");
  std::string path = "/proc/sys/" + key;
  for (std::size_t i = 10; i < path.size(); ++i)
    if (path[i] == '.') path[i] = '/';
  return path;
}

std::optional<int> rlimitResource(const std::string& kind) {
  static const std::map<std::string, int> names = {
      {"AS", RLIMIT_AS},           {"CORE", RLIMIT_CORE},         {"CPU", RLIMIT_CPU},
      {"DATA", RLIMIT_DATA},       {"FSIZE", RLIMIT_FSIZE},       {"LOCKS", RLIMIT_LOCKS},
      {"MEMLOCK", RLIMIT_MEMLOCK}, {"MSGQUEUE", RLIMIT_MSGQUEUE}, {"NICE", RLIMIT_NICE},
      {"NOFILE", RLIMIT_NOFILE},   {"NPROC", RLIMIT_NPROC},       {"RSS", RLIMIT_RSS},
      {"RTPRIO", RLIMIT_RTPRIO},   {"RTTIME", RLIMIT_RTTIME},     {"SIGPENDING", RLIMIT_SIGPENDING},
      {"STACK", RLIMIT_STACK},
  };
  std::string key = upper(kind);
  if (key.starts_with("RLIMIT_")) key.erase(0, 7);
  auto it = names.find(key);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace hostservice::runtime::detail

namespace hostservice::runtime {

Fd attachLoop(int backing, std::string& devicePath) {
  Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) detail::failErrno(ErrorCode::internalError, "cannot open /dev/loop-control", errno);
  for (int attempt = 0; attempt < 64; ++attempt) {
    int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) detail::failErrno(ErrorCode::internalError, "no free loop device", errno);
    devicePath = "/dev/loop" + std::to_string(number);
    Fd device(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!device) {
      if (errno == ENOENT) continue;
      detail::failErrno(ErrorCode::internalError, "cannot open " + devicePath, errno);
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    // On btrfs a buffered write, even into a no-COW file's own blocks, would also first wait for
    // the full host to look for free space (transaction commits). A host without direct I/O
    // (tmpfs before 6.6) gets a buffered device: recent kernels refuse the flag there (EINVAL)
    // where older ones dropped it.
    for (bool direct = detail::directIoBlockSize(backing);; direct = false) {
      config.block_size = direct ? ext4::kBlockSize : 0;
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (direct ? LO_FLAGS_DIRECT_IO : 0);
      if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) return device;
      if (errno != EINVAL || !direct) break;
    }
    if (errno != EBUSY) detail::failErrno(ErrorCode::internalError, "cannot set up " + devicePath, errno);
  }
  detail::fail(ErrorCode::internalError, "no free loop device");
}

void inPrivateMountNamespace(const std::function<void()>& job) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      if (::unshare(CLONE_NEWNS) != 0) detail::failErrno(ErrorCode::internalError, "cannot make a mount namespace", errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        detail::failErrno(ErrorCode::internalError, "cannot make mounts private", errno);
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hostservice::runtime
