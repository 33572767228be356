#include "hostservice/runtime/Runtime.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace hostservice::runtime {

std::optional<std::string> missingKernelSupport() {
  // Each call with arguments it refuses: a kernel without it says ENOSYS (or, for a flag it
  // does not know, EINVAL). In the order the kernel gained them.
  struct Probe {
    const char* what;
    bool (*present)();
  };
  static constexpr Probe probes[] = {
      {"seccomp user notification", [] {
         seccomp_notif_sizes sizes{};
         return ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0;
       }},
      {"openat2", [] { return ::syscall(SYS_openat2, -1, "", nullptr, 0) != 0 && errno != ENOSYS; }},
      {"pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, -1, 0, 0) != 0 && errno != ENOSYS; }},
      {"close_range with CLOSE_RANGE_CLOEXEC",
       [] { return ::syscall(SYS_close_range, ~0u, ~0u, CLOSE_RANGE_CLOEXEC) == 0; }},
      {"mount_setattr", [] { return ::syscall(SYS_mount_setattr, -1, "", 0, nullptr, 0) != 0 && errno != ENOSYS; }},
  };
  for (const auto& probe : probes) {
    if (probe.present()) continue;
    utsname name{};
    ::uname(&name);
    return std::string("the host service needs Linux ") + kOldestKernel + " or later: this kernel (" + name.release +
           ") has no " + probe.what;
  }
  return std::nullopt;
}

}  // namespace hostservice::runtime
