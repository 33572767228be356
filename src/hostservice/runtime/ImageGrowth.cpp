#include "ImageGrowth.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"
#include "hostservice/runtime/Fd.hpp"

#ifndef EXT4_IOC_RESIZE_FS
#define EXT4_IOC_RESIZE_FS _IOW('f', 16, std::uint64_t)
#endif

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

namespace {
std::atomic<int> onlineState{-1};  // -1: not known yet
}

bool onlineGrowth() {
  if (int state = onlineState.load(); state >= 0) return state == 1;
  std::ifstream in("/proc/self/status");
  std::string line;
  bool capable = false;
  while (std::getline(in, line))
    if (line.starts_with("CapEff:")) {
      std::uint64_t mask = 0;
      try {
        mask = std::stoull(line.substr(7), nullptr, 16);
      } catch (...) {
      }
      capable = (mask >> 24) & 1;  // CAP_SYS_RESOURCE
    }
  if (!capable)
    spdlog::info("without CAP_SYS_RESOURCE, container images that older versions made grow only between their mounts");
  onlineState.store(capable ? 1 : 0);
  return capable;
}

std::uint64_t startRoomFor(std::uint64_t hostAvailable, std::uint64_t hostSize, bool online) {
  if (online) return ext4::kImageRoomBytes;
  const auto spare = hostAvailable > kHostFloorBytes ? hostAvailable - kHostFloorBytes : 0;
  auto room = spare / kStartRoomShare;
  if (hostSize < kSmallHostBytes) room = std::max(room, std::min(kSmallStartRoomBytes, spare / 3 * 2));
  return std::clamp(room / kMiB * kMiB, ext4::kImageRoomBytes, kLargestStartRoomBytes);
}

std::uint64_t lowWaterFor(std::uint64_t sizeBytes, std::uint64_t bytesPerSecond) {
  const auto ahead = bytesPerSecond * static_cast<std::uint64_t>(kGrowthHorizon.count()) / 1000;
  return std::min(std::max({kLowWaterBytes, sizeBytes / 16, ahead}), std::uint64_t{4} << 30);
}

std::uint64_t growthFor(const ImageState& image, std::uint64_t hostAvailable, std::uint64_t floor) {
  const auto lowWater = lowWaterFor(image.sizeBytes, image.bytesPerSecond);
  if (image.freeBytes >= lowWater || image.sizeBytes >= image.limitBytes) return 0;
  auto want = std::max(2 * lowWater - image.freeBytes, lowWater);
  want = std::min(want, image.limitBytes - image.sizeBytes);
  const auto spare = hostAvailable > floor ? hostAvailable - floor : 0;
  return std::min(want, spare) / kMiB * kMiB;
}

std::uint64_t keptRoomFor(std::uint64_t usedBytes, std::uint64_t bytesPerSecond) {
  const auto ahead = bytesPerSecond * static_cast<std::uint64_t>(kGrowthHorizon.count()) / 1000;
  // Twice the low water of what it then holds (lowWaterFor): used/16 of used + kept, twice,
  // is no more than a seventh of what is used.
  const auto kept = std::min(std::max({2 * kLowWaterBytes, 2 * ahead, (usedBytes + 6) / 7}), std::uint64_t{8} << 30);
  return (kept + kMiB - 1) / kMiB * kMiB;
}

std::uint64_t giveBackFor(const ImageState& image) {
  const auto used = image.sizeBytes > image.freeBytes ? image.sizeBytes - image.freeBytes : 0;
  const auto kept = keptRoomFor(used, image.bytesPerSecond);
  if (image.freeBytes <= kept + std::max(kept, kGiveBackSlackBytes)) return 0;
  return (image.freeBytes - kept) / kMiB * kMiB;
}

std::chrono::milliseconds backOffAfter(std::chrono::milliseconds previous, std::chrono::milliseconds longest) {
  const auto next = previous.count() > 0 ? 2 * previous : kFirstBackOff;
  return std::clamp(next, std::chrono::milliseconds(1), std::max(longest, std::chrono::milliseconds(1)));
}

std::chrono::milliseconds pollDelayFor(std::uint64_t freeBytes, std::uint64_t lowWater, std::chrono::milliseconds longest) {
  const auto margin = freeBytes > lowWater / 2 ? freeBytes - lowWater / 2 : 0;
  const auto delay = std::chrono::milliseconds(margin / (kFastestWriteBytesPerSecond / 1000));
  return std::clamp(delay, std::chrono::milliseconds(1), std::max(longest, std::chrono::milliseconds(1)));
}

std::string failureText(const std::vector<std::string>& destinations) {
  if (destinations.empty()) return {};
  std::string names;
  for (const auto& destination : destinations) names += (names.empty() ? "" : ", ") + destination;
  if (destinations.size() == 1)
    return "the file system at " + names +
           " reported errors: writes to it may have been lost and it may have turned read-only";
  return "the file systems at " + names +
         " reported errors: writes to them may have been lost and they may have turned read-only";
}

namespace {

std::optional<std::string> readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The loop device ("loopN") under a mounted file system's device number.
std::optional<std::string> loopName(dev_t device) {
  std::error_code ec;
  auto target = fs::read_symlink("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
  auto name = target.filename().string();
  if (ec || !name.starts_with("loop")) return std::nullopt;
  return name;
}

std::uint64_t availableOn(int fd) {
  struct statvfs host{};
  if (::fstatvfs(fd, &host) != 0) return 0;
  return static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
}

// The image file behind a loop device, open for writing, and the device, for its ioctls.
struct Backing {
  Fd file;
  Fd device;
};

std::optional<Backing> backingOf(const std::string& loop) {
  auto path = readLine(fs::path("/sys/block") / loop / "loop" / "backing_file");
  if (!path) return std::nullopt;
  Backing backing{Fd(::open(path->c_str(), O_RDWR | O_CLOEXEC)), Fd(::open(("/dev/" + loop).c_str(), O_RDONLY | O_CLOEXEC))};
  struct stat st{};
  loop_info64 info{};
  // The file at that path must be the one the device reads.
  if (!backing.file || !backing.device || ::fstat(backing.file.get(), &st) != 0 ||
      ::ioctl(backing.device.get(), LOOP_GET_STATUS64, &info) != 0 || info.lo_inode != st.st_ino ||
      info.lo_device != st.st_dev)
    return std::nullopt;
  return backing;
}

// Adds `bytes` to the image: allocated on the host first, then seen by the loop device, then
// by the file system. Gives what was added.
std::uint64_t grow(int rootFd, const std::string& loop, Backing& backing, std::uint64_t bytes) {
  struct stat st{};
  if (::fstat(backing.file.get(), &st) != 0) return 0;
  auto size = static_cast<std::uint64_t>(st.st_size) / ext4::kBlockSize * ext4::kBlockSize;
  std::uint64_t added = 0;
  while (added < bytes) {
    const auto chunk = std::min(bytes - added, kChunkBytes);
    if (::fallocate(backing.file.get(), 0, static_cast<off_t>(size), static_cast<off_t>(chunk)) != 0) {
      int error = errno;
      if (::ftruncate(backing.file.get(), static_cast<off_t>(size)) != 0) {
        // what could not be taken back stays allocated; the next step starts from there
      }
      spdlog::info("{} cannot grow: {}", loop, std::strerror(error));
      break;
    }
    size += chunk;
    std::uint64_t blocks = size / ext4::kBlockSize;
    if (::ioctl(backing.device.get(), LOOP_SET_CAPACITY, 0) != 0 || ::ioctl(rootFd, EXT4_IOC_RESIZE_FS, &blocks) != 0) {
      if (errno == EPERM) onlineState.store(0);
      spdlog::warn("{}: cannot grow its file system to {} MiB: {}", loop, size >> 20, std::strerror(errno));
      break;
    }
    added += chunk;
  }
  return added;
}

// One change of an image's balloon at a time: growth and give-back each read the balloon's map
// and then change it, and a run given back while a growth step hands it out would leave the file
// system a free block with no host block under it. Keyed by the image file.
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

// The extents of the file `fd` from its byte `from` for `length` bytes, in order, a batch at a
// time: `each` is called with each until it gives false. False when the map cannot be read.
template <typename Each>
bool forEachExtent(int fd, std::uint64_t from, std::uint64_t length, Each&& each) {
  constexpr unsigned kExtents = 32;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  const auto end = length > FIEMAP_MAX_OFFSET - from ? FIEMAP_MAX_OFFSET : from + length;
  while (from < end) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = from;
    map->fm_length = end - from;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    if (map->fm_mapped_extents == 0) return true;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const auto& extent = map->fm_extents[i];
      if (!each(extent)) return true;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return true;
      from = std::max<std::uint64_t>(from, extent.fe_logical + extent.fe_length);
    }
  }
  return true;
}

// Gives up to `bytes` of the balloon's blocks to the file system mounted at `rootFd`: each run
// is allocated on the host first (in the image file `imageFd`), then punched out of the balloon.
// Gives what was added.
std::uint64_t deflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes) {
  Fd balloon = openBalloon(rootFd, ref);
  if (!balloon) return 0;
  std::uint64_t added = 0;
  bool stop = false;
  while (added < bytes && !stop) {
    // Each pass punches the map it reads: it is read again from its start.
    bool any = false;
    if (!forEachExtent(balloon.get(), 0, FIEMAP_MAX_OFFSET, [&](const fiemap_extent& extent) {
          any = true;
          const auto length = std::min<std::uint64_t>({extent.fe_length, bytes - added, kChunkBytes});
          if (::fallocate(imageFd, 0, static_cast<off_t>(extent.fe_physical), static_cast<off_t>(length)) != 0) {
            spdlog::info("a container image cannot grow: {}", std::strerror(errno));
            stop = true;
            return false;
          }
          if (::fallocate(balloon.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(extent.fe_logical), static_cast<off_t>(length)) != 0) {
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
  if (!forEachExtent(balloon.get(), 0, size, [&](const fiemap_extent& e) {
        if (e.fe_logical > at) take(at, std::min<std::uint64_t>(e.fe_logical, size));
        at = std::max<std::uint64_t>(at, e.fe_logical + e.fe_length);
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
    forEachExtent(balloon.get(), from, until - from, [&](const fiemap_extent& e) {
      constexpr auto kNotPlain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
      // Only what the balloon holds unwritten: no one can write there.
      if (!(e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) || (e.fe_flags & kNotPlain)) return true;
      const auto start = std::max<std::uint64_t>(from, e.fe_logical);
      const auto stop = std::min<std::uint64_t>(until, e.fe_logical + e.fe_length);
      if (start >= stop) return true;
      if (::fallocate(imageFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(e.fe_physical + (start - e.fe_logical)), static_cast<off_t>(stop - start)) != 0) {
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

// The image behind the file system mounted at `rootFd`: its loop device and backing file.
struct Mounted {
  std::string loop;
  Backing backing;
  struct stat file{};
};

std::optional<Mounted> mountedImage(int rootFd) {
  struct stat st{};
  if (::fstat(rootFd, &st) != 0) return std::nullopt;
  auto loop = loopName(st.st_dev);
  if (!loop) return std::nullopt;
  auto backing = backingOf(*loop);
  if (!backing) return std::nullopt;
  Mounted mounted{*loop, std::move(*backing)};
  if (::fstat(mounted.backing.file.get(), &mounted.file) != 0) return std::nullopt;
  return mounted;
}

std::uint64_t heldOf(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::uint64_t freeOf(int rootFd) {
  struct statfs sf{};
  if (::fstatfs(rootFd, &sf) != 0) return 0;
  return static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
}

}  // namespace

std::uint64_t growMounted(int rootFd, ImageState state, std::uint64_t floor) {
  auto mounted = mountedImage(rootFd);
  if (!mounted) return 0;
  auto& backing = mounted->backing;
  const auto& file = mounted->file;
  const auto& loop = mounted->loop;
  if (auto balloon = ext4::balloonOf(backing.file.get())) {
    auto lock = balloonLockFor(file);
    std::lock_guard guard(*lock);
    // Its size is what the host holds of it; it may grow until the balloon is empty.
    state.sizeBytes = heldOf(backing.file.get());
    state.freeBytes = freeOf(rootFd);
    state.limitBytes = static_cast<std::uint64_t>(file.st_size);
    auto bytes = growthFor(state, availableOn(backing.file.get()), floor);
    if (bytes == 0) return 0;
    auto added = deflate(rootFd, backing.file.get(), *balloon, bytes);
    if (added > 0) spdlog::debug("{} grew by {} MiB to {} MiB", loop, added >> 20, (state.sizeBytes + added) >> 20);
    return added;
  }
  if (!onlineGrowth()) return 0;
  // The file system may not span the whole file yet (a step it could not take in): that comes first.
  auto sb = ext4::readSuperblock(backing.device.get());
  state.sizeBytes = sb ? sb->blockCount * sb->blockSize : static_cast<std::uint64_t>(file.st_size);
  state.freeBytes = freeOf(rootFd);
  state.limitBytes = std::min(ext4::growthLimitOf(backing.file.get()).value_or(kLargestImageBytes), kLargestImageBytes);
  auto bytes = growthFor(state, availableOn(backing.file.get()), floor);
  if (bytes == 0) return 0;
  const auto unused = static_cast<std::uint64_t>(file.st_size) > state.sizeBytes ? file.st_size - state.sizeBytes : 0;
  if (unused > 0) {
    std::uint64_t blocks = static_cast<std::uint64_t>(file.st_size) / ext4::kBlockSize;
    if (::ioctl(backing.device.get(), LOOP_SET_CAPACITY, 0) == 0 && ::ioctl(rootFd, EXT4_IOC_RESIZE_FS, &blocks) == 0)
      bytes = bytes > unused ? bytes - unused : 0;
  }
  auto added = grow(rootFd, loop, backing, bytes);
  if (added > 0) spdlog::debug("{} grew by {} MiB to {} MiB", loop, added >> 20, (state.sizeBytes + unused + added) >> 20);
  return added + unused;
}

bool makeRoom(int rootFd, std::uint64_t bytes, std::uint64_t floor) {
  const auto free = freeOf(rootFd);
  const auto wanted = bytes + kLowWaterBytes;
  if (free >= wanted) return true;
  auto mounted = mountedImage(rootFd);
  auto balloon = mounted ? ext4::balloonOf(mounted->backing.file.get()) : std::nullopt;
  if (!balloon) return free >= bytes;  // an older image has its room from before the mount
  const auto need = (wanted - free + kMiB - 1) / kMiB * kMiB;
  const auto host = availableOn(mounted->backing.file.get());
  if (host < floor || host - floor < need) return false;
  const auto added = growMountedBy(rootFd, need);
  // Blocks taken from the balloon are free once the journal commits that.
  ::syncfs(rootFd);
  return free + added >= bytes;
}

std::uint64_t growMountedBy(int fd, std::uint64_t bytes) {
  auto mounted = mountedImage(fd);
  auto balloon = mounted ? ext4::balloonOf(mounted->backing.file.get()) : std::nullopt;
  if (!balloon) return 0;
  auto lock = balloonLockFor(mounted->file);
  std::lock_guard guard(*lock);
  return deflate(fd, mounted->backing.file.get(), *balloon,
                 (bytes + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize);
}

std::uint64_t giveBackMounted(int rootFd, ImageState state) {
  auto mounted = mountedImage(rootFd);
  if (!mounted) return 0;
  auto balloon = ext4::balloonOf(mounted->backing.file.get());
  if (!balloon) return 0;
  auto lock = balloonLockFor(mounted->file);
  std::lock_guard guard(*lock);
  state.sizeBytes = heldOf(mounted->backing.file.get());
  state.freeBytes = freeOf(rootFd);
  auto bytes = giveBackFor(state);
  if (bytes == 0) return 0;
  auto given = inflate(rootFd, mounted->backing.file.get(), *balloon, bytes);
  if (given > 0)
    spdlog::debug("{} gave {} MiB back to the host, {} MiB left", mounted->loop, given >> 20,
                  heldOf(mounted->backing.file.get()) >> 20);
  return given;
}

std::optional<ImageGrowth::Backing> ImageGrowth::backingFor(const MountKey& key) {
  if (auto known = backings_.find(key); known != backings_.end()) return known->second;
  const dev_t device = key.first;
  auto loop = loopName(device);
  auto path = loop ? readLine(fs::path("/sys/block") / *loop / "loop" / "backing_file") : std::nullopt;
  if (!path) return std::nullopt;
  Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) return std::nullopt;
  Backing backing{*path, ext4::balloonOf(file.get()).has_value()};
  // An image with a balloon spans what it may grow to; one without has its limit named.
  backing.limitBytes = backing.balloon ? static_cast<std::uint64_t>(st.st_size)
                                       : std::min(ext4::growthLimitOf(file.get()).value_or(kLargestImageBytes), kLargestImageBytes);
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
          auto count = loop ? readLine(fs::path("/sys/fs/ext4") / *loop / "errors_count") : std::nullopt;
          if (count && *count != "0") failed.push_back(mounted.destination);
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
          if (struct stat image{}; balloon && ::stat(backing->path.c_str(), &image) == 0) {
            auto lock = balloonLockFor(image);
            std::unique_lock guard(*lock, std::try_to_lock);
            between = guard.owns_lock() && ::fstatfs(fd, &sf) == 0;
            held = static_cast<std::uint64_t>(image.st_blocks) * 512;
          }
          const auto bsize = static_cast<std::uint64_t>(sf.f_bsize);
          const auto size = static_cast<std::uint64_t>(sf.f_blocks) * bsize;
          const auto free = static_cast<std::uint64_t>(sf.f_bavail) * bsize;
          const auto whole = held > 0 ? held : size;
          const auto used = whole > free ? whole - free : 0;
          const auto last = seen_.find(key);
          const Seen* before = last != seen_.end() ? &last->second : nullptr;
          // How fast its free space shrinks: what it took since the last look, or half the
          // rate then (a writer between two short looks may seem to pause).
          Seen now_{used, now, 0};
          if (before && !between) {
            now_.usedBytes = before->usedBytes;
            now_.at = before->at;
            now_.bytesPerSecond = before->bytesPerSecond;
          } else if (before) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - before->at).count();
            const auto taken = used > before->usedBytes ? used - before->usedBytes : 0;
            const auto rate = elapsed > 0 ? taken * 1'000'000 / static_cast<std::uint64_t>(elapsed) : 0;
            now_.bytesPerSecond = std::max(rate, before->bytesPerSecond / 2);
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

void backImage(const std::string& image, bool writable) {
  struct statvfs host{};
  if (::statvfs(image.c_str(), &host) != 0) return;
  // A copy of an image with a balloon may have lost the host's blocks of its free space.
  if (ext4::balloonOf(fs::path(image))) {
    ext4::allocateWhole(image);
    return;
  }
  const bool online = onlineGrowth();
  const auto room = writable ? startRoomFor(static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize,
                                            static_cast<std::uint64_t>(host.f_blocks) * host.f_frsize, online)
                             : ext4::kImageRoomBytes;
  if (ext4::hasHoles(image)) {
    spdlog::info("{} is not allocated whole on the host: fitting it to its content and allocating it", image);
    ext4::fitImage(image, room);
  } else if (writable && !online) {
    ext4::growImage(image, room);
  }
}

void repairIfDamaged(const std::string& device, const std::string& image) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto superblock = ext4::readSuperblock(fd);
  ::close(fd);
  // Errors seen while it was mounted may not have reached its superblock.
  const bool marked = ext4::errorsMarked(fs::path(image));
  if (!superblock || (!superblock->errors && !marked)) return;
  spdlog::warn("{} has recorded {} file system errors{}: checking it before it is mounted", image,
               superblock->errorCount, marked ? " and had errors while mounted" : "");
  std::string output;
  int status = ext4::runTool("e2fsck", {"-f", "-y", device}, output);
  // 0: sound; 1 and 2: repaired.
  if (status < 0 || status > 2)
    throw HostError(ErrorCode::internalError,
                    "the file system of " + image + " has errors that e2fsck could not repair: " + output);
  spdlog::warn("{} checked and repaired: {}", image, output);
  // e2fsck links the balloon, which no directory names, into /lost+found.
  if (auto balloon = ext4::balloonOf(fs::path(image))) ext4::detachBalloon(device, *balloon);
  if (marked) ext4::markErrors(fs::path(image), false);
}

void markDamaged(const ImageGrowth::Container& container) {
  for (const auto& mounted : container.images) {
    struct stat st{};
    if (::fstat(mounted.fd, &st) != 0) continue;
    auto loop = loopName(st.st_dev);
    auto count = loop ? readLine(fs::path("/sys/fs/ext4") / *loop / "errors_count") : std::nullopt;
    auto path = count && *count != "0" ? readLine(fs::path("/sys/block") / *loop / "loop" / "backing_file") : std::nullopt;
    if (!path) continue;
    try {
      ext4::markErrors(fs::path(*path), true);
    } catch (const HostError& e) {
      spdlog::warn("{}", e.what());
    }
  }
}

}  // namespace hostservice::runtime::detail
