#include "FileSystemCalls.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "FreeSpace.hpp"
#include "ImageGrowth.hpp"
#include "hostservice/detail/Elapsed.hpp"
#include "hostservice/ext4/Ext4.hpp"

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace hostservice::runtime::detail {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr bool kHasX32 = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr bool kHasX32 = false;
#else
constexpr std::uint32_t kArch = 0;
constexpr bool kHasX32 = false;
#endif

// One trapped call, being answered.
struct Call {
  int listener;
  const seccomp_notif& notification;
  const ContainerImages& images;
  std::uint64_t floor;
  Fd proc;    // /proc/<pid>
  Fd memory;

  std::uint64_t arg(int i) const { return notification.data.args[i]; }
  // Whether the process is still the one that made the call, blocked in it: after anything was
  // opened by its pid, before what was opened is used.
  bool valid() const { return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) == 0; }
  Fd procFile(const char* what, int flags) {
    if (!proc) proc.reset(::open(("/proc/" + std::to_string(notification.pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return proc ? Fd(::openat(proc.get(), what, flags | O_CLOEXEC)) : Fd();
  }
  bool openMemory() {
    if (!memory) memory = procFile("mem", O_RDWR);
    return memory && valid();
  }
  // A NUL-terminated string at `address`, of at most PATH_MAX bytes with its NUL.
  std::optional<std::string> readString(std::uint64_t address) {
    if (!openMemory()) return std::nullopt;
    std::string text;
    constexpr std::size_t kPage = 4096;
    while (text.size() < PATH_MAX) {
      char chunk[kPage];
      const auto at = address + text.size();
      const auto want = std::min<std::size_t>(kPage - at % kPage, PATH_MAX - text.size());
      const auto got = ::pread(memory.get(), chunk, want, static_cast<off_t>(at));
      if (got <= 0) return std::nullopt;
      if (auto* end = static_cast<char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(got)))) {
        text.append(chunk, end);
        return text;
      }
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }
  bool write(std::uint64_t address, const void* data, std::size_t size) {
    return openMemory() && ::pwrite(memory.get(), data, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
  }
  // A copy of the process's descriptor `number`.
  Fd descriptor(std::uint64_t number) const {
    if (number > static_cast<std::uint64_t>(INT32_MAX)) return Fd();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, notification.pid, 0)));
    if (!pidfd || !valid()) return Fd();
    return Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(number), 0)));
  }
  const ContainerImage* imageOf(int fd) const {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return nullptr;
    for (const auto& image : images)
      if (image.device == st.st_dev) return image.balloon ? &image : nullptr;
    return nullptr;
  }
};

std::optional<ImageSpace> spaceOf(const ContainerImage& image, const struct statfs& sf, std::uint64_t floor) {
  struct stat file{};
  struct statvfs host{};
  if (::stat(image.image.c_str(), &file) != 0 || ::statvfs(image.image.c_str(), &host) != 0) return std::nullopt;
  ImageSpace space;
  space.kernel = {static_cast<std::uint64_t>(sf.f_blocks), static_cast<std::uint64_t>(sf.f_bfree),
                  static_cast<std::uint64_t>(sf.f_bavail)};
  space.blockSize = static_cast<std::uint64_t>(sf.f_bsize);
  space.spanBytes = static_cast<std::uint64_t>(file.st_size);
  space.heldBytes = static_cast<std::uint64_t>(file.st_blocks) * 512;
  space.hostAvailable = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  space.floor = floor;
  return space;
}

// statfs of the file `fd` into the process's buffer at `buffer`, for an image of the container.
CallAnswer answerStatfs(Call& call, int fd, std::uint64_t buffer) {
  const auto* image = call.imageOf(fd);
  struct statfs sf{};
  if (!image || ::fstatfs(fd, &sf) != 0) return CallAnswer::goOn();
  auto space = spaceOf(*image, sf, call.floor);
  if (!space) return CallAnswer::goOn();
  const auto counts = containerCounts(*space);
  sf.f_blocks = counts.blocks;
  sf.f_bfree = counts.free;
  sf.f_bavail = counts.available;
  // A buffer the process cannot be given is the kernel's EFAULT.
  if (!call.write(buffer, &sf, sizeof sf)) return CallAnswer::goOn();
  return CallAnswer::result(0);
}

// The file system credentials of a process, from /proc/<pid>/status.
struct Credentials {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};

std::optional<Credentials> credentialsOf(Call& call) {
  Fd status = call.procFile("status", O_RDONLY);
  char buffer[8192];
  const auto got = status ? ::read(status.get(), buffer, sizeof buffer - 1) : -1;
  if (got <= 0) return std::nullopt;
  buffer[got] = '\0';
  // The numbers of the line that starts with `key`: real, effective, saved, file system.
  auto numbers = [&](const char* key) {
    std::vector<unsigned long> values;
    const char* line = std::strstr(buffer, key);
    if (!line) return values;
    char* at = const_cast<char*>(line) + std::strlen(key);
    for (;;) {
      while (*at == ' ' || *at == '\t') ++at;
      if (*at < '0' || *at > '9') break;
      values.push_back(std::strtoul(at, &at, 10));
    }
    return values;
  };
  const auto uids = numbers("\nUid:"), gids = numbers("\nGid:"), groups = numbers("\nGroups:");
  if (uids.size() != 4 || gids.size() != 4) return std::nullopt;
  Credentials credentials{static_cast<uid_t>(uids[3]), static_cast<gid_t>(gids[3]), {}};
  for (auto group : groups) credentials.groups.push_back(static_cast<gid_t>(group));
  return credentials;
}

// This thread's file system credentials become a process's for a path look-up, so that a
// directory it may not search stops it as it would stop the process. A fsuid other than 0 also
// drops this thread's file system capabilities; all of it is put back at the end.
class AsProcess {
 public:
  explicit AsProcess(const Credentials& c) : active_(c.fsuid != 0) {
    if (!active_) return;
    saved_.resize(static_cast<std::size_t>(std::max(0L, ::syscall(SYS_getgroups, 0, nullptr))));
    ::syscall(SYS_getgroups, saved_.size(), saved_.data());
    ok_ = ::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) == 0;
    ::syscall(SYS_setfsgid, c.fsgid);
    ::syscall(SYS_setfsuid, c.fsuid);
    ok_ = ok_ && ::syscall(SYS_setfsuid, -1) == static_cast<long>(c.fsuid) && ::syscall(SYS_setfsgid, -1) == static_cast<long>(c.fsgid);
  }
  ~AsProcess() {
    if (!active_) return;
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, 0);
    ::syscall(SYS_setgroups, saved_.size(), saved_.data());
  }
  bool ok() const { return !active_ || ok_; }

 private:
  bool active_;
  bool ok_ = false;
  std::vector<gid_t> saved_;
};

CallAnswer statfsOfPath(Call& call) {
  auto path = call.readString(call.arg(0));
  if (!path || path->empty()) return CallAnswer::goOn();
  Fd start = call.procFile(path->front() == '/' ? "root" : "cwd", O_PATH | O_DIRECTORY);
  if (!start || !call.valid()) return CallAnswer::goOn();
  // The kernel's own call gives what a look-up that fails here gives, and answers for what is
  // not on one of the container's images.
  auto resolved = resolveForProcess(start.get(), start.get(), *path);
  if (!resolved.fd || !call.imageOf(resolved.fd.get())) return CallAnswer::goOn();
  // On an image: looked up again as the process, when it is not root.
  auto credentials = credentialsOf(call);
  if (!credentials) return CallAnswer::goOn();
  if (credentials->fsuid != 0) {
    AsProcess as(*credentials);
    if (!as.ok()) return CallAnswer::goOn();
    resolved = resolveForProcess(start.get(), start.get(), *path);
    if (!resolved.fd) return CallAnswer::goOn();
  }
  return answerStatfs(call, resolved.fd.get(), call.arg(1));
}

CallAnswer statfsOfDescriptor(Call& call) {
  Fd fd = call.descriptor(call.arg(0));
  if (!fd) return CallAnswer::goOn();
  return answerStatfs(call, fd.get(), call.arg(1));
}

// A call that allocates on an image of the container: the image grows first by what the call
// allocates (the part of its range the file does not have yet) beyond the image's free space,
// or the call fails with ENOSPC when the host cannot give that. A call over blocks the file has
// already goes to the kernel, which allocates nothing.
CallAnswer preallocate(Call& call) {
  const auto mode = static_cast<int>(call.arg(1));
  const auto offset = static_cast<std::int64_t>(call.arg(2));
  const auto length = static_cast<std::int64_t>(call.arg(3));
  // Allocating modes only: a punch or a collapse frees, an insert is rare and left as it is. A
  // range past the largest offset is the kernel's EFBIG.
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_ZERO_RANGE)) != 0 || offset < 0 || length <= 0 ||
      length > INT64_MAX - offset)
    return CallAnswer::goOn();
  Fd fd = call.descriptor(call.arg(0));
  if (!fd) return CallAnswer::goOn();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  struct stat st{};
  struct statfs sf{};
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return CallAnswer::goOn();
  const auto* image = call.imageOf(fd.get());
  struct stat imageFile{};
  if (!image || ::fstatfs(fd.get(), &sf) != 0 || ::stat(image->image.c_str(), &imageFile) != 0) return CallAnswer::goOn();
  // Unwritten and delayed extents count as the file's: SEEK_HOLE would show them as holes.
  const auto allocates = ext4::unmappedBytes(fd.get(), static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length))
                             .value_or(static_cast<std::uint64_t>(length));
  if (allocates == 0) return CallAnswer::goOn();
  auto space = spaceOf(*image, sf, call.floor);
  if (!space) return CallAnswer::goOn();
  const auto wanted = growthForAllocation(allocates, *space);
  if (!wanted) return CallAnswer::failure(ENOSPC);
  notePreallocation(imageFile, allocates);
  if (*wanted > 0) {
    const auto started = std::chrono::steady_clock::now();
    const auto added = growMountedBy(fd.get(), *wanted);
    spdlog::debug("fallocate of {} MiB in a container: its image grew by {} MiB in {:.1f} ms", allocates >> 20,
                  added >> 20, hostservice::detail::msSince(started));
  }
  return CallAnswer::goOn();
}

using Handler = CallAnswer (*)(Call&);
struct TrappedCall {
  long number;
  Handler handle;
};

// Every call the filter hands to the daemon, each with its handler.
const TrappedCall kTrappedCalls[] = {
    {SYS_statfs, statfsOfPath},
    {SYS_fstatfs, statfsOfDescriptor},
    {SYS_fallocate, preallocate},
};

std::vector<sock_filter> filterProgram() {
  std::vector<sock_filter> program;
  if (kArch == 0) return program;
  constexpr auto kCount = std::size(kTrappedCalls);
  const auto allowAt = [&](std::size_t from) {  // jump distance from the instruction at `from`
    return static_cast<std::uint8_t>(kCount + (kHasX32 ? 3 : 2) + 1 - from - 1);
  };
  // 0: arch; 1: not ours -> allow; 2: number; [3: x32 -> allow]; then one test per call.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, allowAt(1)));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  if (kHasX32) program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, allowAt(3), 0));
  for (const auto& call : kTrappedCalls) {
    const auto here = program.size();
    // Matched: to the notify return, one past the allow return.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number),
                               static_cast<std::uint8_t>(allowAt(here) + 1), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return program;
}

Handler handlerFor(int number) {
  for (const auto& call : kTrappedCalls)
    if (call.number == number) return call.handle;
  return nullptr;
}

}  // namespace

const sock_fprog* trappedCallsFilter() {
  static const std::vector<sock_filter> program = filterProgram();
  static const sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  return program.empty() ? nullptr : &filter;
}

std::optional<ContainerImage> containerImageOf(int mountFd, const std::string& image) {
  struct stat st{};
  if (::fstat(mountFd, &st) != 0) return std::nullopt;
  return ContainerImage{st.st_dev, image, ext4::balloonOf(std::filesystem::path(image)).has_value()};
}

Resolved resolveForProcess(int rootFd, int cwdFd, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // A relative path resolves below the working directory; one that would leave it (an absolute
  // symbolic link, a ".." above it) is left to the kernel, since the root is not the start.
  // Magic links (/proc/self/...) would resolve as this process, not as the caller.
  how.resolve = RESOLVE_NO_MAGICLINKS | (path.front() == '/' ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
  Resolved resolved;
  resolved.fd.reset(static_cast<int>(
      ::syscall(SYS_openat2, path.front() == '/' ? rootFd : cwdFd, path.c_str(), &how, sizeof how)));
  if (!resolved.fd) resolved.error = errno;
  return resolved;
}

FileSystemCalls::FileSystemCalls(std::uint64_t floor)
    : floor_(floor), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_.get();
  if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
    spdlog::warn("container file system calls are answered by the kernel alone: {}", std::strerror(errno));
  else
    thread_ = std::thread([this] { run(); });
}

FileSystemCalls::~FileSystemCalls() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
    }
    thread_.join();
  }
}

void FileSystemCalls::serve(Fd listener, std::shared_ptr<const ContainerImages> images) {
  if (!listener || !thread_.joinable()) return;
  // The caller waits while its call is answered: its wake-up and this thread's run on one CPU
  // (a kernel before 6.6 knows no such flag, and wakes them as any two threads).
  ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  std::lock_guard lock(mutex_);
  const int fd = listener.get();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    spdlog::warn("cannot serve a container's file system calls: {}", std::strerror(errno));
    return;
  }
  listeners_.emplace(fd, Listener{std::move(listener), std::move(images)});
}

void FileSystemCalls::run() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 32, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) return;
      Listener* listener = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (auto found = listeners_.find(fd); found != listeners_.end()) listener = &found->second;
      }
      if (!listener) continue;
      if (events[i].events & EPOLLIN) {
        answer(*listener);
      } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        // Every process of the filter has gone.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard lock(mutex_);
        listeners_.erase(fd);
      }
    }
  }
}

void FileSystemCalls::answer(Listener& listener) {
  static const seccomp_notif_sizes sizes = [] {
    seccomp_notif_sizes s{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &s) != 0) s = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), 0};
    return s;
  }();
  std::vector<std::byte> in(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> out(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* notification = reinterpret_cast<seccomp_notif*>(in.data());
  // The process may have gone since (ENOENT), or another thread took it.
  if (::ioctl(listener.fd.get(), SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) return;
  CallAnswer answer;
  if (auto handle = handlerFor(notification->data.nr)) {
    Call call{listener.fd.get(), *notification, *listener.images, floor_, Fd(), Fd()};
    try {
      answer = handle(call);
    } catch (const std::exception& e) {
      spdlog::warn("a container's file system call is left to the kernel: {}", e.what());
      answer = CallAnswer::goOn();
    }
  }
  auto* response = reinterpret_cast<seccomp_notif_resp*>(out.data());
  response->id = notification->id;
  if (answer.proceed) {
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    response->val = answer.value;
    response->error = answer.error ? -answer.error : 0;
  }
  // ENOENT: the process went (a signal) while it was answered.
  ::ioctl(listener.fd.get(), SECCOMP_IOCTL_NOTIF_SEND, response);
}

}  // namespace hostservice::runtime::detail
