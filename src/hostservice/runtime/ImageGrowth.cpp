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

// Gives up to `bytes` of the balloon's blocks to the file system mounted at `rootFd`: each run
// is allocated on the host first (in the image file `imageFd`), then punched out of the balloon.
// Gives what was added.
std::uint64_t deflate(int rootFd, int imageFd, ext4::BalloonRef ref, std::uint64_t bytes) {
  struct {
    file_handle handle;
    std::uint32_t words[2];
  } id{};
  id.handle.handle_bytes = sizeof id.words;
  id.handle.handle_type = 1;  // FILEID_INO32_GEN
  id.words[0] = ref.inode;
  id.words[1] = ref.generation;
  Fd balloon(::open_by_handle_at(rootFd, &id.handle, O_RDWR | O_CLOEXEC));
  if (!balloon) {
    spdlog::warn("cannot open the balloon of a container image: {}", std::strerror(errno));
    return 0;
  }
  constexpr unsigned kExtents = 32;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  std::uint64_t added = 0;
  while (added < bytes) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtents;
    if (::ioctl(balloon.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    for (unsigned i = 0; i < map->fm_mapped_extents && added < bytes; ++i) {
      const auto& extent = map->fm_extents[i];
      const auto length = std::min<std::uint64_t>({extent.fe_length, bytes - added, kChunkBytes});
      if (::fallocate(imageFd, 0, static_cast<off_t>(extent.fe_physical), static_cast<off_t>(length)) != 0) {
        spdlog::info("a container image cannot grow: {}", std::strerror(errno));
        return added;
      }
      if (::fallocate(balloon.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(extent.fe_logical),
                      static_cast<off_t>(length)) != 0) {
        // Allocated on the host and still the balloon's: room lost, nothing else.
        spdlog::warn("cannot take blocks from the balloon of a container image: {}", std::strerror(errno));
        return added;
      }
      added += length;
    }
  }
  return added;
}

}  // namespace

std::uint64_t growMounted(int rootFd, ImageState state, std::uint64_t floor) {
  struct stat st{};
  struct statfs sf{};
  if (::fstat(rootFd, &st) != 0 || ::fstatfs(rootFd, &sf) != 0) return 0;
  auto loop = loopName(st.st_dev);
  if (!loop) return 0;
  auto backing = backingOf(*loop);
  if (!backing) return 0;
  struct stat file{};
  if (::fstat(backing->file.get(), &file) != 0) return 0;
  if (auto balloon = ext4::balloonOf(backing->file.get())) {
    // Its size is what the host holds of it; it may grow until the balloon is empty.
    state.sizeBytes = static_cast<std::uint64_t>(file.st_blocks) * 512;
    state.freeBytes = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
    state.limitBytes = static_cast<std::uint64_t>(file.st_size);
    auto bytes = growthFor(state, availableOn(backing->file.get()), floor);
    if (bytes == 0) return 0;
    auto added = deflate(rootFd, backing->file.get(), *balloon, bytes);
    if (added > 0) spdlog::debug("{} grew by {} MiB to {} MiB", *loop, added >> 20, (state.sizeBytes + added) >> 20);
    return added;
  }
  if (!onlineGrowth()) return 0;
  // The file system may not span the whole file yet (a step it could not take in): that comes first.
  auto sb = ext4::readSuperblock(backing->device.get());
  state.sizeBytes = sb ? sb->blockCount * sb->blockSize : static_cast<std::uint64_t>(file.st_size);
  state.freeBytes = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
  state.limitBytes = std::min(ext4::growthLimitOf(backing->file.get()).value_or(kLargestImageBytes), kLargestImageBytes);
  auto bytes = growthFor(state, availableOn(backing->file.get()), floor);
  if (bytes == 0) return 0;
  const auto unused = static_cast<std::uint64_t>(file.st_size) > state.sizeBytes ? file.st_size - state.sizeBytes : 0;
  if (unused > 0) {
    std::uint64_t blocks = static_cast<std::uint64_t>(file.st_size) / ext4::kBlockSize;
    if (::ioctl(backing->device.get(), LOOP_SET_CAPACITY, 0) == 0 && ::ioctl(rootFd, EXT4_IOC_RESIZE_FS, &blocks) == 0)
      bytes = bytes > unused ? bytes - unused : 0;
  }
  auto added = grow(rootFd, *loop, *backing, bytes);
  if (added > 0) spdlog::debug("{} grew by {} MiB to {} MiB", *loop, added >> 20, (state.sizeBytes + unused + added) >> 20);
  return added + unused;
}

namespace {

// The image file and balloon of the mounted file system that `fd` is on, when it has one.
struct BalloonImage {
  Backing backing;
  ext4::BalloonRef balloon;
};

std::optional<BalloonImage> balloonImageOf(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto loop = loopName(st.st_dev);
  auto backing = loop ? backingOf(*loop) : std::nullopt;
  auto balloon = backing ? ext4::balloonOf(backing->file.get()) : std::nullopt;
  if (!balloon) return std::nullopt;
  return BalloonImage{std::move(*backing), *balloon};
}

}  // namespace

bool makeRoom(int rootFd, std::uint64_t bytes, std::uint64_t floor) {
  struct statfs sf{};
  if (::fstatfs(rootFd, &sf) != 0) return false;
  const auto free = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
  const auto wanted = bytes + kLowWaterBytes;
  if (free >= wanted) return true;
  auto image = balloonImageOf(rootFd);
  if (!image) return free >= bytes;  // an older image has its room from before the mount
  const auto need = (wanted - free + kMiB - 1) / kMiB * kMiB;
  const auto host = availableOn(image->backing.file.get());
  if (host < floor || host - floor < need) return false;
  const auto added = deflate(rootFd, image->backing.file.get(), image->balloon, need);
  // Blocks taken from the balloon are free once the journal commits that.
  ::syncfs(rootFd);
  return free + added >= bytes;
}

std::uint64_t growMountedBy(int fd, std::uint64_t bytes) {
  auto image = balloonImageOf(fd);
  if (!image) return 0;
  return deflate(fd, image->backing.file.get(), image->balloon,
                 (bytes + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize);
}

std::optional<ImageGrowth::Backing> ImageGrowth::backingFor(const MountKey& key) {
  if (auto known = backings_.find(key); known != backings_.end()) return known->second;
  const dev_t device = key.first;
  auto loop = loopName(device);
  auto path = loop ? readLine(fs::path("/sys/block") / *loop / "loop" / "backing_file") : std::nullopt;
  if (!path) return std::nullopt;
  Backing backing{*path, ext4::balloonOf(fs::path(*path)).has_value()};
  backings_.emplace(key, backing);
  return backing;
}

void ImageGrowth::grow(const MountKey& key, int rootFd, ImageState state) {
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
    std::thread([fd, state, floor = floor_, busy] {
      try {
        growMounted(fd, state, floor);
      } catch (const std::exception& e) {
        spdlog::warn("a container image could not grow: {}", e.what());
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
        if (done.insert(st.st_dev).second) {
          // A loop device's number comes back for another image: a mount is told apart by its
          // identifier too.
          struct statx sx{};
          const std::uint64_t mountId =
              ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
          const MountKey key{st.st_dev, mountId};
          const auto bsize = static_cast<std::uint64_t>(sf.f_bsize);
          const auto size = static_cast<std::uint64_t>(sf.f_blocks) * bsize;
          const auto free = static_cast<std::uint64_t>(sf.f_bavail) * bsize;
          const auto used = size > free ? size - free : 0;
          // How fast its free space shrinks: what it took since the last look, or half the
          // rate then (a writer between two short looks may seem to pause).
          Seen now_{used, now, 0};
          if (auto last = seen_.find(key); last != seen_.end()) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last->second.at).count();
            const auto taken = used > last->second.usedBytes ? used - last->second.usedBytes : 0;
            const auto rate = elapsed > 0 ? taken * 1'000'000 / static_cast<std::uint64_t>(elapsed) : 0;
            now_.bytesPerSecond = std::max(rate, last->second.bytesPerSecond / 2);
          }
          // An image with a balloon is as large as what the host holds of it.
          const auto backing = backingFor(key);
          const bool balloon = backing && backing->balloon;
          const auto held = balloon ? ext4::heldOnHost(backing->path) : size;
          ImageState state{held > 0 ? held : size, free, now_.bytesPerSecond};
          const bool growable = balloon || onlineGrowth();
          if (growable && growthFor(state, std::numeric_limits<std::uint64_t>::max(), 0) > 0) grow(key, fd, state);
          seen.emplace(key, now_);
          if (growable)
            wait = std::min(wait, pollDelayFor(state.freeBytes, lowWaterFor(state.sizeBytes, state.bytesPerSecond), longest));
          // A new one (a container just started) is looked at again at once: its rate is not
          // known yet, and a writer at memory speed fills its room in a few tens of ms.
          if (growable && !seen_.contains(key)) wait = std::min(wait, kFirstLookAgain);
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
