#pragma once
// Grows the loop-mounted ext4 images of running containers (root file systems and volumes) on
// demand, and watches them for file system errors.
//
// Every block an image's file system can write is allocated on the host, so nothing written
// back can meet a full host. An image starts with its content and a little room; while it is
// mounted, each poll looks at its free space, and when that runs low (against how fast it is
// being written), the host allocates the next step first (which can fail cleanly), then the file
// system gets it. When the host has
// no more to give beyond its floor, the container's writes fail with ENOSPC inside its own file
// system, which stays sound.
//
// Space given back: once an image has had much more free than it needs for a while (a container
// removed what it wrote, a burst is over), its balloon takes the excess back and the host
// punches those runs out of the image file (giveBackFor, giveBackMounted).
//
// An image grows while it is mounted by taking blocks from its balloon (ext4::BalloonRef): the
// host allocates them, then the balloon gives them up to the file system. An image made by an
// older version has no balloon; the kernel grows its mounted file system only for a caller with
// CAP_SYS_RESOURCE, and without that it grows only while it is mounted nowhere: before each
// mount it is given a share of what the host has free as its room (startRoomFor).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Whether this process may grow a mounted file system (CAP_SYS_RESOURCE), as far as it knows.
bool onlineGrowth();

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

// The failure text of a container whose file systems at `destinations` recorded errors; empty
// when there are none.
std::string failureText(const std::vector<std::string>& destinations);

// One running container's loop-mounted file systems: an O_PATH descriptor of each mount's
// root and where it is in the container ("/" for the root).
struct MountedImage {
  int fd = -1;
  std::string destination;
};

class ImageGrowth {
 public:
  struct Container {
    std::vector<MountedImage> images;
    std::string failure;  // names every one of its file systems that recorded errors
  };

  explicit ImageGrowth(std::uint64_t floor = kHostFloorBytes) : floor_(floor) {}

  // Grows what runs low; with `errors`, also reads each file system's error count. Gives the
  // time until the next look.
  std::chrono::milliseconds check(std::vector<Container>& containers, bool errors,
                                  std::chrono::milliseconds longest);

 private:
  struct Seen {
    std::uint64_t usedBytes = 0;
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytesPerSecond = 0;
    // Since when it has had more free than it gives back beyond (none: not now), and the least
    // it used since.
    std::optional<std::chrono::steady_clock::time_point> roomySince;
    std::uint64_t roomyUsed = 0;
    // While it wants to grow and cannot: the last wait (0: it is not stuck).
    std::chrono::milliseconds backOff{0};
  };
  // The image file behind a file system's device, whether it has a balloon, and the most it may
  // grow to.
  struct Backing {
    std::string path;
    bool balloon = false;
    std::uint64_t limitBytes = kLargestImageBytes;
  };
  // A mounted file system: its device and the mount's identifier.
  using MountKey = std::pair<dev_t, std::uint64_t>;
  std::optional<Backing> backingFor(const MountKey& key);

  std::uint64_t floor_;
  // Grows the image mounted at `rootFd`, or gives its excess back, on a thread of its own,
  // unless a step is under way.
  enum class Step { grow, giveBack };
  void start(Step step, const MountKey& key, int rootFd, ImageState state);

  std::map<MountKey, Seen> seen_;
  std::map<MountKey, Backing> backings_;
  std::map<MountKey, std::shared_ptr<std::atomic<bool>>> growing_;  // a step under way
};

// Grows the mounted image whose root `rootFd` is open (not O_PATH) when its free space is low.
// `state` gives its rate and limit; the rest is read here. Gives the bytes added.
std::uint64_t growMounted(int rootFd, ImageState state, std::uint64_t floor);

// Grows the mounted image whose root `rootFd` is open (not O_PATH) at once until it has room for
// `bytes` more (and its low water), within what the host has beyond `floor`: for a large copy
// into an image no growth checks watch. False when it cannot hold them.
bool makeRoom(int rootFd, std::uint64_t bytes, std::uint64_t floor = kHostFloorBytes);

// Gives the balloon image that the file `fd` is on `bytes` more (allocated on the host first),
// whatever its free space. Gives the bytes added.
std::uint64_t growMountedBy(int fd, std::uint64_t bytes);

// Gives back to the host what the mounted image whose root `rootFd` is open has free beyond
// what it keeps (giveBackFor; `state` gives its rate): its balloon takes free blocks, the file
// system commits that, then the host punches exactly those runs. Only images with a balloon.
// Gives the bytes given back.
std::uint64_t giveBackMounted(int rootFd, ImageState state);

// Before an image file is attached, with no one using it: an image that still has holes (made
// by an older version, or copied sparse) is shrunk to its content and its room when it is much
// larger, then allocated whole; one that cannot grow while mounted gets its room (startRoomFor)
// when it is mounted `writable`. Throws (the image left as it was) when the host cannot back it.
void backImage(const std::string& image, bool writable);

// Before `device` (an image's loop device, mounted nowhere) is mounted: when its file system
// has recorded errors, or errors were seen in it while mounted (markDamaged), checks and
// repairs it with e2fsck, and takes the mark off. Throws when it cannot be repaired.
void repairIfDamaged(const std::string& device, const std::string& image);

// Marks the image files of `container` whose mounted file systems have counted errors
// (ext4::markErrors), so that their next mounts check them.
void markDamaged(const ImageGrowth::Container& container);

}  // namespace hostservice::runtime::detail
