// The growth checks of running containers' images: how fast each is written, and when it grows
// or gives space back (GrowthPolicy.hpp), each step on a thread of its own.

#include "ImageGrowth.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Balloon.hpp"
#include "LoopDevices.hpp"
#include "hostservice/ext4/Ext4.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

namespace {

// What preallocations are about to take of each image file's free space, not yet seen by a
// look: keyed by the image file.
struct Preallocated {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point at;
};
std::mutex preallocationMutex;
std::map<std::pair<dev_t, ino_t>, Preallocated> preallocations;

// A noted preallocation that no look has seen taken by then did not take it (the call failed in
// the kernel): it no longer hides a writer.
constexpr std::chrono::seconds kPreallocationSeenWithin{2};

// Of `taken` bytes the image file `image` has used since the last look, what noted
// preallocations took; taken off what is noted.
std::uint64_t takePreallocated(const struct stat& image, std::uint64_t taken) {
  std::lock_guard guard(preallocationMutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(preallocations, [&](const auto& entry) { return now - entry.second.at > kPreallocationSeenWithin; });
  auto found = preallocations.find({image.st_dev, image.st_ino});
  if (found == preallocations.end()) return 0;
  const auto share = std::min(taken, found->second.bytes);
  found->second.bytes -= share;
  if (found->second.bytes == 0) preallocations.erase(found);
  return share;
}

}  // namespace

void notePreallocation(const struct stat& image, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard guard(preallocationMutex);
  auto& noted = preallocations[{image.st_dev, image.st_ino}];
  noted.bytes += bytes;
  noted.at = std::chrono::steady_clock::now();
}

std::optional<ImageGrowth::Backing> ImageGrowth::backingFor(const MountKey& key) {
  if (auto known = backings_.find(key); known != backings_.end()) return known->second;
  const dev_t device = key.first;
  auto loop = loopName(device);
  auto path = loop ? backingFileOf(*loop) : std::nullopt;
  if (!path) return std::nullopt;
  Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) return std::nullopt;
  Backing backing{*path, ext4::balloonOf(file.get()).has_value()};
  backing.limitBytes = growthLimitFor(file.get(), st, backing.balloon);
  backings_.emplace(key, backing);
  return backing;
}

void ImageGrowth::start(Step step, const MountKey& key, int rootFd, ImageState state) {
  auto& busy = growing_[key];
  if (!busy) busy = std::make_shared<std::atomic<bool>>(false);
  if (busy->exchange(true)) return;  // a step under way
  // Each image on a thread of its own: a step can wait on its file system's journal (one being
  // written back at its unmount, say), and no other image's growth waits for that.
  int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    busy->store(false);
    return;
  }
  try {
    std::thread([step, fd, state, floor = floor_, busy] {
      try {
        if (step == Step::grow) growMounted(fd, state, floor);
        else giveBackMounted(fd, state);
      } catch (const std::exception& e) {
        spdlog::warn("a container image could not {}: {}", step == Step::grow ? "grow" : "give space back", e.what());
      }
      ::close(fd);
      busy->store(false);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    busy->store(false);
  }
}

std::chrono::milliseconds ImageGrowth::check(std::vector<Container>& containers, bool errors,
                                             std::chrono::milliseconds longest) {
  auto wait = longest;
  const auto now = std::chrono::steady_clock::now();
  std::set<dev_t> done;  // a volume may be in several containers
  std::map<MountKey, Seen> seen;
  // A mount seen in the last look is still the same image (its backing is looked up anew once
  // it was away).
  std::erase_if(backings_, [&](const auto& entry) { return !seen_.contains(entry.first); });
  for (auto& container : containers) {
    std::vector<std::string> failed;
    for (const auto& mounted : container.images) {
      int fd = ::openat(mounted.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st{};
      struct statfs sf{};
      if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &sf) == 0) {
        if (errors) {
          auto loop = loopName(st.st_dev);
          if (loop && countedErrors(*loop)) failed.push_back(mounted.destination);
        }
        // Nothing is written through a read-only mount, and its balloon cannot be opened for
        // writing through it: the image grows where it is mounted writable, if anywhere.
        if (!(sf.f_flags & ST_RDONLY) && done.insert(st.st_dev).second) {
          // A loop device's number comes back for another image: a mount is told apart by its
          // identifier too.
          struct statx sx{};
          const std::uint64_t mountId =
              ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
          const MountKey key{st.st_dev, mountId};
          // An image with a balloon is as large as what the host holds of it, and what it uses
          // is the rest: the balloon's changes (growth, give-back) are not writes. Both are read
          // between two steps of its balloon; during one, the last look's figures stand.
          const auto backing = backingFor(key);
          const bool balloon = backing && backing->balloon;
          std::uint64_t held = 0;
          bool between = true;
          struct stat image{};
          const bool imageKnown = balloon && ::stat(backing->path.c_str(), &image) == 0;
          if (imageKnown) {
            auto lock = balloonLockFor(image);
            std::unique_lock guard(*lock, std::try_to_lock);
            // What the host holds is read under the lock too: a step that ends between the two
            // reads would leave a growth counted as writes at the next look.
            between = guard.owns_lock() && ::stat(backing->path.c_str(), &image) == 0 && ::fstatfs(fd, &sf) == 0;
            held = static_cast<std::uint64_t>(image.st_blocks) * 512;
          }
          const auto bsize = static_cast<std::uint64_t>(sf.f_bsize);
          const auto size = static_cast<std::uint64_t>(sf.f_blocks) * bsize;
          const auto free = static_cast<std::uint64_t>(sf.f_bavail) * bsize;
          const auto whole = held > 0 ? held : size;
          const auto used = whole > free ? whole - free : 0;
          const auto last = seen_.find(key);
          const Seen* before = last != seen_.end() ? &last->second : nullptr;
          // How fast its free space shrinks (writeRateFor): a preallocation's share of what it
          // took since the last look is no writer's.
          Seen now_{used, now, 0};
          if (before && !between) {
            now_.usedBytes = before->usedBytes;
            now_.at = before->at;
            now_.bytesPerSecond = before->bytesPerSecond;
          } else if (before) {
            const auto taken = used > before->usedBytes ? used - before->usedBytes : 0;
            const auto preallocated = imageKnown ? takePreallocated(image, taken) : 0;
            now_.bytesPerSecond =
                writeRateFor(taken, preallocated, std::chrono::duration_cast<std::chrono::microseconds>(now - before->at),
                             before->bytesPerSecond);
          }
          ImageState state{whole, free, now_.bytesPerSecond,
                           backing ? backing->limitBytes : kLargestImageBytes};
          const bool growable = balloon || onlineGrowth();
          if (growable) {
            struct statvfs host{};
            const auto hostAvailable = backing && ::statvfs(backing->path.c_str(), &host) == 0
                                           ? static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize
                                           : std::numeric_limits<std::uint64_t>::max();
            const auto lowWater = lowWaterFor(state.sizeBytes, state.bytesPerSecond);
            const bool grows = growthFor(state, hostAvailable, floor_) > 0;
            if (grows) start(Step::grow, key, fd, state);
            auto delay = pollDelayFor(state.freeBytes, lowWater, longest);
            // One that wants to grow and cannot (at its limit, or the host at its floor) is looked
            // at less and less often, down to once in `longest`: each look reads its free space
            // and the host's anew, and it grows at the first look that finds room.
            if (state.freeBytes < lowWater && !grows) {
              now_.backOff = backOffAfter(before ? before->backOff : std::chrono::milliseconds(0), longest);
              delay = std::max(delay, now_.backOff);
            }
            // Beyond what it keeps for long enough, and not written much meanwhile (a writer
            // still at work takes that room again): the excess goes back to the host.
            if (balloon && !grows && giveBackFor(state) > 0) {
              const bool since = before && before->roomySince && now_.usedBytes < before->roomyUsed + kGiveBackQuietBytes;
              now_.roomySince = since ? *before->roomySince : now;
              now_.roomyUsed = since ? std::min(before->roomyUsed, now_.usedBytes) : now_.usedBytes;
              const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(now - *now_.roomySince);
              if (settled >= kGiveBackAfter) start(Step::giveBack, key, fd, state);
              else delay = std::min(delay, kGiveBackAfter - settled);
            }
            wait = std::min(wait, delay);
            // A new one (a container just started) is looked at again at once: its rate is not
            // known yet, and a writer at memory speed fills its room in a few tens of ms.
            if (!before) wait = std::min(wait, kFirstLookAgain);
          }
          seen.emplace(key, now_);
        }
      }
      ::close(fd);
    }
    if (errors) container.failure = failureText(failed);
  }
  seen_ = std::move(seen);
  std::erase_if(growing_, [&](const auto& entry) { return !seen_.contains(entry.first) && !entry.second->load(); });
  return wait;
}

}  // namespace hostservice::runtime::detail
