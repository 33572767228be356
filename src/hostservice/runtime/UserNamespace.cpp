/*
 * Prepares, from the host's side, what a container with its own ID mapping needs.
 * makeUserNamespace clones a short-lived child into a new user namespace, has writeIdMaps fill its
 * maps through /proc and returns an open descriptor of the namespace, the kind idmapMount takes to
 * remap a mount's owners. Failures are thrown through failErrno, except in touchFilesAsMappedRoot,
 * which reports none.
 */
#include "UserNamespace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Child.hpp"
#include "Host.hpp"
#include "RuntimeImpl.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

// A hostId of 100000 and a count of 65536 give "0 100000 65536". The kernel accepts a map only
// once and in a single write, so a short write is a failure and is not continued.
void writeIdMaps(int pid, const IdMapping& mapping) {
  const std::string line = "0 " + std::to_string(mapping.hostId) + " " + std::to_string(mapping.count) + "\n";
  for (const char* name : {"uid_map", "gid_map"}) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      failErrno(ErrorCode::internalError, "cannot write " + path, errno);
  }
}

Fd makeUserNamespace(const IdMapping& mapping) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
  Fd hold(fds[0]), release(fds[1]);
  // A raw clone that only waits and ends: nothing of the daemon's runs in it.
  sigset_t all, old;
  // The child inherits this mask, so no signal handler of the daemon can run in its copy of the
  // process.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  // A zero stack lets the child go on with a copy of the caller's, as after fork. A zero exit
  // signal means no SIGCHLD, which is why the waits below need __WALL.
  struct {
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls;
  } args{CLONE_NEWUSER | CLONE_PIDFD, reinterpret_cast<std::uintptr_t>(&pidfd), 0, 0, 0, 0, 0, 0};
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::syscall(SYS_close, release.get());
    // Read gives 0 once the last write end is closed, so the child also ends if the daemon dies.
    char byte;
    while (::syscall(SYS_read, hold.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    ::syscall(SYS_exit, 0);
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) failErrno(ErrorCode::internalError, "cannot create a user namespace", error);
  Fd child(pidfd);
  Fd users;
  try {
    writeIdMaps(static_cast<int>(pid), mapping);
    users.reset(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!users) failErrno(ErrorCode::internalError, "cannot open the container's user namespace", errno);
  } catch (...) {
    // The pipe is closed before the wait: the child ends only at end of file, so the reverse order
    // would hang.
    release.reset();
    siginfo_t info{};
    ::waitid(kPidfdIdType, static_cast<id_t>(child.get()), &info, WEXITED | __WALL);
    throw;
  }
  // The open descriptor in users keeps the namespace alive after its only process is gone.
  release.reset();
  siginfo_t info{};
  ::waitid(kPidfdIdType, static_cast<id_t>(child.get()), &info, WEXITED | __WALL);
  return users;
}

void idmapMount(int mountFd, int userNamespaceFd, const std::string& what) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<std::uint64_t>(userNamespaceFd);
  if (::mount_setattr(mountFd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
    failErrno(ErrorCode::unsupported, "cannot map the owners of " + what + " into the container's user namespace", errno);
}

std::vector<Fd> bindDevices() {
  std::vector<Fd> devices;
  for (const auto& node : kChildDevices) {
    Fd tree(static_cast<int>(::open_tree(AT_FDCWD, node.path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
    if (!tree) failErrno(ErrorCode::internalError, std::string("cannot bind ") + node.path, errno);
    devices.push_back(std::move(tree));
  }
  return devices;
}

void makeMountPoints(int rootFd, const std::vector<std::pair<fs::path, bool>>& destinations) {
  // Compares whole components, so /data2 is not beneath /data. A path counts as beneath itself,
  // hence the inequality test below.
  auto beneath = [](const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    for (auto i = inner.begin(); o != outer.end(); ++i, ++o)
      if (i == inner.end() || *i != *o) return false;
    return true;
  };
  for (const auto& [destination, file] : destinations) {
    const auto path = destination.lexically_normal();
    bool covered = false;
    for (const auto& [other, _] : destinations)
      covered = covered || (other.lexically_normal() != path && beneath(path, other.lexically_normal()));
    // Of /data and /data/logs only /data is made here.
    if (covered) continue;
    fs::path made = "/";
    for (const auto& part : path.relative_path()) {
      const bool last = made / part == path;
      Fd parent = openInRoot(rootFd, made.string(), O_PATH | O_DIRECTORY);
      if (!parent) failErrno(ErrorCode::invalidArgument, "failed to mount " + destination.string(), errno);
      int rc = last && file ? ::openat(parent.get(), part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
                            : ::mkdirat(parent.get(), part.c_str(), 0755);
      // What already exists is kept: EISDIR and ELOOP mean a directory or a symbolic link has the
      // file's name.
      if (rc < 0 && errno != EEXIST && !(last && file && (errno == EISDIR || errno == ELOOP)))
        failErrno(ErrorCode::invalidArgument, "failed to mount " + destination.string(), errno);
      // Only openat gives a descriptor; mkdirat's 0 must not be closed as one.
      if (last && file && rc >= 0) ::close(rc);
      made /= part;
    }
  }
}

void touchFilesAsMappedRoot(const IdMapping& mapping) {
  // Straight to the kernel: for this thread alone.
  ::syscall(SYS_setfsgid, mapping.hostId);
  ::syscall(SYS_setfsuid, mapping.hostId);
}

}  // namespace hostservice::runtime::detail
