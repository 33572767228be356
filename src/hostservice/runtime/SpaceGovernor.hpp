#pragma once
// Keeps the loop-mounted ext4 images of running containers (root file systems and volumes)
// from losing writes they have accepted when the host's disk fills.
//
// The images are sparse: a block the container writes for the first time takes a block of the
// host's file system when the loop device writes it back. Were the host full by then, that
// write would fail below the container's file system, which aborts its journal, loses the data
// and turns read-only. So:
// - while the host has far more free space than the machine can hold unwritten, the loop
//   devices keep their own dirty limits; below that level each holds little unwritten data (a
//   strict per-device dirty limit), all at once and flushed, and that little is what is "at risk";
// - while the host's free space comfortably covers a floor and what is at risk, every image
//   keeps ext4's own reserve and takes what it writes, first come first served; only near full
//   is each image's free space capped (through ext4's reserved clusters, which no writer, root
//   included, may use) at an equal share of what the host has left, so that a write past it
//   fails at once with ENOSPC inside the container, its file system sound;
// - an image's journal is allocated on the host when it is mounted, where there is room;
// - while the host is short of room, blocks a container frees go back to the host (FITRIM
//   through the loop device, at each check);
// - a reserve file holds space on the host for the images alone and is given up in steps, at
//   once, when the host has too little left to back what is at risk; the images are flushed
//   right after so that they, not another writer, take it;
// - between full checks the host's free space is polled, the faster the nearer it is to full.
// A file system that records errors is named in the container's failure text; an image with
// recorded errors is checked (e2fsck) before it is mounted again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hostservice::runtime::detail {

// What one image's file system can still take from the host's.
struct ImageSpace {
  std::uint64_t freeBytes = 0;            // free in the image, writes not yet allocated left out
  // Host space it takes without allocating in the image: writes waiting for allocation there,
  // and the next stretch of the journal not yet written once.
  std::uint64_t pendingBytes = 0;
  std::uint64_t unbackedBytes = 0;        // of the image file: size less what the host allocated
  std::uint64_t defaultReserveBytes = 0;  // what the file system holds back on its own
};

// What the host has for the images' new data: `hostAvailable` less `floor` less what is at risk.
std::uint64_t budgetFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable, std::uint64_t floor);

// The reserve each image's file system must hold: their defaults while the budget is at least
// kComfortBytes, else each keeps free only an equal share of the budget (an image that cannot
// take its share from the host is left alone and the rest is shared among the others).
std::vector<std::uint64_t> reservesFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable,
                                       std::uint64_t floor);

// Space the host keeps beyond the images' budget: what metadata and journal writes of the
// images can take between two checks.
inline constexpr std::uint64_t kHostFloorBytes = 64ull << 20;
// A budget this large leaves the images unlimited: more than they can write between two polls.
inline constexpr std::uint64_t kComfortBytes = 128ull << 20;
// The size of the reserve file, and the steps in which it is given up.
inline constexpr std::uint64_t kReserveFileBytes = 128ull << 20;
inline constexpr std::uint64_t kReserveStepBytes = 16ull << 20;
// Unwritten data each image's loop device may hold while its host is short of room.
inline constexpr std::uint64_t kDirtyLimitBytes = 64ull << 20;
// The fastest the host is assumed to fill: polls come often enough not to miss a level.
inline constexpr std::uint64_t kFastestFillBytesPerSecond = 8ull << 30;

// The machine's dirty limit: vm.dirty_bytes when set, else vm.dirty_ratio percent of the
// memory that may hold dirty data.
std::uint64_t globalDirtyLimit(std::uint64_t dirtyBytes, std::uint64_t dirtyRatio, std::uint64_t dirtyableBytes);

// Host free space below which the images' loop devices hold to kDirtyLimitBytes strictly. Above
// it the images may hold up to the machine's dirty limit unwritten, and a writer at memory speed
// may take as much again before the kernel throttles it to the disk's pace: twice that limit,
// beyond the floor, the reserve file and a budget that leaves the images unlimited.
std::uint64_t strictBelowFor(std::uint64_t globalDirtyLimit, std::uint64_t floor);

// Whether the images of a host with `hostAvailable` free hold to the strict limit: below
// `strictBelow`; once they do, until the host has kLimitLiftBytes more than that again.
bool dirtyLimitedAt(std::uint64_t hostAvailable, std::uint64_t strictBelow, bool limitedNow);
inline constexpr std::uint64_t kLimitLiftBytes = 256ull << 20;

// One running container's loop-mounted file systems: an O_PATH descriptor of each mount's
// root and where it is in the container ("/" for the root).
struct MountedImage {
  int fd = -1;
  std::string destination;
};

class SpaceGovernor {
 public:
  // One container's images as the caller found them.
  struct Container {
    std::vector<MountedImage> images;
    std::string failure;  // set when one of its file systems has recorded errors
  };

  // With a `reserveFile`, keeps it on its file system while there is room.
  explicit SpaceGovernor(std::string reserveFile = {}, std::uint64_t floor = kHostFloorBytes);

  // Sets the reserves of every image's file system and checks their error counts.
  void check(std::vector<Container>& containers);

  // A look at the hosts' free space: true when it moved near full since the last check, so
  // that a check is due at once. `wait` is set to the time until the next look.
  bool poll(std::chrono::milliseconds interval, std::chrono::milliseconds& wait);

 private:
  struct Host {
    std::string path;                 // a file on it
    std::uint64_t tightBelow = 0;     // free space below which the images are capped
    std::uint64_t lastAvailable = 0;  // at the last check
    std::uint64_t strictBelow = 0;    // free space below which its images are strictly limited
    bool limited = false;             // whether they are
  };
  std::string reserveFile_;
  std::uint64_t floor_;
  std::vector<Host> hosts_;
};

// Allocates on the host what it has not yet of the journal of the image file `image` (mounted
// nowhere), when the host has room to spare, so that journal writes never need host space.
void backJournal(int image);

// At mount: the loop device `device` of the image file open as `image` keeps its dirty limits
// (remembered here), or holds to kDirtyLimitBytes strictly while its host is short of room.
void governDirtyData(dev_t device, int image);

// Loop devices that no longer hold the image they were governed for get their own dirty limits
// back, so that a later user of the device inherits nothing.
void releaseDirtyData();

// Before `device` (an image's loop device, mounted nowhere) is mounted: when its file system
// has recorded errors, checks and repairs it with e2fsck. Throws when it cannot be repaired.
void repairIfDamaged(const std::string& device, const std::string& image);

}  // namespace hostservice::runtime::detail
