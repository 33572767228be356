#include "Child.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Only system calls below: the child of a multithreaded (possibly sanitized)
// process must not allocate, lock or rely on libc's per-thread state. The
// credential calls go straight to the kernel because libc would try to
// synchronise threads that do not exist in the child.

namespace hostservice::runtime::detail {
namespace {

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] void fail(const ChildPlan& plan, ChildStage stage, int error, int index = 0) {
  ChildReport report{static_cast<int>(stage), error, index};
  while (::write(plan.reportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void setDisposition(int signal, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(std::uint64_t));
}

void setSignalMask(std::uint64_t mask) { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask); }

void resetSignals() {
  for (int s = 1; s <= 64; ++s)
    if (s != SIGKILL && s != SIGSTOP) setDisposition(s, SIG_DFL);
}

std::size_t length(const char* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// mkdir -p of an absolute path inside the current root.
int makeDirectories(const char* path, bool includeLast) {
  char buffer[4096];
  std::size_t n = length(path);
  if (n == 0 || n >= sizeof buffer) return ENAMETOOLONG;
  for (std::size_t i = 0; i <= n; ++i) buffer[i] = path[i];
  for (std::size_t i = 1; i <= n; ++i) {
    bool end = i == n;
    if (buffer[i] != '/' && !end) continue;
    if (end && !includeLast) break;
    char saved = buffer[i];
    buffer[i] = '\0';
    if (::mkdir(buffer, 0755) != 0 && errno != EEXIST) return errno;
    buffer[i] = saved;
  }
  return 0;
}

int bringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq request{};
  request.ifr_name[0] = 'l';
  request.ifr_name[1] = 'o';
  int rc = ::ioctl(s, SIOCGIFFLAGS, &request);
  if (rc == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    rc = ::ioctl(s, SIOCSIFFLAGS, &request);
  }
  int error = rc == 0 ? 0 : errno;
  ::close(s);
  return error;
}

void mountCgroupView(const ChildPlan& plan) {
  constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  const char* view = "/sys/fs/cgroup";
  auto check = [&](int rc) {
    if (rc != 0) fail(plan, ChildStage::systemMount, errno);
  };
  if (plan.cgroupNamespace) {
    check(::mount("cgroup", view, "cgroup2", flags | MS_RDONLY, nullptr));
    return;
  }
  if (plan.cgroupFolderCount == 0) return;
  check(::mount("cgroup", view, "tmpfs", flags, "mode=755,size=64k"));
  for (int i = 0; i < plan.cgroupFolderCount; ++i) {
    const ChildCgroupFolder& folder = plan.cgroupFolders[i];
    if (folder.linkTarget) {
      check(::symlink(folder.linkTarget, folder.path));
      continue;
    }
    check(::mkdir(folder.path, 0755));
    check(::move_mount(folder.sourceFd, "", AT_FDCWD, folder.path, MOVE_MOUNT_F_EMPTY_PATH));
  }
  check(::mount(nullptr, view, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | flags, nullptr));
}

void mountSystem(const ChildPlan& plan) {
  auto check = [&](int rc) {
    if (rc != 0) fail(plan, ChildStage::systemMount, errno);
  };
  auto dir = [&](const char* path) {
    if (::mkdir(path, 0755) != 0 && errno != EEXIST) fail(plan, ChildStage::systemMount, errno);
  };
  dir("/proc");
  check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr));
  dir("/dev");
  check(::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_STRICTATIME, plan.devOptions));
  for (int i = 0; i < kChildDeviceCount; ++i) {
    const ChildDevice& node = kChildDevices[i];
    if (i >= plan.deviceCount) {
      check(::mknod(node.path, S_IFCHR | 0666, makedev(node.major, node.minor)));
      continue;
    }
    int fd = ::open(node.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(plan, ChildStage::systemMount, errno);
    ::close(fd);
    check(::move_mount(plan.deviceFds[i], "", AT_FDCWD, node.path, MOVE_MOUNT_F_EMPTY_PATH));
  }
  dir("/dev/pts");
  check(::move_mount(plan.devptsFd, "", AT_FDCWD, "/dev/pts", MOVE_MOUNT_F_EMPTY_PATH));
  check(::symlink("pts/ptmx", "/dev/ptmx"));
  dir("/dev/shm");
  check(::mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, plan.shmOptions));
  check(::symlink("/proc/self/fd", "/dev/fd"));
  check(::symlink("/proc/self/fd/0", "/dev/stdin"));
  check(::symlink("/proc/self/fd/1", "/dev/stdout"));
  check(::symlink("/proc/self/fd/2", "/dev/stderr"));
  dir("/sys");
  // sysfs is a convenience; a network namespace that forbids it is no failure.
  if (::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0)
    mountCgroupView(plan);
}

// Host knobs that stay out of reach of the container's root user.
void protectProc() {
  static constexpr const char* masked[] = {"/proc/kcore", "/proc/keys", "/proc/timer_list", "/proc/sched_debug"};
  for (const char* path : masked) ::mount("/dev/null", path, nullptr, MS_BIND, nullptr);
  ::mount("tmpfs", "/sys/firmware", "tmpfs", MS_RDONLY, nullptr);
  static constexpr const char* readOnly[] = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  for (const char* path : readOnly) {
    if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) continue;
    ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
}

void setUpInit(const ChildPlan& plan) {
  if (plan.netnsFd >= 0) {
    if (::setns(plan.netnsFd, CLONE_NEWNET) != 0) fail(plan, ChildStage::network, errno);
  } else if (int error = bringLoopbackUp()) {
    fail(plan, ChildStage::network, error);
  }
  if (plan.hostname && ::sethostname(plan.hostname, length(plan.hostname)) != 0)
    fail(plan, ChildStage::hostname, errno);
  // Rooted at the cgroup the child has just joined.
  if (plan.cgroupNamespace && ::unshare(CLONE_NEWCGROUP) != 0) fail(plan, ChildStage::cgroup, errno);

  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(plan, ChildStage::rootMount, errno);
  if (::move_mount(plan.rootMountFd, "", AT_FDCWD, plan.rootDir, MOVE_MOUNT_F_EMPTY_PATH) != 0)
    fail(plan, ChildStage::rootMount, errno);
  if (::chdir(plan.rootDir) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0) fail(plan, ChildStage::pivotRoot, errno);

  // The old root stays stacked on the new one (paths resolve in the new) until the system file
  // systems are mounted.
  mountSystem(plan);
  if (::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) fail(plan, ChildStage::pivotRoot, errno);
  for (int i = 0; i < plan.mountCount; ++i) {
    const ChildMount& m = plan.mounts[i];
    if (int error = makeDirectories(m.destination, !m.file)) fail(plan, ChildStage::userMount, error, i);
    if (m.file) {
      // One there is not opened for writing: in a user namespace it may be no one's.
      int fd = ::open(m.destination, O_PATH | O_CLOEXEC);
      if (fd < 0) fd = ::open(m.destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EISDIR) fail(plan, ChildStage::userMount, errno, i);
      if (fd >= 0) ::close(fd);
    }
    if (::move_mount(m.sourceFd, "", AT_FDCWD, m.destination, MOVE_MOUNT_F_EMPTY_PATH) != 0)
      fail(plan, ChildStage::userMount, errno, i);
  }
  for (int i = 0; i < plan.sysctlCount; ++i) {
    const ChildSysctl& s = plan.sysctls[i];
    int fd = ::open(s.path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(plan, ChildStage::sysctl, errno, i);
    if (::write(fd, s.value, s.valueLength) < 0) fail(plan, ChildStage::sysctl, errno, i);
    ::close(fd);
  }
  if (plan.readOnlyRoot && ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    fail(plan, ChildStage::readOnlyRoot, errno);
  if (plan.userNamespaceFd >= 0) {
    // In a user namespace of its own: every mount so far is the host's root's, and the copy of
    // the mount namespace made for the user namespace locks them all as they stand (no flag can
    // be cleared, none unmounted to show what it covers). From here on it is the namespace's
    // root. /proc's masks are its own, so that the runtimes it runs may mount a proc of theirs.
    // Its mounts receive what the host attaches in the namespace it leaves (theirs are shared
    // there, its copies their slaves), locked as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) fail(plan, ChildStage::rootMount, errno);
    char byte = 1;
    if (::send(plan.outerMountsFd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(plan.outerMountsFd, &byte, 1, 0) != 1)
      fail(plan, ChildStage::joinNamespace, EPIPE);
    if (::setns(plan.userNamespaceFd, CLONE_NEWUSER) != 0 || ::unshare(CLONE_NEWNS) != 0)
      fail(plan, ChildStage::joinNamespace, errno);
    if (::syscall(SYS_setresgid, 0, 0, 0) != 0 || ::syscall(SYS_setresuid, 0, 0, 0) != 0)
      fail(plan, ChildStage::user, errno);
  }
  protectProc();
}

void joinContainer(const ChildPlan& plan) {
  // Its other namespaces may be the host's root's: they are joined first.
  for (int i = 0; i < 5; ++i)
    if (plan.joinFds[i] >= 0 && ::setns(plan.joinFds[i], plan.joinTypes[i]) != 0)
      fail(plan, ChildStage::joinNamespace, errno, i);
  if (plan.joinUserFd >= 0 && ::setns(plan.joinUserFd, CLONE_NEWUSER) != 0) fail(plan, ChildStage::joinNamespace, errno);
  if (::fchdir(plan.rootFd) != 0 || ::chroot(".") != 0) fail(plan, ChildStage::chroot, errno);
}

void trapFileSystemCalls(const ChildPlan& plan) {
  if (!plan.filter || plan.listenerSocket < 0) return;
  if (int error = installTrappedCalls(plan.filter, plan.listenerSocket)) fail(plan, ChildStage::fileSystemCalls, error);
}

void setUpStdio(const ChildPlan& plan) {
  if (::setsid() < 0) fail(plan, ChildStage::terminal, errno);
  int sources[3];
  if (plan.ttySlaveFd >= 0) {
    if (::ioctl(plan.ttySlaveFd, TIOCSCTTY, 0) != 0) fail(plan, ChildStage::terminal, errno);
    sources[0] = sources[1] = sources[2] = plan.ttySlaveFd;
  } else {
    sources[0] = plan.stdinFd >= 0 ? plan.stdinFd : plan.devNullFd;
    sources[1] = plan.stdoutFd >= 0 ? plan.stdoutFd : plan.devNullFd;
    sources[2] = plan.stderrFd >= 0 ? plan.stderrFd : plan.devNullFd;
  }
  // Move every source above 2 first so that dup2 never overwrites a later source.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) fail(plan, ChildStage::stdio, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(high[i], i) < 0) fail(plan, ChildStage::stdio, errno);
}

void setUpCredentials(const ChildPlan& plan) {
  for (int i = 0; i < plan.rlimitCount; ++i)
    if (::setrlimit(static_cast<__rlimit_resource>(plan.rlimits[i].resource), &plan.rlimits[i].limit) != 0)
      fail(plan, ChildStage::rlimit, errno, i);
  for (int cap = 0; cap <= plan.lastCapability; ++cap)
    if (!(plan.capabilities & (1ull << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      fail(plan, ChildStage::capabilities, errno);
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail(plan, ChildStage::capabilities, errno);
  if (::syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0) fail(plan, ChildStage::user, errno);
  if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) fail(plan, ChildStage::user, errno);
  if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) fail(plan, ChildStage::user, errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    auto word = static_cast<std::uint32_t>(plan.capabilities >> (32 * i));
    data[i].effective = data[i].permitted = data[i].inheritable = word;
  }
  if (::syscall(SYS_capset, &header, data) != 0) fail(plan, ChildStage::capabilities, errno);
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) fail(plan, ChildStage::capabilities, errno);
}

}  // namespace

namespace {
// One byte with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
};
}  // namespace

int sendDescriptor(int socket, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&fd);
  for (std::size_t i = 0; i < sizeof fd; ++i) CMSG_DATA(header)[i] = bytes[i];
  long sent;
  while ((sent = ::sendmsg(socket, &m.message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == 1 ? 0 : sent < 0 ? errno : EIO;
}

int receiveDescriptor(int socket, int flags) {
  DescriptorMessage m;
  if (::recvmsg(socket, &m.message, flags | MSG_CMSG_CLOEXEC) != 1) return -1;
  // Room for one descriptor was given: one that did not come could not be taken.
  if (m.message.msg_flags & MSG_CTRUNC) {
    errno = EMFILE;
    return -1;
  }
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int fd;
  auto* bytes = reinterpret_cast<unsigned char*>(&fd);
  for (std::size_t i = 0; i < sizeof fd; ++i) bytes[i] = CMSG_DATA(header)[i];
  return fd;
}

int installTrappedCalls(const sock_fprog* filter, int socket) {
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, filter);
  if (listener < 0) return errno;
  const int error = sendDescriptor(socket, static_cast<int>(listener));
  ::close(static_cast<int>(listener));
  if (error) return error;
  int answer = 0;
  long got;
  while ((got = ::recv(socket, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return errno;
  return got == sizeof answer ? answer : EPIPE;
}

void runChild(const ChildPlan& plan) {
  // Signals arrive blocked from the parent; no handler of the parent may run here.
  resetSignals();
  ::umask(0);
  for (int i = 0; i < plan.cgroupProcCount; ++i)
    if (::write(plan.cgroupProcFds[i], "0", 1) < 0) fail(plan, ChildStage::cgroup, errno, i);

  if (plan.init)
    setUpInit(plan);
  else
    joinContainer(plan);

  if (plan.createWorkingDirectory) makeDirectories(plan.workingDirectory, true);
  if (::chdir(plan.workingDirectory) != 0) fail(plan, ChildStage::workingDirectory, errno);

  // Before the capabilities go (a filter needs CAP_SYS_ADMIN without no_new_privs).
  trapFileSystemCalls(plan);
  setUpStdio(plan);
  setUpCredentials(plan);
  // A container's init dies with the service that supervises it, so none is left
  // behind unsupervised (credential changes clear this, hence here).
  if (plan.init && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(plan, ChildStage::capabilities, errno);
  ::umask(022);
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  setSignalMask(0);

  int error = ENOENT;
  bool denied = false;
  for (int i = 0; i < plan.candidateCount; ++i) {
    ::execve(plan.candidates[i], plan.argv, plan.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  if (error == ENOENT && denied) error = EACCES;
  fail(plan, ChildStage::exec, error);
}

}  // namespace hostservice::runtime::detail
