#pragma once
// The system calls a container process may not make, by name: each is refused (with `error`)
// unless the container holds one of the capabilities that let it through. The runtime's filter
// (FileSystemCalls.cpp) and the seccomp profile of a build's steps (stepSeccompProfile) are both
// made from this one list.

#include <cstdint>
#include <span>
#include <string>

namespace hostservice::runtime::detail {

struct RefusedCall {
  const char* name;
  std::uint64_t unlockedBy = 0;  // capability bits, any of which lets the call through; 0: none
  int error = 0;                 // the errno it is refused with
  // Refused only when argument `argument` has a bit of `flags` set (0: whatever its arguments).
  unsigned argument = 0;
  std::uint64_t flags = 0;
};

std::span<const RefusedCall> refusedCalls();

// Whether a container holding `capabilities` is refused `call` with arguments whose
// `call.argument` is `value`.
bool refuses(const RefusedCall& call, std::uint64_t capabilities, std::uint64_t value = 0);

// The capabilities that let some call of the list through: the filters of two capability sets
// that agree on these are the same.
std::uint64_t unlockingCapabilities();

// The OCI seccomp profile (the JSON that buildah reads) of a container without the capabilities
// the list names: everything is allowed but what the list refuses.
std::string stepSeccompProfile();

}  // namespace hostservice::runtime::detail
