#include "Balloon.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "GrowthPolicy.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

std::shared_ptr<std::mutex> balloonLockFor(const struct stat& image) {
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<std::mutex>> locks;
  std::lock_guard guard(mutex);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& weak = locks[{image.st_dev, image.st_ino}];
  auto lock = weak.lock();
  if (!lock) weak = lock = std::make_shared<std::mutex>();
  return lock;
}

namespace {

// The balloon of the file system mounted at `rootFd`, open for writing.
Fd openBalloon(int rootFd, ext4::BalloonRef ref) {
  struct {
    file_handle handle;
    std::uint32_t words[2];
  } id{};
  id.handle.handle_bytes = sizeof id.words;
  id.handle.handle_type = 1;  // FILEID_INO32_GEN
  id.words[0] = ref.inode;
  id.words[1] = ref.generation;
  Fd balloon(::open_by_handle_at(rootFd, &id.handle, O_RDWR | O_CLOEXEC));
  if (!balloon) spdlog::warn("cannot open the balloon of a container image: {}", std::strerror(errno));
  return balloon;
}

}  // namespace

std::uint64_t deflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes) {
  Fd balloon = openBalloon(rootFd, ref);
  if (!balloon) return 0;
  std::uint64_t added = 0;
  bool stop = false;
  while (added < bytes && !stop) {
    // Each pass punches the map it reads: it is read again from its start.
    bool any = false;
    if (!ext4::forEachExtent(balloon.get(), 0, FIEMAP_MAX_OFFSET, [&](const ext4::FileExtent& extent) {
          any = true;
          const auto length = std::min<std::uint64_t>({extent.length, bytes - added, kChunkBytes});
          if (::fallocate(imageFd, 0, static_cast<off_t>(extent.physical), static_cast<off_t>(length)) != 0) {
            spdlog::info("a container image cannot grow: {}", std::strerror(errno));
            stop = true;
            return false;
          }
          if (::fallocate(balloon.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(extent.logical), static_cast<off_t>(length)) != 0) {
            // Allocated on the host and still the balloon's: room lost, nothing else.
            spdlog::warn("cannot take blocks from the balloon of a container image: {}", std::strerror(errno));
            stop = true;
            return false;
          }
          added += length;
          return added < bytes;
        }) ||
        !any)
      break;
  }
  return added;
}

// Takes up to `bytes` of the free blocks of the file system mounted at `rootFd` into its
// balloon, into the balloon's holes first: allocated there as unwritten extents, committed, and
// only then punched out of the image file `imageFd` on the host, exactly the runs the balloon
// now holds in what it took. Gives the bytes punched.
std::uint64_t inflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes) {
  Fd balloon = openBalloon(rootFd, ref);
  if (!balloon) return 0;
  struct stat st{};
  if (::fstat(balloon.get(), &st) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size) / ext4::kBlockSize * ext4::kBlockSize;
  // The holes of the balloon below its size, from its start.
  std::vector<ext4::ByteRange> holes;
  std::uint64_t found = 0, at = 0;
  auto take = [&](std::uint64_t from, std::uint64_t until) {
    const auto length = std::min(until - from, bytes - found);
    if (length == 0) return;
    holes.push_back({from, length});
    found += length;
  };
  if (!ext4::forEachExtent(balloon.get(), 0, size, [&](const ext4::FileExtent& e) {
        if (e.logical > at) take(at, std::min<std::uint64_t>(e.logical, size));
        at = std::max<std::uint64_t>(at, e.logical + e.length);
        return found < bytes && at < size;
      }))
    return 0;
  if (found < bytes && at < size) take(at, size);
  if (found < bytes) {
    // Beyond them: the balloon's size grows (its blocks still come only from what is free).
    const auto more = (bytes - found) / ext4::kBlockSize * ext4::kBlockSize;
    const auto end = std::max(size, at);
    if (more > 0 && ::ftruncate(balloon.get(), static_cast<off_t>(end + more)) == 0) {
      holes.push_back({end, more});
      found += more;
    }
  }
  std::size_t filled = 0;
  for (; filled < holes.size(); ++filled) {
    const auto& hole = holes[filled];
    if (::fallocate(balloon.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole.offset), static_cast<off_t>(hole.length)) != 0) {
      // What it took of this hole (a file system short of blocks stops part way) is given back.
      ++filled;
      break;
    }
  }
  // The balloon's new extents are on the image's disk before the host lets their blocks go: a
  // crash now leaves them the balloon's, never free blocks without host blocks under them.
  if (filled == 0 || ::fsync(balloon.get()) != 0) return 0;
  std::uint64_t punched = 0;
  bool failed = false;
  for (std::size_t i = 0; i < filled && !failed; ++i) {
    const auto from = holes[i].offset, until = holes[i].offset + holes[i].length;
    ext4::forEachExtent(balloon.get(), from, until - from, [&](const ext4::FileExtent& e) {
      constexpr auto kNotPlain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
      // Only what the balloon holds unwritten: no one can write there.
      if (!(e.flags & FIEMAP_EXTENT_UNWRITTEN) || (e.flags & kNotPlain)) return true;
      const auto start = std::max<std::uint64_t>(from, e.logical);
      const auto stop = std::min<std::uint64_t>(until, e.logical + e.length);
      if (start >= stop) return true;
      if (::fallocate(imageFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(e.physical + (start - e.logical)), static_cast<off_t>(stop - start)) != 0) {
        // Still allocated on the host and the balloon's: nothing given back, nothing lost.
        spdlog::warn("cannot give a container image's free space back to the host: {}", std::strerror(errno));
        failed = true;
        return false;
      }
      punched += stop - start;
      return true;
    });
  }
  return punched;
}

}  // namespace hostservice::runtime::detail
