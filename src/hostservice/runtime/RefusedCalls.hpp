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

// Whether a container holding `capabilities` is refused `call` (with its `flags`, where it has them).
bool refusedTo(const RefusedCall& call, std::uint64_t capabilities);

// The capabilities that let some call of the list through: the filters of two capability sets
// that agree on these are the same.
std::uint64_t unlockingCapabilities();

// The seccomp profile of a build's step, as buildah reads it: each call of the list refused unless
// the step holds a capability that lets it through, everything else allowed.
std::string stepSeccompProfile();

}  // namespace hostservice::runtime::detail
