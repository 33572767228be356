#pragma once
// Per-container cgroups, on the v1 controller hierarchies or on the unified (v2) hierarchy the
// host has below its cgroup root. Devices are restricted on both from one allow-list (v1
// devices.allow, v2 a BPF device program). A device restriction or a limit that cannot be
// applied fails the start; a limit whose controller the host lacks is left out (the create
// answer has named it).

#include <linux/bpf.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "hostservice/runtime/Fd.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime::detail {

// A device a container may use: type 'c' or 'b', numbers (-1: any), access letters of "rwm".
struct DeviceRule {
  char type;
  int major;
  int minor;
  const char* access;
};

// The nodes of a container's /dev, its terminals and tun, and mknod of any node: another node
// it makes (a loop device: every container's image, and the host's disks) stays closed to it.
std::span<const DeviceRule> containerDevices();

// A BPF_PROG_TYPE_CGROUP_DEVICE program that allows exactly `rules`.
std::vector<bpf_insn> deviceProgram(std::span<const DeviceRule> rules);

// What the host offers below a cgroup root.
struct CgroupHost {
  std::filesystem::path root;
  bool unified = false;  // the root is a cgroup2 hierarchy
  // v1: the hierarchies mounted at root/<controller>; v2: the controllers a container's cgroup
  // below the service's parent can have.
  std::set<std::string> controllers;
  bool swap = false;  // memory plus swap limits (v1 memory.memsw.*, v2 memory.swap.max)

  bool has(const std::string& controller) const { return controllers.count(controller) != 0; }
  // On v2 this creates `parent` below the root and enables there the controllers a container
  // uses, where the host lets it.
  static CgroupHost probe(const std::filesystem::path& root, const std::string& parent);
};

// Docker Engine's warning for each limit set in `resources` whose controller `host` lacks.
std::vector<std::string> discardedLimits(const CgroupHost& host, const Resources& resources);

// Makes a container's cgroup `dir` below the service's parent on v2. The parent, which another
// runtime of the same name removes as it ends when it is empty, is made again where it is gone,
// and has the host's controllers on for its children before `dir` goes under it.
void makeUnifiedCgroup(const CgroupHost& host, const std::filesystem::path& dir);

// Sets the limits of `resources` the host has controllers for in a container's cgroups
// (`dirs`: by v1 controller, or the v2 cgroup under ""); internalError when a write fails.
void writeLimits(const CgroupHost& host, const std::map<std::string, std::filesystem::path>& dirs,
                 const Resources& resources);
// The figures of a container's cgroups; each stays absent where its file cannot be read.
void readStatistics(bool unified, const std::map<std::string, std::filesystem::path>& dirs, Statistics& stats);
// How many processes of a container's cgroups the kernel has killed for their memory limit
// (v2 memory.events, v1 memory.oom_control); absent where that cannot be read.
std::optional<std::uint64_t> oomKills(bool unified, const std::map<std::string, std::filesystem::path>& dirs);

// One entry of a container's own view of /sys/fs/cgroup on v1: a folder of its own at the
// name of a host hierarchy, or a link the host has there (cpu -> cpu,cpuacct).
struct CgroupFolder {
  std::string name;
  std::filesystem::path directory;  // empty for a link
  std::string linkTarget;
};

class Cgroups {
 public:
  // Creates the cgroups of container `id` below `parent`, restricts its devices and sets the
  // limits of `resources` the host has controllers for (internalError when one fails).
  void create(const CgroupHost& host, const std::string& parent, const std::string& id, const Resources& resources);
  // cgroup.procs of each cgroup, opened for writing; a process writes itself in.
  std::vector<Fd> openProcs() const;
  bool unified() const { return unified_; }
  // v1: the container's view, in the order the host lists its hierarchies.
  std::vector<CgroupFolder> view(const CgroupHost& host) const;
  void fill(Statistics& stats) const;
  // Whether the kernel has killed a process of the cgroups for their memory limit since create().
  bool oomKilled() const;
  void remove();
  // Kills every process left in the cgroups of `parent`/`id` (of an earlier run of the
  // service) and removes them; gives the number of processes killed.
  static std::size_t reclaim(const CgroupHost& host, const std::string& parent, const std::string& id);
  // The same for every container cgroup below `parent`.
  static std::size_t reclaimAll(const CgroupHost& host, const std::string& parent);
  // Removes `parent` where it is empty.
  static void removeParent(const CgroupHost& host, const std::string& parent);

 private:
  bool unified_ = false;
  std::map<std::string, std::filesystem::path> dirs_;  // v1: by controller; v2: one, under ""
  std::uint64_t oomKillsBefore_ = 0;  // of a cgroup an earlier run left
};

}  // namespace hostservice::runtime::detail
