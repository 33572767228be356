#pragma once
// The system calls a container process may make: a list of what it is let through, everything
// else refused with EPERM (a call numbered above every call the filter names with ENOSYS, so
// that a C library falls back from a newer kernel's call). A group of calls may need one of a
// few capabilities, or arguments of a given form. The runtime's filter (FileSystemCalls.cpp)
// and the seccomp profile of a build's steps (stepSeccompProfile) are both made from this one
// list.

#include <linux/filter.h>
#include <seccomp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hostservice::runtime::detail {

// One form of a call's arguments: (argument `index` & mask) == value.
struct ArgumentMatch {
  unsigned index = 0;
  std::uint64_t mask = 0;
  std::uint64_t value = 0;
};

struct AllowedCalls {
  std::span<const char* const> names;  // libseccomp's names; one unknown on an architecture is left out there
  std::uint64_t needs = 0;  // capability bits any of which lets the calls through; 0: no capability needed
  // Without those capabilities the calls go through only in one of these forms (none: refused,
  // or, where `needs` is 0, let through whatever their arguments).
  std::span<const ArgumentMatch> forms = {};
  int refusal = EPERM;  // the errno they are refused with
  // What a build's step gets for them where its earlier profile refused them: that errno
  // (0: the step is let through as a container is).
  int stepRefusal = 0;
};

std::span<const AllowedCalls> allowedCalls();

// A call let through that is refused with `error` when the low 32 bits of argument `index` are
// `value` (all the kernel reads of it). A filter tests these ahead of libseccomp's rules, which
// compare 64 bits.
struct RefusedArgument {
  const char* name;
  unsigned index;
  std::uint32_t value;
  int error;
};

std::span<const RefusedArgument> refusedArguments();

// Adds to `ctx`, a filter of the one architecture `arch` whose default refuses, the rules that
// let a container holding `capabilities` make the calls of the list, but for those `skip` (a
// call's number on the native architecture) names. Gives the highest call number it named on
// `arch` (-1: none).
long addAllowedCalls(scmp_filter_ctx ctx, std::uint32_t arch, std::uint64_t capabilities, bool (*skip)(int));

// The highest call number the rules of libseccomp's filter name on one architecture.
struct HighestCall {
  std::uint32_t arch;  // libseccomp's token
  long number;
};

// What a filter runs ahead of libseccomp's program (which follows it, starting with its own
// loads): on each architecture of `highest`, a call of refusedArguments() or of `more` is
// refused in its refused form, and a call numbered above the highest is answered ENOSYS. The
// native architecture comes first; x32 calls, numbered from 0x40000000 on x86-64's, are told
// apart by their numbers.
std::vector<sock_filter> checksAhead(std::span<const HighestCall> highest, std::span<const RefusedArgument> more);

// The capabilities that let some call of the list through: the filters of two capability sets
// that agree on these are the same.
std::uint64_t unlockingCapabilities();

// The seccomp profile of a build's step, as buildah reads it: the same list, a capability group
// included where the step holds one of its capabilities, everything else refused.
std::string stepSeccompProfile();

}  // namespace hostservice::runtime::detail
