#pragma once
// Host-side helpers of the runtime: image copies, detached mounts, look-ups
// inside a container's root, and capabilities.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostservice/Error.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime::detail {

[[noreturn]] void fail(ErrorCode code, const std::string& message);
[[noreturn]] void failErrno(ErrorCode code, const std::string& message, int error);

// Detached mounts, ready for move_mount into a container.
Fd mountImage(const std::filesystem::path& image, const std::vector<std::string>& options);
// The image `image` read-only, never written (an image store's snapshot below a container's root).
Fd mountSnapshot(const std::filesystem::path& image);
Fd mountBind(const std::filesystem::path& source, const std::vector<std::string>& options, bool& isFile);
Fd mountTmpfs(const std::vector<std::string>& options);
// A new devpts instance, the container's /dev/pts.
Fd mountDevpts();

// A pseudo-terminal of the devpts instance whose multiplexer is `ptmxPath` below `rootFd`
// (resolved inside that root): the master and the peer (slave) end, neither a controlling
// terminal of the caller. The peer is named inside the container as that instance names it.
struct Terminal {
  Fd master;
  Fd peer;
};
Terminal openTerminal(int rootFd, const std::string& ptmxPath);

// Opens `path` below `rootFd` with every step (symbolic links and "..")
// resolved inside that root.
Fd openInRoot(int rootFd, const std::string& path, int flags, mode_t mode = 0);
// The file an O_PATH descriptor names, opened with `flags` (O_CLOEXEC added): the very inode
// that was looked at, whatever has been renamed over its path since.
Fd reopen(int pathFd, int flags);
// The content of the regular file at `path` inside the root; none for anything else, or past
// `limit` bytes.
std::optional<std::string> readFileInRoot(int rootFd, const std::string& path, std::size_t limit = 4 << 20);

struct ResolvedUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
};
ResolvedUser resolveUser(int rootFd, const ProcessSpec& spec);

std::string pathVariable(const std::vector<std::string>& environment);
// Paths to try for `executable`: itself when it holds a '/', else one per PATH entry.
std::vector<std::string> executableCandidates(const std::string& executable, const std::string& path);
// The first candidate that names an executable file inside the root.
std::optional<std::string> findExecutable(int rootFd, const std::vector<std::string>& candidates);

int lastCapability();
// "SYS_ADMIN" for CAP_SYS_ADMIN; null for a number this build does not know.
const char* capabilityName(int number);
std::uint64_t capabilitySet(const std::vector<std::string>& add, const std::vector<std::string>& drop);

// "kernel.shmmax" -> "/proc/sys/kernel/shmmax"; refuses keys that are not
// namespaced (they would change the host).
std::string sysctlPath(const std::string& key);

std::optional<int> rlimitResource(const std::string& kind);

}  // namespace hostservice::runtime::detail
