#pragma once
// What a container is told of one of its image file systems: its free space is what it can
// really get (the file system's own free space plus what the host can still give it), and the
// balloon, which holds what the host has not allocated, is not counted as used.

#include <cstdint>
#include <optional>

namespace hostservice::runtime::detail {

// Block counts as statfs gives them.
struct BlockCounts {
  std::uint64_t blocks = 0;     // f_blocks
  std::uint64_t free = 0;       // f_bfree
  std::uint64_t available = 0;  // f_bavail: free less the blocks kept for root
};

struct ImageSpace {
  BlockCounts kernel;             // the image's file system, as the kernel counts it
  std::uint64_t blockSize = 0;    // f_bsize
  std::uint64_t spanBytes = 0;    // the image file's size: the most its file system spans
  std::uint64_t heldBytes = 0;    // what the host holds of the image file
  std::uint64_t hostAvailable = 0;  // free on the host file system that holds it
  std::uint64_t floor = 0;          // kept free on the host whatever the images need
  std::uint64_t limitBytes = 0;     // past its span, what it grows to by resize (0: no more)
};

// Bytes the image can still take from the host: what its balloon holds and what it grows by
// past its span, within what the host has beyond its floor.
std::uint64_t growableBytes(const ImageSpace& image);

// The counts a container sees: used is what its files take, available is the file system's
// own plus growableBytes, the size is their sum with the root reserve.
BlockCounts containerCounts(const ImageSpace& image);

// Free space left beyond a preallocation, so that the writers after it go on while the image's
// next growth step comes.
inline constexpr std::uint64_t kAllocationMarginBytes = 64ull << 20;

// Before a call that allocates `length` bytes on the image: the bytes the image grows by first
// (0: it has room enough), or nothing when it cannot get them (ENOSPC, nothing grown).
std::optional<std::uint64_t> growthForAllocation(std::uint64_t length, const ImageSpace& space);

}  // namespace hostservice::runtime::detail
