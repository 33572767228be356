#pragma once
// Answers a few file system calls of container processes on the host's side, where the kernel
// alone would answer them from the image's own file system: statfs and fstatfs on a container's
// image file systems report what the container can really get (FreeSpace.hpp), and fallocate
// there grows the image first by what the call allocates (the part of its range the file has
// not allocated yet) beyond its free space.
//
// Every container process installs a seccomp filter just before its exec (trappedCallsFilter)
// that hands those calls, and no others, to a listener descriptor; the daemon serves every
// listener on one thread. A call the daemon cannot answer exactly goes on in the kernel as it
// was made (SECCOMP_USER_NOTIF_FLAG_CONTINUE): a path that does not resolve, a descriptor that
// is not open, a file on a tmpfs or a bind mount.
//
// To trap another call, add it with its handler to the table in FileSystemCalls.cpp.

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

// One image file system of a container: the device it is mounted from and its image file.
struct ContainerImage {
  dev_t device = 0;
  std::string image;
  bool balloon = false;  // an image that grows into its balloon; others are answered by the kernel
};
using ContainerImages = std::vector<ContainerImage>;

// The filter a container process installs before exec (SECCOMP_FILTER_FLAG_NEW_LISTENER); null
// where this build knows no filter for the architecture.
const sock_fprog* trappedCallsFilter();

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

class FileSystemCalls {
 public:
  explicit FileSystemCalls(std::uint64_t floor);
  ~FileSystemCalls();
  FileSystemCalls(const FileSystemCalls&) = delete;
  FileSystemCalls& operator=(const FileSystemCalls&) = delete;

  // Whether listeners are served: a process traps no call otherwise (every trapped call of a
  // process whose listener no one holds fails with ENOSYS).
  bool serving() const { return thread_.joinable(); }
  // Serves the calls of the processes behind `listener` (until the last of them has gone),
  // for the container whose image file systems are `images`.
  void serve(Fd listener, std::shared_ptr<const ContainerImages> images);

 private:
  struct Listener {
    Fd fd;
    std::shared_ptr<const ContainerImages> images;
  };
  void run();
  void answer(Listener& listener);

  std::uint64_t floor_;
  Fd epoll_, wake_;
  std::mutex mutex_;
  std::map<int, Listener> listeners_;  // by descriptor; added under the mutex, served on the thread
  std::thread thread_;
};

}  // namespace hostservice::runtime::detail
