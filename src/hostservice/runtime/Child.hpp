#pragma once
// What a new process does between clone and exec. The parent prepares every
// string and descriptor in a ChildPlan; the child only makes system calls (no
// allocation, no locks), so it is safe after cloning a multithreaded process.

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

namespace hostservice::runtime::detail {

// Stages reported back to the parent when the child fails.
enum class ChildStage : int {
  cgroup = 1,
  network,
  hostname,
  rootMount,
  pivotRoot,
  systemMount,
  userMount,
  sysctl,
  readOnlyRoot,
  workingDirectory,
  joinNamespace,
  chroot,
  stdio,
  terminal,
  rlimit,
  user,
  capabilities,
  fork,
  exec,
  fileSystemCalls,
};

struct ChildReport {
  int stage = 0;
  int error = 0;
  int index = 0;  // mount or sysctl index for those stages
};

struct ChildMount {
  int sourceFd = -1;          // detached mount (fsmount/open_tree)
  const char* destination;    // absolute, inside the container
  bool file = false;          // the mount point is a file, not a directory
};

struct ChildSysctl {
  const char* path;  // /proc/sys/...
  const char* value;
  std::size_t valueLength;
};

// One entry of a container's own /sys/fs/cgroup on v1: a detached folder, or a link.
struct ChildCgroupFolder {
  const char* path;  // /sys/fs/cgroup/<name>
  int sourceFd = -1;
  const char* linkTarget = nullptr;
};

// The device nodes of a container's /dev.
struct ChildDevice {
  const char* path;
  unsigned major, minor;
};
inline constexpr ChildDevice kChildDevices[] = {{"/dev/null", 1, 3},   {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},
                                                {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}};
inline constexpr int kChildDeviceCount = sizeof kChildDevices / sizeof kChildDevices[0];

struct ChildRlimit {
  int resource;
  rlimit limit;
};

struct ChildPlan {
  int reportFd = -1;  // CLOEXEC pipe: a ChildReport on failure, EOF on exec
  int devNullFd = -1;
  int stdinFd = -1;   // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  int ttySlaveFd = -1;  // replaces all three when set
  const int* cgroupProcFds = nullptr;
  int cgroupProcCount = 0;
  // The user namespace of its own an init enters once the host's root made all its mounts (its
  // mount namespace is then copied into one of that user namespace, which locks every mount).
  int userNamespaceFd = -1;
  // Before it enters it, one byte here, and it waits for one back: the parent holds on to the
  // mount namespace the host's root made, which propagates into the container's.
  int outerMountsFd = -1;

  // Init process of a container.
  bool init = false;
  int netnsFd = -1;        // join this network namespace; otherwise bring loopback up
  const char* hostname = nullptr;
  int rootMountFd = -1;    // detached root file system
  int devptsFd = -1;       // detached devpts instance, moved onto /dev/pts
  const char* rootDir = nullptr;  // host directory the root is moved onto first
  const ChildMount* mounts = nullptr;
  int mountCount = 0;
  const ChildSysctl* sysctls = nullptr;
  int sysctlCount = 0;
  const char* shmOptions = nullptr;
  const char* devOptions = nullptr;
  bool readOnlyRoot = false;
  bool createWorkingDirectory = false;
  // The container's own /sys/fs/cgroup, read-only: with `cgroupNamespace` (v2) a cgroup
  // namespace of its cgroup and a cgroup2 mount of it, else (v1) a tmpfs with these folders.
  bool cgroupNamespace = false;
  const ChildCgroupFolder* cgroupFolders = nullptr;
  int cgroupFolderCount = 0;
  // In a user namespace of its own (userNamespaceFd): device nodes cannot be made, so these host
  // nodes (detached binds, in the order of kChildDevices) are mounted on empty files. Mount
  // points in the root are made by the parent beforehand: its root's files are no one's there.
  const int* deviceFds = nullptr;
  int deviceCount = 0;

  // Process joining a running container.
  int joinUserFd = -1;  // its user namespace, entered after the others, when it has one
  int joinFds[5] = {-1, -1, -1, -1, -1};  // namespace descriptors (ipc, uts, net, mnt, cgroup)
  int joinTypes[5] = {0, 0, 0, 0, 0};
  int rootFd = -1;

  const char* workingDirectory = "/";
  const char* const* candidates = nullptr;  // executable paths to try in order
  int candidateCount = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  int groupCount = 0;
  const ChildRlimit* rlimits = nullptr;
  int rlimitCount = 0;
  std::uint64_t capabilities = 0;
  int lastCapability = 40;

  // The filter that hands a few file system calls to the daemon (FileSystemCalls.hpp), and the
  // socket its listener goes back on; none without both.
  const sock_fprog* filter = nullptr;
  int listenerSocket = -1;
};

// One descriptor on a Unix socket with SCM_RIGHTS (no allocation: safe in the child). Sending
// gives 0 or an errno; receiving gives the descriptor (close-on-exec) or -1.
int sendDescriptor(int socket, int fd);
int receiveDescriptor(int socket, int flags);

// Installs `filter` with a new listener (FileSystemCalls.hpp), sends the listener on `socket` and
// waits for the daemon's word that it serves it. Gives 0, or the errno that fails the start: a
// process must not run with a listener no one serves.
int installTrappedCalls(const sock_fprog* filter, int socket);

// Runs in the child; never returns.
[[noreturn]] void runChild(const ChildPlan& plan);

}  // namespace hostservice::runtime::detail
