/*
 * Turns one constant table of system call groups into two seccomp policies: rules added to a
 * libseccomp filter for a container, and a JSON profile for a build's step. For a container, the
 * capabilities it holds decide whether a group passes whole, passes in given argument forms, or is
 * refused; the profile writes the same choice out as conditions on capabilities. A small assembler
 * builds the BPF instructions that run ahead of libseccomp's program, for tests on 32-bit
 * arguments and on call numbers too high to be known. That part needs the highest number named on
 * each architecture, which addAllowedCalls returns, so the rules have to be added first.
 */
#include "RefusedCalls.hpp"

#include <linux/capability.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "Host.hpp"

namespace hostservice::runtime::detail {
namespace {

// The shift is done on 64 bits because capability numbers pass 31: CAP_BPF is 39, which would
// overflow an int.
constexpr std::uint64_t cap(int capability) { return 1ull << capability; }

// These need no capability and no argument form, so wayOf lets them through whole. "socket"
// belongs here too: its one refused form is cut out elsewhere, by checksAhead in a container's
// filter and by a "not equal" rule in the step profile.
constexpr const char* kEveryone[] = {
    "accept", "accept4", "access", "adjtimex", "alarm", "bind", "brk", "capget", "capset", "chdir", "chmod", "chown",
    "chown32", "clock_adjtime", "clock_adjtime64", "clock_getres", "clock_getres_time64", "clock_gettime",
    "clock_gettime64", "clock_nanosleep", "clock_nanosleep_time64", "close", "close_range", "connect",
    "copy_file_range", "creat", "dup", "dup2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_ctl_old",
    "epoll_pwait", "epoll_pwait2", "epoll_wait", "epoll_wait_old", "eventfd", "eventfd2", "execve", "execveat", "exit",
    "exit_group", "faccessat", "faccessat2", "fadvise64", "fadvise64_64", "fallocate", "fanotify_mark", "fchdir",
    "fchmod", "fchmodat", "fchown", "fchown32", "fchownat", "fcntl", "fcntl64", "fdatasync", "fgetxattr", "flistxattr",
    "flock", "fork", "fremovexattr", "fsetxattr", "fstat", "fstat64", "fstatat64", "fstatfs", "fstatfs64", "fsync",
    "ftruncate", "ftruncate64", "futex", "futex_time64", "futimesat", "getcpu", "getcwd", "getdents", "getdents64",
    "getegid", "getegid32", "geteuid", "geteuid32", "getgid", "getgid32", "getgroups", "getgroups32", "getitimer",
    "getpeername", "getpgid", "getpgrp", "getpid", "getppid", "getpriority", "getrandom", "getresgid", "getresgid32",
    "getresuid", "getresuid32", "getrlimit", "get_robust_list", "getrusage", "getsid", "getsockname", "getsockopt",
    "get_thread_area", "gettid", "gettimeofday", "getuid", "getuid32", "getxattr", "inotify_add_watch", "inotify_init",
    "inotify_init1", "inotify_rm_watch", "io_cancel", "ioctl", "io_destroy", "io_getevents", "ioprio_get",
    "ioprio_set", "io_setup", "io_submit", "ipc", "kill", "landlock_add_rule", "landlock_create_ruleset",
    "landlock_restrict_self", "lchown", "lchown32", "lgetxattr", "link", "linkat", "listen", "listxattr", "llistxattr",
    "_llseek", "lremovexattr", "lseek", "lsetxattr", "lstat", "lstat64", "madvise", "membarrier", "memfd_create",
    "mincore", "mkdir", "mkdirat", "mknod", "mknodat", "mlock", "mlock2", "mlockall", "mmap", "mmap2", "mprotect",
    "mq_getsetattr", "mq_notify", "mq_open", "mq_timedreceive", "mq_timedreceive_time64", "mq_timedsend",
    "mq_timedsend_time64", "mq_unlink", "mremap", "msgctl", "msgget", "msgrcv", "msgsnd", "msync", "munlock",
    "munlockall", "munmap", "nanosleep", "newfstatat", "_newselect", "open", "openat", "openat2", "pause",
    "pidfd_open", "pidfd_send_signal", "pipe", "pipe2", "pkey_alloc", "pkey_free", "pkey_mprotect", "poll", "ppoll",
    "ppoll_time64", "prctl", "pread64", "preadv", "preadv2", "prlimit64", "process_mrelease", "process_vm_readv",
    "process_vm_writev", "pselect6", "pselect6_time64", "ptrace", "pwrite64", "pwritev", "pwritev2", "read",
    "readahead", "readlink", "readlinkat", "readv", "recv", "recvfrom", "recvmmsg", "recvmmsg_time64", "recvmsg",
    "remap_file_pages", "removexattr", "rename", "renameat", "renameat2", "restart_syscall", "rmdir", "rseq",
    "rt_sigaction", "rt_sigpending", "rt_sigprocmask", "rt_sigqueueinfo", "rt_sigreturn", "rt_sigsuspend",
    "rt_sigtimedwait", "rt_sigtimedwait_time64", "rt_tgsigqueueinfo", "sched_getaffinity", "sched_getattr",
    "sched_getparam", "sched_get_priority_max", "sched_get_priority_min", "sched_getscheduler",
    "sched_rr_get_interval", "sched_rr_get_interval_time64", "sched_setaffinity", "sched_setattr", "sched_setparam",
    "sched_setscheduler", "sched_yield", "seccomp", "select", "semctl", "semget", "semop", "semtimedop",
    "semtimedop_time64", "send", "sendfile", "sendfile64", "sendmmsg", "sendmsg", "sendto", "setfsgid", "setfsgid32",
    "setfsuid", "setfsuid32", "setgid", "setgid32", "setgroups", "setgroups32", "setitimer", "setpgid", "setpriority",
    "setregid", "setregid32", "setresgid", "setresgid32", "setresuid", "setresuid32", "setreuid", "setreuid32",
    "setrlimit", "set_robust_list", "setsid", "setsockopt", "set_thread_area", "set_tid_address", "setuid",
    "setuid32", "setxattr", "shmat", "shmctl", "shmdt", "shmget", "shutdown", "sigaltstack", "signalfd", "signalfd4",
    "sigprocmask", "sigreturn", "socket", "socketcall", "socketpair", "splice", "stat", "stat64", "statfs", "statfs64",
    "statx", "symlink", "symlinkat", "sync", "sync_file_range", "syncfs", "sysinfo", "tee", "tgkill", "time",
    "timer_create", "timer_delete", "timer_getoverrun", "timer_gettime", "timer_gettime64", "timer_settime",
    "timer_settime64", "timerfd_create", "timerfd_gettime", "timerfd_gettime64", "timerfd_settime",
    "timerfd_settime64", "times", "tkill", "truncate", "truncate64", "ugetrlimit", "umask", "uname", "unlink",
    "unlinkat", "utime", "utimensat", "utimensat_time64", "utimes", "vfork", "wait4", "waitid", "waitpid", "write",
    "writev",
    // Of one architecture or two.
    "arch_prctl", "modify_ldt", "arm_fadvise64_64", "arm_sync_file_range", "sync_file_range2", "breakpoint",
    "cacheflush", "set_tls"};
// Newer than the profile a build's step had, which answered them ENOSYS (it did not name them).
constexpr const char* kNewerThanSteps[] = {"futex_waitv",      "io_pgetevents_time64", "cachestat",    "fchmodat2",
                                           "map_shadow_stack", "futex_wake",           "futex_wait",   "futex_requeue"};
// Refused by name in the profile a build's step had.
constexpr const char* kRefusedToSteps[] = {"io_pgetevents", "vmsplice"};

// Docker Engine's personas: Linux, and its 32-bit and address-randomisation variants; 0xffffffff
// asks for the current one.
constexpr ArgumentMatch kPersonas[] = {{0, 0xffffffff, 0x0},
                                       {0, 0xffffffff, 0x8},
                                       {0, 0xffffffff, 0x20000},
                                       {0, 0xffffffff, 0x20008},
                                       {0, 0xffffffff, 0xffffffff}};
// The group has forms but needs no capability, so wayOf gives `forms` whatever the container
// holds: even CAP_SYS_ADMIN does not open other personas.
constexpr const char* kPersonality[] = {"personality"};

// The namespaces a clone or an unshare may not make without CAP_SYS_ADMIN.
constexpr std::uint64_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
// Matches when none of the namespace bits is set in argument 0. A fork-like clone with flags 0x11
// (SIGCHLD) gives 0x11 & 0x7e020000 == 0 and passes; with CLONE_NEWNET added, 0x40000000 is left
// over and the rule does not match.
constexpr ArgumentMatch kNoNamespace[] = {{0, kNamespaceFlags, 0}};
// With CAP_SYS_ADMIN these pass whatever their flags; without it, the form above is the one way
// through.
constexpr const char* kCloneUnshare[] = {"clone", "unshare"};
// Its flags lie in memory a filter cannot read: ENOSYS makes a C library fall back to clone.
constexpr const char* kClone3[] = {"clone3"};

// This group has no forms and keeps the default refusal of EPERM, so without CAP_SYS_ADMIN no rule
// is written for it and the filter's default answers.
constexpr const char* kAdminCalls[] = {
    "fanotify_init", "fsconfig", "fsmount", "fsopen", "fspick", "lookup_dcookie", "mount", "mount_setattr",
    "move_mount", "name_to_handle_at", "open_tree", "pivot_root", "quotactl", "quotactl_fd", "setdomainname",
    "sethostname", "setns", "umount", "umount2"};
// Where a group in the table below joins two capabilities with |, either one is enough: wayOf
// tests for any common bit, not for all of them.
constexpr const char* kBpf[] = {"bpf"};
constexpr const char* kPerfEvents[] = {"perf_event_open"};
constexpr const char* kSyslog[] = {"syslog"};
constexpr const char* kHandles[] = {"open_by_handle_at"};
constexpr const char* kBoot[] = {"reboot"};
constexpr const char* kChroot[] = {"chroot"};
constexpr const char* kModules[] = {"delete_module", "init_module", "finit_module"};
constexpr const char* kAccounting[] = {"acct"};
constexpr const char* kTracing[] = {"kcmp", "pidfd_getfd", "process_madvise"};
constexpr const char* kPorts[] = {"iopl", "ioperm"};
constexpr const char* kClock[] = {"settimeofday", "stime", "clock_settime", "clock_settime64"};
constexpr const char* kTerminal[] = {"vhangup"};
constexpr const char* kMemoryPolicy[] = {"get_mempolicy", "mbind", "set_mempolicy", "set_mempolicy_home_node"};

constexpr std::uint64_t kAdmin = cap(CAP_SYS_ADMIN);

// Not named, so refused whatever a container holds: the kernel's keyrings (not namespaced),
// io_uring, userfaultfd, memfd_secret, kexec, swap, old and obscure calls, and every call of a
// newer kernel.
constexpr AllowedCalls kAllowed[] = {
    {kEveryone},
    {kNewerThanSteps, 0, {}, EPERM, ENOSYS},
    {kRefusedToSteps, 0, {}, EPERM, EPERM},
    {kPersonality, 0, kPersonas},
    {kCloneUnshare, kAdmin, kNoNamespace},
    {kClone3, kAdmin, {}, ENOSYS},
    {kAdminCalls, kAdmin},
    {kBpf, kAdmin | cap(CAP_BPF)},
    {kPerfEvents, kAdmin | cap(CAP_PERFMON)},
    {kSyslog, kAdmin | cap(CAP_SYSLOG)},
    {kHandles, cap(CAP_DAC_READ_SEARCH)},
    {kBoot, cap(CAP_SYS_BOOT)},
    {kChroot, cap(CAP_SYS_CHROOT)},
    {kModules, cap(CAP_SYS_MODULE)},
    {kAccounting, cap(CAP_SYS_PACCT)},
    {kTracing, cap(CAP_SYS_PTRACE)},
    {kPorts, cap(CAP_SYS_RAWIO)},
    {kClock, cap(CAP_SYS_TIME)},
    {kTerminal, cap(CAP_SYS_TTY_CONFIG)},
    {kMemoryPolicy, cap(CAP_SYS_NICE)},
};

// Sockets of the host's virtual machine transport reach past the container's network.
constexpr RefusedArgument kRefusedArguments[] = {{"socket", 0, AF_VSOCK, EPERM}};

// Tells whether a call has a refused form. The step profile must keep such a call out of its
// unconditional rules: rules of one call are alternatives, so a plain "allow" would let the
// refused form through as well.
bool refusedArgument(const char* name) {
  return std::any_of(std::begin(kRefusedArguments), std::end(kRefusedArguments),
                     [&](const RefusedArgument& r) { return std::string_view(r.name) == name; });
}

// `whole` allows a call without looking at its arguments and `forms` allows it in the listed
// forms; `refused` needs no rule, since the filter's default gives EPERM; `answered` needs a rule
// of its own, because its errno differs from that default.
enum class Way { whole, forms, refused, answered };

// How a group is let through a container holding `capabilities`.
Way wayOf(const AllowedCalls& group, std::uint64_t capabilities) {
  // A held capability wins over the forms, so this test comes first. For the clone group, a set
  // with CAP_SYS_ADMIN ends here as `whole`; an empty set goes on to `forms`. For clone3, which
  // has no forms, the empty set reaches the last line and gives `answered` with ENOSYS.
  if ((group.needs != 0 && (capabilities & group.needs)) || (group.needs == 0 && group.forms.empty())) return Way::whole;
  if (!group.forms.empty()) return Way::forms;
  return group.refusal == EPERM ? Way::refused : Way::answered;
}

// A program whose jumps go forward, to labels placed later.
class Assembler {
 public:
  static constexpr int kNext = -1;  // the instruction that follows

  // A label is an index into at_, where -1 means not placed yet. It can be a jump's target before
  // its position is known.
  int label() {
    at_.push_back(-1);
    return static_cast<int>(at_.size()) - 1;
  }
  // Binds the label to the next instruction to be emitted. A label placed after the last one
  // points just past this program, at whatever is appended to it.
  void place(int label) { at_[static_cast<std::size_t>(label)] = static_cast<long>(code_.size()); }
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void answer(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void go(int to) { jump(BPF_JA, 0, to, kNext); }
  // A jump to `yes` where A `op` k holds, else to `no`.
  void test(std::uint16_t op, std::uint32_t k, int yes, int no) { jump(op | BPF_K, k, yes, no); }

  // Fills in the distances once every label is known. BPF counts them from the instruction after
  // the jump: a jump at 3 to a label at 7 gets 7 - 3 - 1 = 3. The code is moved out, so an
  // assembler is finished once.
  std::vector<sock_filter> finish() {
    for (const auto& j : jumps_) {
      auto offset = [&](int to) -> long {
        if (to == kNext) return 0;
        const long distance = at_[static_cast<std::size_t>(to)] - static_cast<long>(j.at) - 1;
        // Classic BPF cannot jump backwards, and a conditional jump holds its distance in 8 bits,
        // hence 255; BPF_JA has the 32-bit `k`. A label that was never placed is still -1, gives a
        // negative distance and fails here too, instead of yielding a wrong filter.
        if (distance < 0 || (j.op != BPF_JA && distance > 255)) fail(ErrorCode::internalError, "the containers' filter jumps too far");
        return distance;
      };
      auto& insn = code_[j.at];
      if (j.op == BPF_JA) {
        insn.k = static_cast<std::uint32_t>(offset(j.yes));
      } else {
        insn.jt = static_cast<std::uint8_t>(offset(j.yes));
        insn.jf = static_cast<std::uint8_t>(offset(j.no));
      }
    }
    return std::move(code_);
  }

 private:
  // A jump waiting for its distances: `at` is its index in code_, `yes` and `no` are labels or
  // kNext. An unconditional jump uses `yes`.
  struct Jump {
    std::size_t at;
    std::uint16_t op;
    int yes, no;
  };
  void jump(std::uint16_t op, std::uint32_t k, int yes, int no) {
    // Recorded before the instruction is pushed, so that code_.size() is the index the jump is
    // about to get.
    jumps_.push_back({code_.size(), op, yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | op, k, 0, 0));
  }
  std::vector<sock_filter> code_;
  std::vector<Jump> jumps_;
  std::vector<long> at_;
};

// x32 calls carry this bit in their number. It is both the start of the range numberOn searches
// and the border checksAhead splits x86-64's calls at.
constexpr std::uint32_t kX32Calls = 0x40000000;

// The number of `name` on `arch` as the kernel sees it (libseccomp gives a multiplexed call's
// stand-in where the architecture also has it as a call of its own); -1: none.
long numberOn(std::uint32_t arch, const char* name) {
  const int number = seccomp_syscall_resolve_name_arch(arch, name);
  if (number >= 0 || number == __NR_SCMP_ERROR) return number >= 0 ? number : -1;
  const std::uint32_t base = arch == SCMP_ARCH_X32 ? kX32Calls : 0;
  // Searches by number instead of by name. On 32-bit x86, for example, socket can be reached
  // through socketcall but is also call 359, and a filter comparing the kernel's number needs 359.
  for (std::uint32_t n = base; n < base + 1024; ++n) {
    char* found = seccomp_syscall_resolve_num_arch(arch, static_cast<int>(n));
    const bool same = found && std::string_view(found) == name;
    // libseccomp allocates the name it returns and leaves freeing it to the caller; free accepts
    // the null given for an unused number.
    std::free(found);
    if (same) return n;
  }
  return -1;
}

// Arguments are 64-bit slots, while a BPF load takes 32 bits. On a little-endian machine the low
// word comes first, so argument 1 is read at the start of `args` plus 8.
std::uint32_t argumentOffset(unsigned index) {
  auto offset = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  offset += 4;  // the low word
#endif
  return offset;
}

}  // namespace

// The program loads the architecture, jumps to that architecture's section, and there tests the
// call number. Each path ends in an errno answer or at `end`, just past the last instruction,
// where libseccomp's program takes over. An architecture not in `highest` goes straight to `end`.
std::vector<sock_filter> checksAhead(std::span<const HighestCall> highest, std::span<const RefusedArgument> more) {
  Assembler a;
  const int end = a.label(), enosys = a.label();
  // Emits the tests of one architecture. It expects the call number to be in the accumulator
  // already, so whoever jumps or falls into a section must have loaded it.
  auto section = [&](const HighestCall& arch) {
    for (auto refused : {refusedArguments(), more})
      for (const auto& r : refused) {
        const long number = numberOn(arch.arch, r.name);
        // A call that does not exist on this architecture needs no test; cast to unsigned, -1
        // would be compared as 0xffffffff.
        if (number < 0) continue;
        const int other = a.label();
        a.test(BPF_JEQ, static_cast<std::uint32_t>(number), Assembler::kNext, other);
        // This load overwrites the call number. That does no harm, because from here the path
        // leads to the refusal or to `end`; calls that did not match jump to `other` with the
        // number still loaded.
        a.load(argumentOffset(r.index));
        a.test(BPF_JEQ, r.value, Assembler::kNext, end);
        // The mask keeps the errno within the low 16 bits, so that it cannot change the action
        // stored above them.
        a.answer(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(r.error) & SECCOMP_RET_DATA));
        a.place(other);
      }
    // With a highest number of 450, call 451 is answered ENOSYS and 450 goes on to libseccomp's
    // rules. When no call was named (-1) the test is left out, since there is no number to compare
    // with.
    if (arch.number >= 0) a.test(BPF_JGT, static_cast<std::uint32_t>(arch.number), enosys, Assembler::kNext);
    a.go(end);
  };
  const HighestCall* x32 = nullptr;
  std::vector<std::pair<const HighestCall*, int>> sections;
  for (const auto& arch : highest) {
    // x32 is kept out of the architecture tests: the kernel reports its calls with x86-64's value,
    // so a comparison with x32's own token would not match.
    if (arch.arch == SCMP_ARCH_X32) x32 = &arch;
    else sections.emplace_back(&arch, a.label());
  }
  // x32 calls come as x86-64's.
  const int x32Section = a.label();
  a.load(offsetof(seccomp_data, arch));
  for (const auto& [arch, at] : sections) a.test(BPF_JEQ, arch->arch, at, Assembler::kNext);
  a.go(end);
  for (const auto& [arch, at] : sections) {
    a.place(at);
    a.load(offsetof(seccomp_data, nr));
    // Comes before the x86-64 tests, because an x32 number is above any x86-64 one and would
    // otherwise be answered ENOSYS. The number stays loaded across the jump, as the x32 section
    // needs.
    if (arch->arch == SCMP_ARCH_X86_64 && x32) a.test(BPF_JGE, kX32Calls, x32Section, Assembler::kNext);
    section(*arch);
  }
  // The label is placed even without x32, when nothing jumps to it. The section before it ends
  // with a jump to `end`, so no call falls through into this one or into the ENOSYS answer.
  a.place(x32Section);
  if (x32) section(*x32);
  a.place(enosys);
  a.answer(SECCOMP_RET_ERRNO | ENOSYS);
  a.place(end);
  return a.finish();
}

std::span<const AllowedCalls> allowedCalls() { return kAllowed; }

std::span<const RefusedArgument> refusedArguments() { return kRefusedArguments; }

long addAllowedCalls(scmp_filter_ctx ctx, std::uint32_t arch, std::uint64_t capabilities, bool (*skip)(int)) {
  long highest = -1;
  for (const auto& group : kAllowed) {
    const auto way = wayOf(group, capabilities);
    // The filter's default already refuses these, and libseccomp rejects a rule whose action
    // equals the default.
    if (way == Way::refused) continue;
    for (const char* name : group.names) {
      // Two numbers are needed: `here`, on the filter's architecture, for the highest number; and
      // the native one, which `skip` takes and which seccomp_rule_add expects and translates
      // itself.
      const int here = seccomp_syscall_resolve_name_arch(arch, name);
      const int number = seccomp_syscall_resolve_name(name);
      if (here == __NR_SCMP_ERROR || number == __NR_SCMP_ERROR || (skip && skip(number))) continue;
      // Counts calls answered with an errno as well as allowed ones, but not skipped calls or
      // refused groups, which have left the loop by now.
      highest = std::max<long>(highest, here);
      int rc = 0;
      if (way == Way::whole) {
        rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 0);
      } else if (way == Way::answered) {
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(group.refusal)), number, 0);
      } else {
        // One rule a form: the rules of a call are alternatives.
        for (const auto& form : group.forms)
          if ((rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, 1,
                                     scmp_arg_cmp{form.index, SCMP_CMP_MASKED_EQ, form.mask, form.value})) < 0)
            break;
      }
      // libseccomp returns a negated errno, which is turned back for the message. Failing here
      // keeps a filter that lacks some of its rules from being used.
      if (rc < 0)
        failErrno(ErrorCode::internalError, std::string("cannot make the containers' filter: ") + name, -rc);
    }
  }
  return highest;
}

// wayOf looks at a container's capabilities through each group's `needs` alone, so a bit outside
// this union cannot change a filter. CAP_CHOWN, for one, is in no group: sets that differ just in
// it get the same rules.
std::uint64_t unlockingCapabilities() {
  std::uint64_t all = 0;
  for (const auto& group : kAllowed) all |= group.needs;
  return all;
}

// Here the step's capabilities are not known yet, so instead of calling wayOf each group is
// written out for both cases: rules that apply with a capability (`includes`) and rules that apply
// without (`excludes`).
std::string stepSeccompProfile() {
  using json = nlohmann::ordered_json;
  json rules = json::array();
  // Picks either the calls that have a refused form or those that have none, and leaves out names
  // libseccomp does not know.
  auto names = [](std::span<const char* const> of, bool withRefusedArguments) {
    json list = json::array();
    for (const char* name : of)
      if (seccomp_syscall_resolve_name(name) != __NR_SCMP_ERROR && withRefusedArguments == refusedArgument(name))
        list.push_back(name);
    return list;
  };
  auto capabilities = [](std::uint64_t set) {
    json list = json::array();
    for (int c = 0; c <= CAP_LAST_CAP; ++c)
      if (set & cap(c)) list.push_back(std::string("CAP_") + capabilityName(c));
    return list;
  };
  // Drops a rule that would name no call, as happens when none of a group's names is left after
  // the selection above.
  auto rule = [&](const json& list, json body) {
    if (list.empty()) return;
    json r{{"names", list}};
    r.update(body);
    rules.push_back(std::move(r));
  };
  for (const auto& group : kAllowed) {
    const auto list = names(group.names, false);
    if (group.stepRefusal != 0) {
      // A step refusal of EPERM needs no rule, being the profile's default; ENOSYS has to be
      // spelled out. Either way the group's other rules are skipped, so the step gets no "allow"
      // for it.
      if (group.stepRefusal != EPERM) rule(list, {{"action", "SCMP_ACT_ERRNO"}, {"errnoRet", group.stepRefusal}});
      continue;
    }
    // Rules of one call are alternatives; a rule's `includes` caps must all be held, so a group
    // that any of several capabilities opens gets one rule for each.
    for (const auto& c : capabilities(group.needs)) rule(list, {{"action", "SCMP_ACT_ALLOW"}, {"includes", {{"caps", {c}}}}});
    // The condition for a step without the group's capabilities, added to the narrower rules
    // below. It stays empty where no capability is needed, so those rules apply to every step.
    json without = json::object();
    if (group.needs != 0) without = {{"excludes", {{"caps", capabilities(group.needs)}}}};
    if (group.needs == 0 && group.forms.empty()) {
      rule(list, {{"action", "SCMP_ACT_ALLOW"}});
      // The filter of the builder the step runs in refuses the other forms of these arguments.
      for (const auto& refused : kRefusedArguments)
        rule(names(group.names, true),
             {{"action", "SCMP_ACT_ALLOW"},
              {"args", {{{"index", refused.index}, {"value", refused.value}, {"op", "SCMP_CMP_NE"}}}}});
    }
    // One rule for each form, as in addAllowedCalls: five for personality, without a condition,
    // and one for clone and unshare, for steps lacking CAP_SYS_ADMIN. In a masked comparison
    // `value` holds the mask and `valueTwo` the expected result.
    for (const auto& form : group.forms) {
      json body{{"action", "SCMP_ACT_ALLOW"},
                {"args", {{{"index", form.index}, {"value", form.mask}, {"valueTwo", form.value}, {"op", "SCMP_CMP_MASKED_EQ"}}}}};
      body.update(without);
      rule(list, std::move(body));
    }
    // Matches the `answered` case of wayOf. In the present table that is clone3, which gets ENOSYS
    // in a step without CAP_SYS_ADMIN; groups refused with EPERM are left to the default.
    if (group.forms.empty() && group.needs != 0 && group.refusal != EPERM) {
      json body{{"action", "SCMP_ACT_ERRNO"}, {"errnoRet", group.refusal}};
      body.update(without);
      rule(list, std::move(body));
    }
  }
  // The default must stay EPERM as long as the loop above leaves out rules for groups refused with
  // it; with another default those calls would get the wrong errno.
  json profile{{"defaultAction", "SCMP_ACT_ERRNO"},
               {"defaultErrnoRet", EPERM},
               {"archMap",
                {{{"architecture", "SCMP_ARCH_X86_64"}, {"subArchitectures", {"SCMP_ARCH_X86", "SCMP_ARCH_X32"}}},
                 {{"architecture", "SCMP_ARCH_AARCH64"}, {"subArchitectures", {"SCMP_ARCH_ARM"}}}}},
               {"syscalls", std::move(rules)}};
  return profile.dump(2) + "\n";
}

}  // namespace hostservice::runtime::detail
