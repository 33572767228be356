#pragma once
// The host's side of a container with a user namespace of its own (ContainerSpec::userNamespace):
// its ID maps, mounts that show their owners inside it, and what its root cannot make itself.

#include <filesystem>
#include <string>
#include <vector>

#include "hostservice/runtime/Fd.hpp"
#include "hostservice/runtime/Runtime.hpp"

namespace hostservice::runtime::detail {

// Writes the uid and gid maps of the process `pid`, which has just made the namespace.
void writeIdMaps(int pid, const IdMapping& mapping);

// A new user namespace with `mapping`, made by a child of its own that ends once it is open: a
// container's processes enter it once the host's root has made their mounts.
Fd makeUserNamespace(const IdMapping& mapping);

// Makes the detached mount tree `mountFd` show its files as the user namespace `userNamespaceFd`
// maps their owners: an ID n on disk is n inside, and what the namespace's n makes is n on disk.
// `what` names the mount in the error.
void idmapMount(int mountFd, int userNamespaceFd, const std::string& what);

// Detached binds of the host's device nodes of kChildDevices, in that order.
std::vector<Fd> bindDevices();

// Makes, below the container's root `rootFd` (every step resolved inside it), the mount points of
// `destinations` that no other of them lies above: the rest lie on mounts the container's root
// owns. The flag: a file, not a directory.
void makeMountPoints(int rootFd, const std::vector<std::pair<std::filesystem::path, bool>>& destinations);

// Makes the calling thread touch files as the namespace's root does, for the rest of its life
// (a file it makes through an idmapped mount is then the namespace's root's). For a thread of
// its own: it loses the capabilities over files that the host's root has.
void touchFilesAsMappedRoot(const IdMapping& mapping);

}  // namespace hostservice::runtime::detail
