#pragma once
// Answers a few file system calls of container processes on the host's side, where the kernel
// alone would answer them from the image's own file system: statfs and fstatfs on a container's
// image file systems report what the container can really get (FreeSpace.hpp), and fallocate
// there grows the image first by what the call allocates (the part of its range the file has
// not allocated yet) beyond its free space. sync writes out the container's own file systems
// only, not every one of the host.
//
// Every container process installs a seccomp filter just before its exec (trappedCallsFilter)
// that hands those calls, and no others, to a listener descriptor, and answers FITRIM itself
// with EOPNOTSUPP (a loop device may pass a trim to the image file on the host); the same filter
// lets through only the calls of RefusedCalls.hpp's list that the container's capabilities open. The process
// runs only once the daemon serves its listener. A call from any thread is answered as that
// thread would have it answered (its root, working directory, credentials and descriptors). A
// call the daemon cannot answer exactly goes on in the kernel as it was made
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE): a path that does not resolve, a descriptor that is not
// open, a file on a tmpfs or a bind mount.
//
// Listeners are served by one thread that answers each call it takes, while another waits to
// take over once a call has taken one to two milliseconds (a hung mount, a growth): no call
// waits behind another for longer. Threads beyond two end when they have had nothing to do for
// a while.
//
// To trap another call, add it with its handler to the table in FileSystemCalls.cpp.

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessStatus.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

// One image file system of a container: the device it is mounted from and its image file.
struct ContainerImage {
  dev_t device = 0;
  std::string image;
  bool balloon = false;  // an image that grows into its balloon; others are answered by the kernel
  std::uint64_t limit = 0;  // the most it grows to, past its span by resize (0: its span)
  // The upper image of an overlay root: the overlay's mount and device, and its own file
  // system's root (gone once the container has stopped).
  std::uint64_t mountId = 0;
  dev_t overlayDevice = 0;
  std::weak_ptr<const Fd> upper;
};
using ContainerImages = std::vector<ContainerImage>;

// The filter a process of a container holding `capabilities` installs before exec
// (SECCOMP_FILTER_FLAG_NEW_LISTENER); null where this build knows no filter for the architecture.
const sock_fprog* trappedCallsFilter(std::uint64_t capabilities);

// The mount points, unescaped, in a process's /proc/<pid>/mountinfo (`mountinfo`) of the file
// systems it may write that keep what it writes: not read-only, not in memory (tmpfs) and not the
// kernel's own (proc, sysfs, cgroup, devpts, ...). A sync(2) of a container syncs these.
std::vector<std::string> syncedMountPoints(std::string_view mountinfo);

// Syncs what a container (its root `rootFd`, its mount table `mountinfo`) can write: each
// writable file system it has mounted with syncfs, a file shared into it with fsync. False where
// the kernel's own sync must serve: it may write a block device raw (the host's /dev, or a block
// device in its own), or a mount of its cannot be opened or synced.
bool syncContainerFileSystems(int rootFd, std::string_view mountinfo);

// The image file `image` that the container's mount `mountFd` is mounted from.
std::optional<ContainerImage> containerImageOf(int mountFd, const std::string& image);

// What a trapped call gets: go on in the kernel, or this result.
struct CallAnswer {
  bool proceed = true;
  long value = 0;
  int error = 0;  // errno, when not 0
  static CallAnswer goOn() { return {}; }
  static CallAnswer result(long value) { return {false, value, 0}; }
  static CallAnswer failure(int error) { return {false, -1, error}; }
};

// A path read from a process, resolved as that process would resolve it: an absolute one in its
// root, a relative one below its working directory (one that would leave it is not resolved).
// `rootFd` and `cwdFd` are the process's /proc/<pid>/root and /proc/<pid>/cwd. Gives the O_PATH
// descriptor, or the error of the resolution (which the kernel's own call is left to give).
struct Resolved {
  Fd fd;
  int error = 0;
};
Resolved resolveForProcess(int rootFd, int cwdFd, const std::string& path);

// resolveForProcess with this thread's file system credentials and effective capabilities
// those of `caller` (as far as this thread has them) for the look-up alone, so that a directory
// the caller may not search stops it as it would stop the caller.
Resolved resolveAsCaller(const Caller& caller, int rootFd, int cwdFd, const std::string& path);

// Copies to the memory of thread `tid` as its own writes would: a page it may not write gives
// EFAULT. Gives 0 or the errno.
int writeToThread(pid_t tid, std::uint64_t address, const void* data, std::size_t size);

class FileSystemCalls {
 public:
  explicit FileSystemCalls(std::uint64_t floor);
  ~FileSystemCalls();
  FileSystemCalls(const FileSystemCalls&) = delete;
  FileSystemCalls& operator=(const FileSystemCalls&) = delete;

  // Serves the calls of the processes behind `listener` (until the last of them has gone),
  // for the container whose image file systems are `images`. Gives 0, or the errno of why it
  // cannot (the process must not run then: each of its trapped calls would wait for good).
  int serve(Fd listener, std::shared_ptr<const ContainerImages> images);
  // The daemon's side of installTrappedCalls (Child.hpp): takes the listener a new process
  // sends on `socket`, serves it and tells the process whether it may go on. Gives what serve
  // gave, or the reason none was received (EPIPE: the process ended first).
  int acceptListener(int socket, std::shared_ptr<const ContainerImages> images);

  struct State;

 private:
  std::shared_ptr<State> state_;  // the serving threads hold it too
};

}  // namespace hostservice::runtime::detail
