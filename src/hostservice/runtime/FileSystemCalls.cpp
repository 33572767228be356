#include "FileSystemCalls.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <seccomp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "Child.hpp"
#include "FreeSpace.hpp"
#include "Host.hpp"
#include "ImageGrowth.hpp"
#include "RefusedCalls.hpp"
#include "hostservice/detail/Elapsed.hpp"
#include "hostservice/ext4/Ext4.hpp"

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace hostservice::runtime::detail {
namespace {

// The native architecture first, then those its kernel may run a process as too (libseccomp's
// tokens); none where this build knows no filter.
#if defined(__x86_64__)
constexpr std::uint32_t kArchitectures[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitectures[] = {SCMP_ARCH_AARCH64, SCMP_ARCH_ARM};
#else
constexpr std::uint32_t kArchitectures[] = {0};
#endif

std::optional<std::string> readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// One trapped call, being answered. The notification names the calling thread: its root, working
// directory, credentials and memory are that thread's; its descriptors its thread group's.
struct Call {
  int listener;
  const seccomp_notif& notification;
  const ContainerImages& images;
  std::uint64_t floor;
  Fd proc;  // /proc/<tid>
  std::optional<Caller> caller;

  pid_t tid() const { return static_cast<pid_t>(notification.pid); }
  std::uint64_t arg(int i) const { return notification.data.args[i]; }
  // Whether the thread is still the one that made the call, blocked in it: after anything was
  // opened or read by its id, before what was opened is used.
  bool valid() const { return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) == 0; }
  Fd procFile(const char* what, int flags) {
    if (!proc) proc.reset(::open(("/proc/" + std::to_string(tid())).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return proc ? Fd(::openat(proc.get(), what, flags | O_CLOEXEC)) : Fd();
  }
  const Caller* callerOf() {
    if (!caller) {
      Fd status = procFile("status", O_RDONLY);
      auto text = status ? readAll(status.get()) : std::nullopt;
      if (text) caller = callerFromStatus(*text);
    }
    return caller ? &*caller : nullptr;
  }
  // A NUL-terminated string at `address`, of at most PATH_MAX bytes with its NUL, read as the
  // thread would read it.
  std::optional<std::string> readString(std::uint64_t address) {
    std::string text;
    constexpr std::size_t kPage = 4096;
    while (text.size() < PATH_MAX) {
      char chunk[kPage];
      const auto at = address + text.size();
      const auto want = std::min<std::size_t>(kPage - at % kPage, PATH_MAX - text.size());
      iovec local{chunk, want};
      iovec remote{reinterpret_cast<void*>(at), want};
      const auto got = ::process_vm_readv(tid(), &local, 1, &remote, 1, 0);
      if (got <= 0) return std::nullopt;
      if (auto* end = static_cast<char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(got)))) {
        text.append(chunk, end);
        return valid() ? std::optional(text) : std::nullopt;
      }
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }
  bool write(std::uint64_t address, const void* data, std::size_t size) {
    return valid() && writeToThread(tid(), address, data, size) == 0;
  }
  // A copy of the thread group's descriptor `number`.
  Fd descriptor(std::uint64_t number) {
    if (number > static_cast<std::uint64_t>(INT32_MAX)) return Fd();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, tid(), PIDFD_THREAD)));
    // A kernel before 6.9 opens the thread group's leader only.
    if (!pidfd && errno == EINVAL) {
      const auto* c = callerOf();
      if (c && c->tgid > 0) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, c->tgid, 0)));
    }
    if (!pidfd || !valid()) return Fd();
    return Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(number), 0)));
  }
  const ContainerImage* imageOf(int fd) const {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return nullptr;
    for (const auto& image : images)
      if (image.device == st.st_dev || (image.overlayDevice != 0 && image.overlayDevice == st.st_dev))
        return image.balloon ? &image : nullptr;
    // A file of an overlay root may show the device of the layer it is in.
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return nullptr;
    for (const auto& image : images)
      if (image.mountId != 0 && image.mountId == sx.stx_mnt_id) return image.balloon ? &image : nullptr;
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
  space.limitBytes = image.limit;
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

// Either lets a look-up search any directory.
constexpr std::uint64_t kLookUpCapabilities = (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH);

// Whether a look-up by this thread is the caller's own as it is: the same fsuid (symbolic links
// in sticky directories), and a capability to search any directory on both sides (groups and
// modes then decide nothing).
bool looksUpAsCaller(const Caller& caller) {
  struct Own {
    uid_t fsuid;
    std::uint64_t capabilities;
  };
  // This thread's own, which it only ever changes for a look-up and puts back.
  thread_local const Own own = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const bool known = ::syscall(SYS_capget, &header, data) == 0;
    return Own{static_cast<uid_t>(::syscall(SYS_setfsuid, -1)),
               known ? data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32) : 0};
  }();
  return caller.fsuid == own.fsuid && (caller.capabilities & kLookUpCapabilities) && (own.capabilities & kLookUpCapabilities);
}

// This thread's file system credentials and look-up capabilities become a caller's, and are put
// back at the end. A thread that cannot put them back cannot go on serving.
class AsCaller {
 public:
  explicit AsCaller(const Caller& c) {
    saved_.resize(static_cast<std::size_t>(std::max(0L, ::syscall(SYS_getgroups, 0, nullptr))));
    if (::syscall(SYS_getgroups, saved_.size(), saved_.data()) < 0 || ::syscall(SYS_capget, &header_, caps_) != 0) return;
    fsuid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
    fsgid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
    active_ = true;
    if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) return;
    ::syscall(SYS_setfsgid, c.fsgid);
    ::syscall(SYS_setfsuid, c.fsuid);
    if (::syscall(SYS_setfsuid, -1) != static_cast<long>(c.fsuid) || ::syscall(SYS_setfsgid, -1) != static_cast<long>(c.fsgid))
      return;
    // A fsuid other than 0 has dropped them; with 0 this thread still has its own.
    __user_cap_data_struct now[2];
    __user_cap_header_struct header = header_;
    if (::syscall(SYS_capget, &header, now) != 0) return;
    for (int i = 0; i < 2; ++i) {
      const auto mask = static_cast<std::uint32_t>(kLookUpCapabilities >> (32 * i));
      const auto theirs = static_cast<std::uint32_t>(c.capabilities >> (32 * i));
      now[i].effective = (now[i].effective & ~mask) | (caps_[i].permitted & mask & theirs);
    }
    ok_ = ::syscall(SYS_capset, &header, now) == 0;
  }
  ~AsCaller() {
    if (!active_) return;
    __user_cap_header_struct header = header_;
    if (::syscall(SYS_capset, &header, caps_) != 0) std::terminate();
    ::syscall(SYS_setfsuid, fsuid_);
    ::syscall(SYS_setfsgid, fsgid_);
    if (::syscall(SYS_setgroups, saved_.size(), saved_.data()) != 0 || ::syscall(SYS_setfsuid, -1) != static_cast<long>(fsuid_) ||
        ::syscall(SYS_setfsgid, -1) != static_cast<long>(fsgid_))
      std::terminate();
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  bool ok() const { return ok_; }

 private:
  bool active_ = false, ok_ = false;
  std::vector<gid_t> saved_;
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps_[2]{};
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
};

CallAnswer statfsOfPath(Call& call) {
  auto path = call.readString(call.arg(0));
  if (!path || path->empty()) return CallAnswer::goOn();
  Fd start = call.procFile(path->front() == '/' ? "root" : "cwd", O_PATH | O_DIRECTORY);
  const auto* caller = call.callerOf();
  if (!start || !caller || !call.valid()) return CallAnswer::goOn();
  // The kernel's own call gives what a look-up that fails here gives, and answers for what is
  // not on one of the container's images.
  auto resolved = resolveAsCaller(*caller, start.get(), start.get(), *path);
  if (!resolved.fd || !call.imageOf(resolved.fd.get())) return CallAnswer::goOn();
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
    // An overlay's file grows the upper image beneath it.
    const auto upper = image->mountId != 0 ? image->upper.lock() : nullptr;
    if (image->mountId != 0 && !upper) return CallAnswer::goOn();
    const auto added = growMountedBy(upper ? upper->get() : fd.get(), *wanted);
    spdlog::debug("fallocate of {} MiB in a container: its image grew by {} MiB in {:.1f} ms", allocates >> 20,
                  added >> 20, hostservice::detail::msSince(started));
  }
  return CallAnswer::goOn();
}

// sync(2) in a container writes out what the container can write (syncContainerFileSystems).
CallAnswer syncContainer(Call& call) {
  Fd info = call.procFile("mountinfo", O_RDONLY);
  auto text = info ? readAll(info.get()) : std::nullopt;
  Fd root = call.procFile("root", O_PATH | O_DIRECTORY);
  if (!text || !root || !call.valid()) return CallAnswer::goOn();
  return syncContainerFileSystems(root.get(), *text) ? CallAnswer::result(0) : CallAnswer::goOn();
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
    {SYS_sync, syncContainer},
};

// Owns a libseccomp filter being made.
struct Context {
  scmp_filter_ctx ctx = nullptr;
  ~Context() {
    if (ctx) seccomp_release(ctx);
  }
};

void check(int rc, const char* what) {
  if (rc < 0) failErrno(ErrorCode::internalError, std::string("cannot make the containers' filter: ") + what, -rc);
}

bool trapped(int number) {
  return std::any_of(std::begin(kTrappedCalls), std::end(kTrappedCalls), [&](const TrappedCall& c) { return c.number == number; });
}

// FITRIM on a loop device may pass a trim to the image file on the host.
constexpr RefusedArgument kTrim[] = {{"ioctl", 1, FITRIM, EOPNOTSUPP}};

// The rules of one architecture: the trapped calls (on the native one alone: the 32-bit ones
// trap nothing) and what the list lets a container holding `capabilities` through; everything
// else refused. Gives the highest call number named there.
scmp_filter_ctx architectureFilter(std::uint32_t arch, bool native, std::uint64_t capabilities, long& highest) {
  Context c{seccomp_init(SCMP_ACT_ERRNO(EPERM))};
  if (!c.ctx) check(-ENOMEM, "seccomp_init");
  // Calls of an architecture it does not know go on as they are.
  check(seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW), "bad architecture");
  check(seccomp_attr_set(c.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2), "binary tree");
  if (!native) {
    check(seccomp_arch_remove(c.ctx, SCMP_ARCH_NATIVE), "seccomp_arch_remove");
    check(seccomp_arch_add(c.ctx, arch), "seccomp_arch_add");
  }
  // Rules name a call by its native number (or libseccomp's stand-in for one the native
  // architecture lacks), which libseccomp turns into the architecture's own.
  highest = -1;
  if (native)
    for (const auto& call : kTrappedCalls) {
      check(seccomp_rule_add(c.ctx, SCMP_ACT_NOTIFY, static_cast<int>(call.number), 0), "a trapped call");
      highest = std::max(highest, call.number);
    }
  highest = std::max(highest, addAllowedCalls(c.ctx, arch, capabilities, native ? trapped : nullptr));
  return std::exchange(c.ctx, nullptr);
}

std::vector<sock_filter> filterProgram(std::uint64_t capabilities) {
  if (kArchitectures[0] == 0) return {};
  std::vector<HighestCall> highest;
  long number = -1;
  Context all{architectureFilter(kArchitectures[0], true, capabilities, number)};
  highest.push_back({kArchitectures[0], number});
  for (std::size_t i = 1; i < std::size(kArchitectures); ++i) {
    Context one{architectureFilter(kArchitectures[i], false, capabilities, number)};
    highest.push_back({kArchitectures[i], number});
    check(seccomp_merge(all.ctx, one.ctx), "seccomp_merge");
    one.ctx = nullptr;  // merged into `all`
  }
  Fd out(::memfd_create("filter", MFD_CLOEXEC));
  if (!out) check(-errno, "memfd_create");
  check(seccomp_export_bpf(all.ctx, out.get()), "seccomp_export_bpf");
  const auto size = ::lseek(out.get(), 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) check(-EIO, "seccomp_export_bpf");
  auto program = checksAhead(highest, kTrim);
  const auto ahead = program.size();
  program.resize(ahead + static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (::pread(out.get(), program.data() + ahead, static_cast<std::size_t>(size), 0) != size) check(-EIO, "reading the program");
  if (program.size() > BPF_MAXINSNS) check(-E2BIG, "the program");
  return program;
}

Handler handlerFor(int number) {
  for (const auto& call : kTrappedCalls)
    if (call.number == number) return call.handle;
  return nullptr;
}

}  // namespace

const sock_fprog* trappedCallsFilter(std::uint64_t capabilities) {
  struct Made {
    std::vector<sock_filter> program;
    sock_fprog filter;
  };
  // One a set of the capabilities that decide something; each lives as long as the daemon.
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<const Made>> made;
  const auto key = capabilities & unlockingCapabilities();
  std::lock_guard lock(mutex);
  auto& entry = made[key];
  if (!entry) {
    auto fresh = std::make_unique<Made>(Made{filterProgram(key), {}});
    fresh->filter = {static_cast<unsigned short>(fresh->program.size()), fresh->program.data()};
    entry = std::move(fresh);
  }
  return entry->program.empty() ? nullptr : &entry->filter;
}

std::optional<ContainerImage> containerImageOf(int mountFd, const std::string& image) {
  struct stat st{};
  if (::fstat(mountFd, &st) != 0) return std::nullopt;
  ContainerImage found{st.st_dev, image, false};
  Fd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat imageFile{};
  if (!file || ::fstat(file.get(), &imageFile) != 0) return found;
  found.balloon = ext4::balloonOf(file.get()).has_value();
  if (found.balloon) found.limit = growthLimitFor(file.get(), imageFile, true);
  return found;
}

Resolved resolveForProcess(int rootFd, int cwdFd, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // A relative path resolves below the working directory; one that would leave it (an absolute
  // symbolic link, a ".." above it) is left to the kernel, since the root is not the start.
  // Magic links (/proc/self/...) would resolve as this process, not as the caller.
  how.resolve = RESOLVE_NO_MAGICLINKS | (path.front() == '/' ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
  // A ".." step that a rename or mount anywhere on the host raced gives EAGAIN; it is looked up
  // again, a bounded number of times, so a busy host cannot hold the caller.
  Resolved resolved;
  for (int attempt = 0; attempt < 64; ++attempt) {
    resolved.fd.reset(static_cast<int>(
        ::syscall(SYS_openat2, path.front() == '/' ? rootFd : cwdFd, path.c_str(), &how, sizeof how)));
    resolved.error = resolved.fd ? 0 : errno;
    if (resolved.error != EAGAIN) break;
  }
  return resolved;
}

Resolved resolveAsCaller(const Caller& caller, int rootFd, int cwdFd, const std::string& path) {
  if (looksUpAsCaller(caller)) return resolveForProcess(rootFd, cwdFd, path);
  AsCaller as(caller);
  if (!as.ok()) return {Fd(), EPERM};
  return resolveForProcess(rootFd, cwdFd, path);
}

int writeToThread(pid_t tid, std::uint64_t address, const void* data, std::size_t size) {
  iovec local{const_cast<void*>(data), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const auto wrote = ::process_vm_writev(tid, &local, 1, &remote, 1, 0);
  if (wrote < 0) return errno;
  // A short write stopped at a page it may not write.
  return static_cast<std::size_t>(wrote) == size ? 0 : EFAULT;
}

// The serving threads' shared state. One thread, the leader, waits on the listeners and answers
// what it takes itself; the others wait on a timer that ticks every kTickUs while calls come. A
// call still in progress at two ticks in a row (a hung mount, a growth) makes a waiting thread
// the leader, so that no call waits behind it for longer; a tick that finds no call since the
// last stops the timer. Each listener is in the epoll set one-shot: the
// leader receives one call and re-arms it, so that a later call of the same processes can be
// taken by the next leader, up to kCallsAtOnce of one listener.
struct FileSystemCalls::State {
  struct Served {
    Fd fd;
    std::shared_ptr<const ContainerImages> images;
    int inFlight = 0;
    bool armed = true;
  };

  static constexpr int kCallsAtOnce = 4;
  static constexpr int kIdleMs = 10'000;
  static constexpr long kTickUs = 1000;

  std::uint64_t floor;
  std::mutex mutex;
  std::condition_variable ended;
  Fd epoll, waiting, timer, wake;  // listeners; the timer; what both wait on
  std::map<std::uint64_t, std::shared_ptr<Served>> served;  // by the epoll data, from 1
  std::uint64_t next = 1;
  std::uint64_t leader = 0;  // the turn of the thread that leads, 0: none
  std::uint64_t turns = 0;
  bool answering = false;  // the leader is in a call
  std::uint64_t calls = 0, callsAtTick = 0;
  bool ticking = false;
  int threads = 0, followers = 0;
  bool stopping = false;

  explicit State(std::uint64_t f) : floor(f) {}

  // Fresh epoll sets with every listener in them; 0 or the errno.
  int makeEpoll() {
    Fd fresh(::epoll_create1(EPOLL_CLOEXEC)), freshWaiting(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake) wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!timer) timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fresh || !freshWaiting || !wake || !timer) return errno;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(fresh.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0 ||
        ::epoll_ctl(freshWaiting.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
      return errno;
    event.data.u64 = 1;
    if (::epoll_ctl(freshWaiting.get(), EPOLL_CTL_ADD, timer.get(), &event) != 0) return errno;
    for (auto& [id, listener] : served) {
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = id;
      listener->armed = listener->inFlight < kCallsAtOnce;
      if (listener->armed && ::epoll_ctl(fresh.get(), EPOLL_CTL_ADD, listener->fd.get(), &event) != 0) return errno;
    }
    epoll = std::move(fresh);
    waiting = std::move(freshWaiting);
    return 0;
  }
  // Under the mutex.
  void arm(std::uint64_t id, Served& listener) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    listener.armed = true;
    // Not in the set: a new set was made while it was not armed (a listener taken out when its
    // processes had gone is not armed again).
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.fd.get(), &event) != 0 && errno == ENOENT)
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.fd.get(), &event);
  }
  void tick(bool on) {
    itimerspec when{};
    if (on) when.it_value.tv_nsec = when.it_interval.tv_nsec = kTickUs * 1000;
    ticking = on && ::timerfd_settime(timer.get(), 0, &when, nullptr) == 0;
    if (!on) ::timerfd_settime(timer.get(), 0, &when, nullptr);
  }
  // One more thread; 0 or the errno. Under the mutex.
  static int spawn(const std::shared_ptr<State>& state) {
    try {
      std::thread([state] { work(state); }).detach();
    } catch (const std::system_error& e) {
      return e.code().value() ? e.code().value() : EAGAIN;
    }
    ++state->threads;
    return 0;
  }
  // Under the mutex: a new set when `failed` is still the one in use.
  void remake(int failed, int error, std::unique_lock<std::mutex>& lock) {
    if (failed != epoll.get() && failed != waiting.get()) return;
    // A thread still waiting on the old sets finds out within kIdleMs; the next one leads.
    leader = 0;
    answering = false;
    spdlog::error("the container file system calls' epoll set failed ({}); making a new one", std::strerror(error));
    if (const int made = makeEpoll()) {
      spdlog::error("cannot make a new epoll set for the container file system calls: {}", std::strerror(made));
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
    }
  }
  static void work(std::shared_ptr<State> state);
  // Waits for the leader's timer; false: this thread is not needed any more.
  bool follow(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock);
  // Takes one call and answers it, as the leader of `turn`.
  void lead(const std::shared_ptr<State>& state, std::uint64_t turn, std::unique_lock<std::mutex>& lock);
  seccomp_notif_resp answer(int listener, const ContainerImages& images, const seccomp_notif& notification);
};

void FileSystemCalls::State::work(std::shared_ptr<State> state) {
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    if (s.leader == 0) {
      s.leader = ++s.turns;
      const auto turn = s.leader;
      while (!s.stopping && s.leader == turn) s.lead(state, turn, lock);
    } else if (!s.follow(state, lock)) {
      break;
    }
  }
  --s.threads;
  s.ended.notify_all();
}

bool FileSystemCalls::State::follow(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock) {
  const int set = waiting.get();
  ++followers;
  lock.unlock();
  epoll_event event{};
  const int n = ::epoll_wait(set, &event, 1, kIdleMs);
  const int error = errno;
  std::uint64_t expirations = 0;
  // Several may wake for one tick: one takes it.
  const bool ticked = n > 0 && ::read(timer.get(), &expirations, sizeof expirations) == sizeof expirations;
  lock.lock();
  --followers;
  if (stopping) return false;
  if (n < 0 && error != EINTR) remake(set, error, lock);
  if (n == 0) return followers == 0;  // another waits for the next slow call
  if (!ticked || !ticking) return true;
  const bool same = calls == callsAtTick;
  callsAtTick = calls;
  if (same && !answering) {
    tick(false);  // nothing came since the last tick
  } else if (same) {
    // The leader is held up: this thread leads from here on (and another waits in its place).
    leader = 0;
    answering = false;
    if (followers == 0)
      if (const int failed = spawn(state))
        spdlog::warn("no thread more for container file system calls: {}", std::strerror(failed));
  }
  return true;
}

void FileSystemCalls::State::lead(const std::shared_ptr<State>& state, std::uint64_t turn,
                                  std::unique_lock<std::mutex>& lock) {
  const int set = epoll.get();
  lock.unlock();
  epoll_event event{};
  const int n = ::epoll_wait(set, &event, 1, kIdleMs);
  const int error = errno;
  lock.lock();
  if (stopping || n == 0) return;
  if (n < 0) {
    if (error != EINTR) remake(set, error, lock);
    return;
  }
  const auto id = event.data.u64;
  const auto found = served.find(id);
  if (id == 0 || found == served.end()) return;
  const auto listener = found->second;
  auto gone = [&] {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener->fd.get(), nullptr);
    served.erase(id);
  };
  if (!(event.events & EPOLLIN)) {
    gone();  // every process of the filter has gone
    return;
  }
  // One waits to take over, should this call be slow.
  if (followers == 0)
    if (const int failed = spawn(state))
      spdlog::warn("no thread more for container file system calls: {}", std::strerror(failed));
  lock.unlock();
  static const seccomp_notif_sizes sizes = [] {
    seccomp_notif_sizes z{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &z) != 0) z = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), 0};
    return z;
  }();
  // As large as this kernel's structures, should they be larger than these.
  std::vector<std::byte> in(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> out(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* notification = reinterpret_cast<seccomp_notif*>(in.data());
  // ENOENT: the thread went (a signal) since.
  const bool received = ::ioctl(listener->fd.get(), SECCOMP_IOCTL_NOTIF_RECV, notification) == 0;
  lock.lock();
  if (!received) {
    if (event.events & (EPOLLHUP | EPOLLERR)) gone();
    else if (served.count(id)) arm(id, *listener);
    return;
  }
  if (++listener->inFlight < kCallsAtOnce && served.count(id)) arm(id, *listener);
  else listener->armed = false;
  answering = true;
  ++calls;
  if (!ticking) tick(true);
  lock.unlock();
  const auto response = answer(listener->fd.get(), *listener->images, *notification);
  std::memcpy(out.data(), &response, sizeof response);
  lock.lock();
  if (leader == turn) answering = false;
  --listener->inFlight;
  if (!listener->armed && served.count(id)) arm(id, *listener);
  lock.unlock();
  // The last thing before this thread waits again: the caller may be woken on this CPU.
  // ENOENT: the thread went (a signal) while it was answered.
  ::ioctl(listener->fd.get(), SECCOMP_IOCTL_NOTIF_SEND, out.data());
  lock.lock();
}

seccomp_notif_resp FileSystemCalls::State::answer(int listener, const ContainerImages& images,
                                                  const seccomp_notif& notification) {
  CallAnswer answer;
  if (auto handle = handlerFor(notification.data.nr)) {
    Call call{listener, notification, images, floor, Fd(), std::nullopt};
    try {
      answer = handle(call);
    } catch (const std::exception& e) {
      spdlog::warn("a container's file system call is left to the kernel: {}", e.what());
      answer = CallAnswer::goOn();
    }
  }
  seccomp_notif_resp response{};
  response.id = notification.id;
  if (answer.proceed) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    response.val = answer.value;
    response.error = answer.error ? -answer.error : 0;
  }
  return response;
}

FileSystemCalls::FileSystemCalls(std::uint64_t floor) : state_(std::make_shared<State>(floor)) {
  std::lock_guard lock(state_->mutex);
  int error = state_->makeEpoll();
  if (!error) error = State::spawn(state_);
  // Each start tries again, and fails with the reason.
  if (error) spdlog::warn("container file system calls are not served yet: {}", std::strerror(error));
}

FileSystemCalls::~FileSystemCalls() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  std::uint64_t one = 1;
  if (state_->wake && ::write(state_->wake.get(), &one, sizeof one) < 0) {
  }
  // A thread held up in a call (a hung mount) keeps the state alive and ends after it.
  state_->ended.wait_for(lock, std::chrono::seconds(2), [&] { return state_->threads == 0; });
}

int FileSystemCalls::serve(Fd listener, std::shared_ptr<const ContainerImages> images) {
  if (!listener) return EBADF;
  // The caller waits while its call is answered: its wake-up and the answering thread's run on
  // one CPU (a kernel before 6.6 knows no such flag, and wakes them as any two threads).
  ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.epoll || !s.waiting)
    if (const int error = s.makeEpoll()) return error;
  if (s.threads == 0)
    if (const int error = State::spawn(state_)) return error;
  const auto id = s.next++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0) return errno;
  s.served.emplace(id, std::make_shared<State::Served>(State::Served{std::move(listener), std::move(images)}));
  return 0;
}

int FileSystemCalls::acceptListener(int socket, std::shared_ptr<const ContainerImages> images) {
  errno = 0;
  Fd listener(receiveDescriptor(socket, 0));
  // None: the process ended first, or its descriptor could not be taken (no descriptor free).
  int error = listener ? serve(std::move(listener), std::move(images)) : errno ? errno : EPIPE;
  // The process goes on, or fails its start with this; one that has ended hears nothing.
  if (::send(socket, &error, sizeof error, MSG_NOSIGNAL) != sizeof error && !error) error = errno ? errno : EPIPE;
  return error;
}

}  // namespace hostservice::runtime::detail
