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
// host allocates them, then the balloon gives them up to the file system. One that spans less
// than it may grow to (a root made where mounts may be resized) grows past its span once its
// balloon is empty: the host allocates the new tail of its file first, then the kernel adds the
// groups, so every block the file system can write is allocated before it has it. An image made by an
// older version has no balloon; the kernel grows its mounted file system only for a caller with
// CAP_SYS_RESOURCE, and without that it grows only while it is mounted nowhere: before each
// mount it is given a share of what the host has free as its room (startRoomFor).

#include <sys/stat.h>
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

#include "GrowthPolicy.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

// Whether this process may grow a mounted file system (CAP_SYS_RESOURCE), as far as it knows.
bool onlineGrowth();

// The most the image file `fd` (`st`) may grow to. One with a balloon spans that already, unless
// it grows past its span by resize: a limit named beyond its size, where this process may
// resize a mounted file system. One without has its limit named.
std::uint64_t growthLimitFor(int fd, const struct stat& st, bool balloon);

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

// A preallocation of `bytes` that the file system of the image file `image` is about to take
// from its free space: the growth checks read that use as no writer's rate (writeRateFor).
void notePreallocation(const struct stat& image, std::uint64_t bytes);

// Grows the mounted image whose root `rootFd` is open (not O_PATH) when its free space is low.
// `state` gives its rate and limit; the rest is read here. Gives the bytes added.
std::uint64_t growMounted(int rootFd, ImageState state, std::uint64_t floor);

// Room for `bytes` more in the mounted image whose root `rootFd` is open (not O_PATH), for a
// large copy into an image no growth checks watch: what fits in its free space is taken as it
// is; else it grows at once until it has room for them and its low water, within what the host
// has beyond `floor`. False when it cannot hold them.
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
