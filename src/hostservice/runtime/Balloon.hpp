#pragma once
// The balloon of a mounted image: the runs it gives up to the file system when the image grows,
// and the free blocks it takes back when the image gives space back to the host.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

// One change of an image's balloon at a time: growth and give-back each read the balloon's map
// and then change it, and a run given back while a growth step hands it out would leave the file
// system a free block with no host block under it. Keyed by the image file.
std::shared_ptr<std::mutex> balloonLockFor(const struct stat& image);

// Gives up to `bytes` of the balloon's blocks to the file system mounted at `rootFd`: each run
// is allocated on the host first (in the image file `imageFd`), then punched out of the balloon.
// Gives what was added.
std::uint64_t deflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes);

// Takes up to `bytes` of the free blocks of the file system mounted at `rootFd` into its
// balloon, into the balloon's holes first: allocated there as unwritten extents, committed, and
// only then punched out of the image file `imageFd` on the host, exactly the runs the balloon
// now holds in what it took. Gives the bytes punched.
std::uint64_t inflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes);

}  // namespace hostservice::runtime::detail
