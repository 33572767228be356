/*
 * Tells how many processors are online and how much physical memory the host has, asking sysconf
 * once per process, at first use, and falling back to one processor or 1 GiB.
 */
#include <hostservice/HostSize.hpp>

#include <unistd.h>

namespace hostservice {

int hostProcessorCount() {
  static const int count = [] {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return count;
}

std::uint64_t hostMemoryBytes() {
  static const std::uint64_t bytes = [] {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                     : std::uint64_t{1} << 30;
  }();
  return bytes;
}

}  // namespace hostservice
