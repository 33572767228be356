#pragma once
// The machine's own size: a container's sizes default to it, and a size at or above it is no
// limit. Read once per process.

#include <cstdint>

namespace hostservice {

int hostProcessorCount();          // the processors online
std::uint64_t hostMemoryBytes();   // the physical memory

}  // namespace hostservice
