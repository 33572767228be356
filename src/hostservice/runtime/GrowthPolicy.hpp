#pragma once
// When and by how much a container image grows, gives space back, and is looked at again: pure
// functions of what the growth checks read (ImageGrowth.hpp applies them).

#include <chrono>
#include <cstdint>

#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

inline constexpr std::uint64_t kMiB = 1ull << 20;
// Free space the host always keeps for the server's and the daemon's own files.
inline constexpr std::uint64_t kHostFloorBytes = ext4::kHostFloorBytes;
// Room before a mount when images cannot grow while mounted: this share of what the host has
// beyond its floor, but up to kSmallStartRoomBytes of two thirds of it on a host file system
// smaller than kSmallHostBytes, within [ext4::kImageRoomBytes, kLargestStartRoomBytes].
inline constexpr std::uint64_t kStartRoomShare = 16;
inline constexpr std::uint64_t kSmallStartRoomBytes = 1ull << 30;
inline constexpr std::uint64_t kSmallHostBytes = 16ull << 30;
inline constexpr std::uint64_t kLargestStartRoomBytes = 4ull << 30;
// Free space below which an image grows, at the least, and the smallest step it grows by.
inline constexpr std::uint64_t kLowWaterBytes = 64 * kMiB;
// How far ahead growth looks at the rate an image is being written.
inline constexpr std::chrono::milliseconds kGrowthHorizon{500};
// The fastest an image is assumed to be written: polls come often enough not to miss its
// low water.
inline constexpr std::uint64_t kFastestWriteBytesPerSecond = 4ull << 30;
// How soon an image seen for the first time is looked at again.
inline constexpr std::chrono::milliseconds kFirstLookAgain{1};
// Allocated and added to the file system at most this much at a time, so that room arrives
// early while a large step is still being allocated.
inline constexpr std::uint64_t kChunkBytes = 256 * kMiB;
// The largest an image grows: 4 KiB blocks without the 64bit feature, less one step.
inline constexpr std::uint64_t kLargestImageBytes = (0xFFFFFFFFull - 0x10000ull) * 4096;

// The room an image gets before it is mounted, on a host with `hostAvailable` free: a little
// when it grows while mounted, else a share of what the host has.
std::uint64_t startRoomFor(std::uint64_t hostAvailable, std::uint64_t hostSize, bool online);

// Free space below which an image of `sizeBytes` being written at `bytesPerSecond` grows.
std::uint64_t lowWaterFor(std::uint64_t sizeBytes, std::uint64_t bytesPerSecond);

struct ImageState {
  std::uint64_t sizeBytes = 0;       // of the image file
  std::uint64_t freeBytes = 0;       // free in its file system, unallocated writes left out
  std::uint64_t bytesPerSecond = 0;  // how fast its free space shrinks
  std::uint64_t limitBytes = kLargestImageBytes;  // the most it may grow to
};

// How fast an image is written, in bytes per second: what it used more in `elapsed` since the
// last look (`taken`), less what preallocations took of that (`preallocated`: made once, not at
// a rate), or half the rate of the last look (`lastRate`: a writer between two short looks may
// seem to pause), whichever is more.
std::uint64_t writeRateFor(std::uint64_t taken, std::uint64_t preallocated, std::chrono::microseconds elapsed,
                           std::uint64_t lastRate);

// Bytes the image grows by now (0: none): twice its low water less what it has free, or its
// low water, whichever is more, within what the host has beyond `floor` and within its limit;
// whole MiB.
std::uint64_t growthFor(const ImageState& image, std::uint64_t hostAvailable, std::uint64_t floor);

// Free space an image keeps when it gives space back, with `usedBytes` held on the host and not
// free: what growth would leave it with, so that a writer starting again has its room and the
// image does not grow again at once.
std::uint64_t keptRoomFor(std::uint64_t usedBytes, std::uint64_t bytesPerSecond);

// Give-back only beyond this much over what an image keeps (and over what it keeps twice): an
// image does not give back and grow in turn.
inline constexpr std::uint64_t kGiveBackSlackBytes = 256 * kMiB;
// How long an image's free space stays beyond that before it gives back, while it is written
// less than kGiveBackQuietBytes.
inline constexpr std::chrono::milliseconds kGiveBackAfter{5000};
inline constexpr std::uint64_t kGiveBackQuietBytes = 64 * kMiB;

// Bytes the image gives back to the host now (0: none): all it has free beyond what it keeps,
// once that is more than the slack (and more than it keeps); whole MiB.
std::uint64_t giveBackFor(const ImageState& image);

// How long until the next look at an image that wants to grow and cannot (at its limit, or the
// host at its floor), after `previous` (0: the first such look): twice that, from kFirstBackOff
// to `longest`.
inline constexpr std::chrono::milliseconds kFirstBackOff{2};
std::chrono::milliseconds backOffAfter(std::chrono::milliseconds previous, std::chrono::milliseconds longest);

// Until the next look at an image with `freeBytes` free: the time the fastest writer takes to
// bring it to half its low water, within [1 ms, `longest`].
std::chrono::milliseconds pollDelayFor(std::uint64_t freeBytes, std::uint64_t lowWater, std::chrono::milliseconds longest);

}  // namespace hostservice::runtime::detail
