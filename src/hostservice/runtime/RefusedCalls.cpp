#include "RefusedCalls.hpp"

#include <linux/capability.h>
#include <linux/sched.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Host.hpp"

namespace hostservice::runtime::detail {
namespace {

constexpr std::uint64_t cap(int capability) { return 1ull << capability; }

constexpr std::uint64_t kAdmin = cap(CAP_SYS_ADMIN);
// The namespaces a clone may not make without CAP_SYS_ADMIN.
constexpr std::uint64_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

// Names a kernel does not know on this architecture are left out of its filter.
constexpr RefusedCall kRefused[] = {
    // The kernel's keyrings are not namespaced.
    {"keyctl", 0, EPERM},
    {"add_key", 0, EPERM},
    {"request_key", 0, EPERM},
    {"userfaultfd", 0, EPERM},
    {"kexec_load", 0, EPERM},
    {"kexec_file_load", 0, EPERM},
    {"io_uring_setup", 0, EPERM},
    {"io_uring_enter", 0, EPERM},
    {"io_uring_register", 0, EPERM},
    {"nfsservctl", 0, EPERM},
    {"uselib", 0, EPERM},
    {"ustat", 0, EPERM},
    {"sysfs", 0, EPERM},
    {"_sysctl", 0, EPERM},
    {"vm86", 0, EPERM},
    {"vm86old", 0, EPERM},
    {"swapon", 0, EPERM},
    {"swapoff", 0, EPERM},
    // Namespaces and mounts.
    {"unshare", kAdmin, EPERM},
    {"setns", kAdmin, EPERM},
    {"clone", kAdmin, EPERM, 0, kNamespaceFlags},
    // Its flags lie in memory a filter cannot read: ENOSYS makes a C library fall back to clone.
    {"clone3", kAdmin, ENOSYS},
    {"mount", kAdmin, EPERM},
    {"umount", kAdmin, EPERM},
    {"umount2", kAdmin, EPERM},
    {"pivot_root", kAdmin, EPERM},
    {"fsopen", kAdmin, EPERM},
    {"fsconfig", kAdmin, EPERM},
    {"fsmount", kAdmin, EPERM},
    {"fspick", kAdmin, EPERM},
    {"open_tree", kAdmin, EPERM},
    {"move_mount", kAdmin, EPERM},
    {"mount_setattr", kAdmin, EPERM},
    {"quotactl", kAdmin, EPERM},
    {"quotactl_fd", kAdmin, EPERM},
    {"sethostname", kAdmin, EPERM},
    {"setdomainname", kAdmin, EPERM},
    {"lookup_dcookie", kAdmin, EPERM},
    {"fanotify_init", kAdmin, EPERM},
    {"name_to_handle_at", kAdmin, EPERM},
    {"bpf", kAdmin | cap(CAP_BPF), EPERM},
    {"perf_event_open", kAdmin | cap(CAP_PERFMON), EPERM},
    {"syslog", kAdmin | cap(CAP_SYSLOG), EPERM},
    {"open_by_handle_at", cap(CAP_DAC_READ_SEARCH), EPERM},
    {"reboot", cap(CAP_SYS_BOOT), EPERM},
    {"chroot", cap(CAP_SYS_CHROOT), EPERM},
    {"init_module", cap(CAP_SYS_MODULE), EPERM},
    {"finit_module", cap(CAP_SYS_MODULE), EPERM},
    {"delete_module", cap(CAP_SYS_MODULE), EPERM},
    {"acct", cap(CAP_SYS_PACCT), EPERM},
    {"kcmp", cap(CAP_SYS_PTRACE), EPERM},
    {"pidfd_getfd", cap(CAP_SYS_PTRACE), EPERM},
    {"process_madvise", cap(CAP_SYS_PTRACE), EPERM},
    {"iopl", cap(CAP_SYS_RAWIO), EPERM},
    {"ioperm", cap(CAP_SYS_RAWIO), EPERM},
    {"settimeofday", cap(CAP_SYS_TIME), EPERM},
    {"stime", cap(CAP_SYS_TIME), EPERM},
    {"clock_settime", cap(CAP_SYS_TIME), EPERM},
    {"clock_settime64", cap(CAP_SYS_TIME), EPERM},
    {"vhangup", cap(CAP_SYS_TTY_CONFIG), EPERM},
    {"get_mempolicy", cap(CAP_SYS_NICE), EPERM},
    {"set_mempolicy", cap(CAP_SYS_NICE), EPERM},
    {"set_mempolicy_home_node", cap(CAP_SYS_NICE), EPERM},
    {"mbind", cap(CAP_SYS_NICE), EPERM},
    {"move_pages", cap(CAP_SYS_NICE), EPERM},
    {"migrate_pages", cap(CAP_SYS_NICE), EPERM},
};

}  // namespace

std::span<const RefusedCall> refusedCalls() { return kRefused; }

bool refusedTo(const RefusedCall& call, std::uint64_t capabilities) { return (capabilities & call.unlockedBy) == 0; }

std::uint64_t unlockingCapabilities() {
  std::uint64_t all = 0;
  for (const auto& call : kRefused) all |= call.unlockedBy;
  return all;
}

std::string stepSeccompProfile() {
  using json = nlohmann::ordered_json;
  json rules = json::array();
  for (const auto& call : kRefused) {
    json caps = json::array();
    for (int c = 0; c <= CAP_LAST_CAP; ++c)
      if (call.unlockedBy & cap(c)) caps.push_back(std::string("CAP_") + capabilityName(c));
    auto rule = [&](json args) {
      json r{{"names", {call.name}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", call.error}, {"args", std::move(args)}};
      if (!caps.empty()) r["excludes"] = {{"caps", caps}};
      rules.push_back(std::move(r));
    };
    if (call.flags == 0) {
      rule(json::array());
      continue;
    }
    // One rule a flag: rules of one call are alternatives, the comparisons of one rule all hold.
    for (int bit = 0; bit < 64; ++bit)
      if (call.flags & (1ull << bit))
        rule({{{"index", call.argument}, {"value", 1ull << bit}, {"valueTwo", 1ull << bit}, {"op", "SCMP_CMP_MASKED_EQ"}}});
  }
  json profile{{"defaultAction", "SCMP_ACT_ALLOW"},
               {"archMap",
                {{{"architecture", "SCMP_ARCH_X86_64"}, {"subArchitectures", {"SCMP_ARCH_X86", "SCMP_ARCH_X32"}}},
                 {{"architecture", "SCMP_ARCH_AARCH64"}, {"subArchitectures", {"SCMP_ARCH_ARM"}}}}},
               {"syscalls", std::move(rules)}};
  return profile.dump(2) + "\n";
}

}  // namespace hostservice::runtime::detail
