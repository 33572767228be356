// The container filter lets through the listed calls (some only with a capability, or in given
// forms of their arguments) and refuses everything else: EPERM, ENOSYS above the highest call
// it names.
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <seccomp.h>

#include "FileSystemCalls.hpp"
#include "Host.hpp"
#include "RefusedCalls.hpp"

using namespace hostservice::runtime::detail;

namespace {

using Call = long (*)();

// The errno the call gives in a child of its own (0: it succeeded), under `filter` (none: null).
int errorOf(const sock_fprog* filter, Call call) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (filter && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                   ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter) != 0))
      ::_exit(255);
    ::_exit(call() < 0 ? errno : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#if defined(__x86_64__)
// A call made as a 32-bit process makes it (int 0x80), with its i386 number.
long compatCall(long number, long argument, long second = 0, long third = 0) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(argument), "c"(second), "d"(third) : "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}
#endif

constexpr int kGoesOn = 0;  // the kernel answers as without the filter

struct Row {
  const char* what;
  Call call;
  int withoutAdmin;  // the errno the filter gives, or kGoesOn
  int withAdmin;
};

// Arguments the kernel refuses with an errno of its own where it can (the calls run as root).
const Row kRows[] = {
    {"unshare(CLONE_NEWUSER)", [] { return ::syscall(SYS_unshare, CLONE_NEWUSER); }, EPERM, kGoesOn},
    {"unshare(CLONE_FS)", [] { return ::syscall(SYS_unshare, CLONE_FS); }, kGoesOn, kGoesOn},
    {"unshare(CLONE_NEWNET)", [] { return ::syscall(SYS_unshare, CLONE_NEWNET); }, EPERM, kGoesOn},
    {"clone(CLONE_NEWUSER)", [] { return ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_FS, 0, 0, 0, 0); }, EPERM, kGoesOn},
    {"clone(CLONE_NEWNS)", [] { return ::syscall(SYS_clone, CLONE_NEWNS | CLONE_FS, 0, 0, 0, 0); }, EPERM, kGoesOn},
    {"clone(CLONE_NEWNET)", [] { return ::syscall(SYS_clone, CLONE_NEWNET | CLONE_THREAD, 0, 0, 0, 0); }, EPERM, kGoesOn},
    {"clone(CLONE_NEWPID)", [] { return ::syscall(SYS_clone, CLONE_NEWPID | CLONE_THREAD, 0, 0, 0, 0); }, EPERM, kGoesOn},
    {"clone(CLONE_NEWCGROUP)", [] { return ::syscall(SYS_clone, CLONE_NEWCGROUP | CLONE_THREAD, 0, 0, 0, 0); }, EPERM, kGoesOn},
    {"clone without namespaces", [] { return ::syscall(SYS_clone, CLONE_THREAD, 0, 0, 0, 0); }, kGoesOn, kGoesOn},
    {"clone3", [] { return ::syscall(SYS_clone3, nullptr, 0); }, ENOSYS, kGoesOn},
    {"setns", [] { return ::syscall(SYS_setns, -1, 0); }, EPERM, kGoesOn},
    {"mount", [] { return ::syscall(SYS_mount, nullptr, nullptr, nullptr, 0, nullptr); }, EPERM, kGoesOn},
    {"umount2", [] { return ::syscall(SYS_umount2, nullptr, 0); }, EPERM, kGoesOn},
    {"fsopen", [] { return ::syscall(SYS_fsopen, nullptr, 0); }, EPERM, kGoesOn},
    {"open_tree", [] { return ::syscall(SYS_open_tree, -1, nullptr, 0); }, EPERM, kGoesOn},
    {"bpf", [] { return ::syscall(SYS_bpf, -1, nullptr, 0); }, EPERM, kGoesOn},
    {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM, kGoesOn},
    {"name_to_handle_at", [] { return ::syscall(SYS_name_to_handle_at, -1, nullptr, nullptr, nullptr, 0); }, EPERM,
     kGoesOn},
    {"keyctl", [] { return ::syscall(SYS_keyctl, -1, 0, 0, 0, 0); }, EPERM, EPERM},
    {"add_key", [] { return ::syscall(SYS_add_key, "no-such-type", "k", nullptr, 0, 0); }, EPERM, EPERM},
    {"request_key", [] { return ::syscall(SYS_request_key, "no-such-type", "k", nullptr, 0); }, EPERM, EPERM},
    {"userfaultfd", [] { return ::syscall(SYS_userfaultfd, ~0u); }, EPERM, EPERM},
    {"memfd_secret", [] { return ::syscall(SYS_memfd_secret, ~0u); }, EPERM, EPERM},
    {"socket(AF_VSOCK)", [] { return ::syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0); }, EPERM, EPERM},
    // The kernel reads the family as an int.
    {"socket(AF_VSOCK) with high bits", [] { return ::syscall(SYS_socket, (1l << 32) | AF_VSOCK, SOCK_STREAM, 0); }, EPERM,
     EPERM},
    {"socket(AF_UNIX)", [] { return ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }, kGoesOn, kGoesOn},
    {"personality(ADDR_NO_RANDOMIZE)", [] { return ::syscall(SYS_personality, ADDR_NO_RANDOMIZE); }, EPERM, EPERM},
    {"personality(query)", [] { return ::syscall(SYS_personality, 0xffffffff); }, kGoesOn, kGoesOn},
    {"personality(PER_LINUX32)", [] { return ::syscall(SYS_personality, PER_LINUX32); }, kGoesOn, kGoesOn},
    // Unknown to the list and numbered above all it names: a C library falls back from ENOSYS.
    {"call 470", [] { return ::syscall(470, 0, 0, 0); }, ENOSYS, ENOSYS},
    {"fchmodat2", [] { return ::syscall(452, -1, "", 0, 0); }, kGoesOn, kGoesOn},
    {"io_uring_setup", [] { return ::syscall(SYS_io_uring_setup, 0, nullptr); }, EPERM, EPERM},
    // Capabilities other than CAP_SYS_ADMIN.
    {"open_by_handle_at", [] { return ::syscall(SYS_open_by_handle_at, -1, nullptr, 0); }, EPERM, EPERM},
    {"kcmp", [] { return ::syscall(SYS_kcmp, -1, -1, -1, 0, 0); }, EPERM, EPERM},
    {"get_mempolicy", [] { return ::syscall(SYS_get_mempolicy, nullptr, nullptr, 0, nullptr, ~0ul); }, EPERM, EPERM},
    // Answered whatever the capabilities.
    {"FITRIM", [] { return ::syscall(SYS_ioctl, 0, FITRIM, nullptr); }, EOPNOTSUPP, EOPNOTSUPP},
    {"getpid", [] { return ::syscall(SYS_getpid); }, kGoesOn, kGoesOn},
#if defined(__x86_64__)
    {"32-bit keyctl", [] { return compatCall(288, -1); }, EPERM, EPERM},
    {"32-bit unshare(CLONE_NEWUSER)", [] { return compatCall(310, CLONE_NEWUSER); }, EPERM, kGoesOn},
    {"32-bit socket(AF_VSOCK)", [] { return compatCall(359, AF_VSOCK, SOCK_STREAM, 0); }, EPERM, EPERM},
    {"32-bit personality(ADDR_NO_RANDOMIZE)", [] { return compatCall(136, ADDR_NO_RANDOMIZE); }, EPERM, EPERM},
    {"32-bit memfd_secret", [] { return compatCall(447, ~0u); }, EPERM, EPERM},
    {"32-bit call 470", [] { return compatCall(470, 0); }, ENOSYS, ENOSYS},
    {"32-bit getppid", [] { return compatCall(64, 0); }, kGoesOn, kGoesOn},
    // x32 calls are x86-64's numbered from 0x40000000 (a kernel without x32 answers ENOSYS).
    {"x32 keyctl", [] { return ::syscall(0x40000000 | SYS_keyctl, -1, 0, 0, 0, 0); }, EPERM, EPERM},
    {"x32 socket(AF_VSOCK)", [] { return ::syscall(0x40000000 | SYS_socket, AF_VSOCK, SOCK_STREAM, 0); }, EPERM, EPERM},
    {"x32 getppid", [] { return ::syscall(0x40000000 | SYS_getppid); }, kGoesOn, kGoesOn},
#endif
};

}  // namespace

TEST(RefusedCalls, TheFilterRefusesWhatTheContainersCapabilitiesDoNotLetThrough) {
  const auto plain = capabilitySet({}, {});
  const auto admin = capabilitySet({"SYS_ADMIN"}, {});
  if (!trappedCallsFilter(plain)) GTEST_SKIP() << "no filter for this architecture";
  for (const auto& row : kRows) {
    const int kernel = errorOf(nullptr, row.call);
    // A kernel without 32-bit calls ends such a process.
    if (kernel == -1 && std::string(row.what).starts_with("32-bit")) continue;
    ASSERT_NE(kernel, -1) << row.what;
    for (const auto& [capabilities, expected, which] :
         {std::tuple{plain, row.withoutAdmin, "default"}, std::tuple{admin, row.withAdmin, "with CAP_SYS_ADMIN"}}) {
      const int got = errorOf(trappedCallsFilter(capabilities), row.call);
      if (expected == kGoesOn) {
        EXPECT_EQ(got, kernel) << row.what << ", " << which << ": " << std::strerror(got);
      } else {
        // The kernel alone would have answered otherwise: the answer is the filter's (a kernel
        // without the call answers ENOSYS itself).
        if (expected != ENOSYS) {
          EXPECT_NE(kernel, expected) << row.what;
        }
        EXPECT_EQ(got, expected) << row.what << ", " << which << ": " << std::strerror(got);
      }
    }
  }
}

TEST(RefusedCalls, CapabilitiesThatLetNothingThroughShareOneFilter) {
  const auto plain = capabilitySet({}, {});
  if (!trappedCallsFilter(plain)) GTEST_SKIP() << "no filter for this architecture";
  EXPECT_EQ(trappedCallsFilter(plain), trappedCallsFilter(capabilitySet({"NET_ADMIN", "IPC_LOCK"}, {})));
  EXPECT_NE(trappedCallsFilter(plain), trappedCallsFilter(capabilitySet({"SYS_ADMIN"}, {})));
  EXPECT_NE(trappedCallsFilter(plain), trappedCallsFilter(capabilitySet({"ALL"}, {})));
}

TEST(RefusedCalls, EveryListedCapabilityAndCallIsKnown) {
  for (const auto& group : allowedCalls()) {
    for (int c = 0; c < 64; ++c)
      if (group.needs & (1ull << c)) {
        EXPECT_NE(capabilityName(c), nullptr) << group.names.front();
      }
    // A name libseccomp does not know would be refused without a word.
    for (const char* name : group.names) EXPECT_NE(seccomp_syscall_resolve_name(name), __NR_SCMP_ERROR) << name;
  }
}
