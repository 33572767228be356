#pragma once
// Keeps the loop-mounted ext4 images of running containers (root file systems and volumes)
// from promising more space than the host can give.
//
// The images are sparse: a block the container writes for the first time takes a block of the
// host's file system when the loop device writes it back. Were the host full by then, that
// write would fail below the container's file system, which aborts its journal, loses the data
// and turns read-only. So the free space each image's file system offers is capped, through
// ext4's reserved clusters (which no writer, root included, may use), at a share of what the
// host still has, and a write past it fails at once with ENOSPC inside the container, leaving
// its file system sound. While the host has room for every image's free space the reserves
// stay at ext4's own default. A file system that reports errors all the same is named in the
// container's failure text.

#include <cstdint>
#include <string>
#include <vector>

namespace hostservice::runtime::detail {

// What one image's file system can still take from the host's.
struct ImageSpace {
  std::uint64_t freeBytes = 0;            // free in the image, writes not yet allocated left out
  // Host space it takes without allocating in the image: writes waiting for allocation there,
  // and the journal's blocks not yet written once.
  std::uint64_t pendingBytes = 0;
  std::uint64_t unbackedBytes = 0;        // of the image file: size less what the host allocated
  std::uint64_t defaultReserveBytes = 0;  // what the file system holds back on its own
};

// The reserve each image's file system must hold so that what all of them can still write
// fits in `hostAvailable` less `floor`: their defaults while it fits, else each keeps free
// only a share of what there is, in proportion to what it could take.
std::vector<std::uint64_t> reservesFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable,
                                       std::uint64_t floor);

// Space the host keeps beyond every image's share: what metadata and journal writes of the
// images can take between two checks.
inline constexpr std::uint64_t kHostFloorBytes = 64ull << 20;
// The size of the reserve file: space held on the host while it has room and given up when
// something else fills it, so that the images' journal and inode writes, which go to blocks
// the images count as used and so are not held back by their reserves, still find room.
inline constexpr std::uint64_t kReserveFileBytes = 128ull << 20;

// One running container's loop-mounted file systems: an O_PATH descriptor of each mount's
// root and where it is in the container ("/" for the root).
struct MountedImage {
  int fd = -1;
  std::string destination;
};

class SpaceGovernor {
 public:
  // One container's images as the caller found them. `errorBaselines` holds, per loop device,
  // the error count at the container's first check of this run; it is filled in here.
  struct Container {
    std::vector<MountedImage> images;
    std::vector<std::pair<std::string, std::uint64_t>> errorBaselines;
    std::string failure;  // set when a file system reported errors since its baseline
  };

  // Sets the reserves of every image's file system and checks their error counts. With a
  // `reserveFile`, keeps it (kReserveFileBytes) on its file system while there is room.
  static void check(std::vector<Container>& containers, const std::string& reserveFile = {},
                    std::uint64_t floor = kHostFloorBytes);
};

}  // namespace hostservice::runtime::detail
