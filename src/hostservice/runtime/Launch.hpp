#pragma once
// The launch of a process: what a clone needs and the clone itself (Launch.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Cgroups.hpp"
#include "Child.hpp"
#include "FileSystemCalls.hpp"
#include "Host.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime::detail {

// Everything a clone needs, owned by the parent until the child has exec'd.
struct Launch {
  std::vector<std::string> argvStore, envStore, candidateStore;
  std::vector<char*> argv, envp;
  std::vector<const char*> candidates;
  std::vector<gid_t> groups;
  std::vector<detail::ChildRlimit> rlimits;
  std::vector<Fd> cgroupFds;
  std::vector<int> cgroupRaw;
  std::vector<std::string> cgroupPaths, cgroupLinks;
  std::vector<detail::ChildCgroupFolder> cgroupFolders;
  std::vector<Fd> cgroupFolderFds;
  Fd joinCgroup;
  std::vector<std::string> mountDestinations;
  std::vector<detail::ChildMount> mounts;
  std::vector<Fd> mountFds;
  std::vector<std::string> sysctlPaths, sysctlValues;
  std::vector<detail::ChildSysctl> sysctls;
  std::string hostname, rootDir, shmOptions, devOptions, workingDirectory;
  Fd rootMount, netns, rootFd, devpts;
  Fd joinFds[5];
  // A user namespace of its own (idMapping.count): the mounts to idmap into it, with their names;
  // the binds of its device nodes; and the namespace, made before the child. Else the namespace
  // a joining process enters.
  IdMapping idMapping;
  std::vector<std::pair<int, std::string>> idmapped;
  std::vector<Fd> deviceFds;
  std::vector<int> deviceRaw;
  Fd userNamespace, joinUser, outerMounts;
  // Process side of the stdio, closed in the parent once the child runs.
  Fd childIn, childOut, childErr, ttySlave;
  detail::ChildPlan plan;

  void setCommand(const ProcessSpec& spec, const detail::ResolvedUser& user, std::vector<std::string> candidatesIn,
                  std::uint64_t capabilities);
  void setCgroups(std::vector<Fd> fds);
  // The container's own view of its cgroups under /sys/fs/cgroup.
  void setCgroupView(const detail::Cgroups& cgroups, const detail::CgroupHost& host);
};

// Clones the child described by `plan`; with `pidNamespace` the child is made
// in that PID namespace. Throws the child's report as a HostError. With `calls` (serving), the
// child traps a few file system calls (FileSystemCalls.hpp), whose listener it then serves.
int spawn(Launch& launch, std::uint64_t flags, int pidNamespace, Fd& pidfd, const ProcessSpec& spec,
          detail::FileSystemCalls* calls, std::shared_ptr<const detail::ContainerImages> images);

}  // namespace hostservice::runtime::detail
