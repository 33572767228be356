#pragma once
// A thread's credentials and effective capabilities, as its /proc/<tid>/status gives them: what
// a path look-up of the thread is checked against (FileSystemCalls.hpp), and whether this
// process may grow a mounted file system (ImageGrowth.hpp).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::runtime::detail {

// What a path look-up of a thread is checked against, from /proc/<tid>/status.
struct Caller {
  pid_t tgid = 0;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
  std::uint64_t capabilities = 0;  // effective
};
std::optional<Caller> callerFromStatus(const std::string& status);

}  // namespace hostservice::runtime::detail
