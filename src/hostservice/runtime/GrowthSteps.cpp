// The steps that grow a container image, give its space back, and give it room before a mount.

#include "ImageGrowth.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "Balloon.hpp"
#include "LoopDevices.hpp"
#include "ProcessStatus.hpp"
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
  const auto self = callerFromStatus(std::string(std::istreambuf_iterator<char>(in), {}));
  const bool capable = self && (self->capabilities >> CAP_SYS_RESOURCE) & 1;
  if (!capable)
    spdlog::info("without CAP_SYS_RESOURCE, container images that older versions made grow only between their mounts");
  onlineState.store(capable ? 1 : 0);
  return capable;
}

std::uint64_t growthLimitFor(int fd, const struct stat& st, bool balloon) {
  const auto named = ext4::growthLimitOf(fd);
  const auto limit = std::min(named.value_or(kLargestImageBytes), kLargestImageBytes);
  if (!balloon) return limit;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return named && onlineGrowth() ? std::max(size, limit) : size;
}

namespace {

std::uint64_t availableOn(int fd) {
  struct statvfs host{};
  if (::fstatvfs(fd, &host) != 0) return 0;
  return static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
}

// Adds `bytes` to the image: allocated on the host first, then seen by the loop device, then
// by the file system. Gives what was added.
std::uint64_t grow(int rootFd, const std::string& loop, LoopBacking& backing, std::uint64_t bytes) {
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


// Grows the balloon image `mounted` past its span by up to `bytes`, within its limit, once its
// balloon has given what it holds. Gives what was added.
std::uint64_t growPastSpan(int rootFd, Mounted& mounted, std::uint64_t bytes) {
  struct stat st{};
  if (bytes == 0 || !onlineGrowth() || ::fstat(mounted.backing.file.get(), &st) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto limit = growthLimitFor(mounted.backing.file.get(), st, true);
  const auto room = limit > size ? (limit - size) / ext4::kBlockSize * ext4::kBlockSize : 0;
  return grow(rootFd, mounted.loop, mounted.backing, std::min(bytes, room));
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
    state.limitBytes = growthLimitFor(backing.file.get(), file, true);
    auto bytes = growthFor(state, availableOn(backing.file.get()), floor);
    if (bytes == 0) return 0;
    auto added = deflate(rootFd, backing.file.get(), *balloon, bytes);
    if (added < bytes) added += growPastSpan(rootFd, *mounted, bytes - added);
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
  // What fits in its own free space is taken as it is; a step for more brings its low water too.
  if (free >= bytes + bytes / 1024) return true;
  const auto wanted = bytes + kLowWaterBytes;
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
  const auto wanted = (bytes + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize;
  const auto added = deflate(fd, mounted->backing.file.get(), *balloon, wanted);
  return added + (added < wanted ? growPastSpan(fd, *mounted, wanted - added) : 0);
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

void backImage(const std::string& image, bool writable) {
  struct statvfs host{};
  if (::statvfs(image.c_str(), &host) != 0) return;
  const bool online = onlineGrowth();
  const auto startRoom = startRoomFor(static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize,
                                      static_cast<std::uint64_t>(host.f_blocks) * host.f_frsize, online);
  // A copy of an image with a balloon may have lost the host's blocks of its free space.
  if (ext4::balloonOf(fs::path(image))) {
    ext4::allocateWhole(image);
    // One that grows past its span by resize, its balloon all but empty, where its mounts cannot
    // be resized: its room before the mount, as an older version's image gets it.
    if (!writable || online) return;
    Fd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    const auto limit = file && ::fstat(file.get(), &st) == 0 ? ext4::growthLimitOf(file.get()) : std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (limit && *limit > size && ext4::heldOnHost(image) + startRoom > size) ext4::growImage(image, startRoom);
    return;
  }
  const auto room = writable ? startRoom : ext4::kImageRoomBytes;
  if (ext4::hasHoles(image)) {
    spdlog::info("{} is not allocated whole on the host: fitting it to its content and allocating it", image);
    ext4::fitImage(image, room);
  } else if (writable && !online) {
    ext4::growImage(image, room);
  }
}

}  // namespace hostservice::runtime::detail
