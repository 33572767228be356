// Prints the cost of a cheap system call (getppid) under the filter every container process
// runs with (a container of the default capabilities, and one with CAP_SYS_ADMIN), next to the
// same call without a filter, measured in the same run. Each figure is the median of rounds
// in children of their own. Needs root (or no_new_privs, which it sets).

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "FileSystemCalls.hpp"
#include "Host.hpp"

using namespace hostservice::runtime::detail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2'000'000;
constexpr int kRounds = 15;

// Nanoseconds a call, in a child under `filter` (none: null); negative when the child failed.
double nanosecondsPerCall(const sock_fprog* filter) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (filter && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                   ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter) != 0))
      ::_exit(1);
    const auto began = Clock::now();
    for (int i = 0; i < kCalls; ++i) ::syscall(SYS_getppid);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count() / kCalls;
    ::_exit(::write(fds[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
  }
  ::close(fds[1]);
  double ns = -1;
  if (::read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ns : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  const sock_fprog* plain = trappedCallsFilter(capabilitySet({}, {}));
  const sock_fprog* admin = trappedCallsFilter(capabilitySet({"SYS_ADMIN"}, {}));
  if (!plain || !admin) {
    std::fprintf(stderr, "no filter for this architecture\n");
    return 1;
  }
  std::vector<double> none, withPlain, withAdmin;
  // Interleaved, so that a busy moment of the machine falls on all three alike.
  for (int round = 0; round < kRounds; ++round) {
    none.push_back(nanosecondsPerCall(nullptr));
    withPlain.push_back(nanosecondsPerCall(plain));
    withAdmin.push_back(nanosecondsPerCall(admin));
  }
  for (const auto& v : {none, withPlain, withAdmin})
    if (std::any_of(v.begin(), v.end(), [](double ns) { return ns < 0; })) {
      std::fprintf(stderr, "a round failed\n");
      return 1;
    }
  std::printf("getppid: %.1f ns without a filter, %.1f ns under the default container's filter (%u instructions), "
              "%.1f ns under CAP_SYS_ADMIN's (%u instructions); medians of %d rounds of %d calls\n",
              median(none), median(withPlain), plain->len, median(withAdmin), admin->len, kRounds, kCalls);
  return 0;
}
