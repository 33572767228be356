#include "SpaceGovernor.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

std::vector<std::uint64_t> reservesFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable,
                                       std::uint64_t floor) {
  std::vector<std::uint64_t> reserves;
  std::uint64_t budget = hostAvailable > floor ? hostAvailable - floor : 0;
  unsigned __int128 needs = 0;
  for (const auto& image : images) {
    // Writes waiting for allocation come first: they will reach the host whatever happens now.
    auto pending = std::min(image.pendingBytes, image.unbackedBytes);
    budget = budget > pending ? budget - pending : 0;
    needs += std::min(image.freeBytes, image.unbackedBytes - pending);
  }
  for (const auto& image : images) {
    auto pending = std::min(image.pendingBytes, image.unbackedBytes);
    auto unbacked = image.unbackedBytes - pending;  // the most it can still take, wherever it writes
    std::uint64_t usable = image.freeBytes;
    if (needs > budget) {
      auto share = static_cast<std::uint64_t>(static_cast<unsigned __int128>(budget) *
                                              std::min(image.freeBytes, unbacked) / needs);
      if (unbacked > share) usable = std::min(usable, share);
    }
    reserves.push_back(std::max(image.defaultReserveBytes, image.freeBytes - usable));
  }
  return reserves;
}

namespace {

std::optional<std::string> readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> readNumber(const fs::path& path) {
  auto line = readLine(path);
  if (!line) return std::nullopt;
  try {
    return std::stoull(*line);
  } catch (...) {
    return std::nullopt;
  }
}

std::uint32_t little(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Bytes of [offset, offset + length) of the open file that the host has not allocated.
std::uint64_t holesIn(int fd, off_t offset, off_t length) {
  std::uint64_t holes = 0;
  const off_t end = offset + length;
  while (offset < end) {
    off_t data = ::lseek(fd, offset, SEEK_DATA);
    if (data < 0 || data >= end) return holes + static_cast<std::uint64_t>(end - offset);
    holes += static_cast<std::uint64_t>(data - offset);
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return holes;
    offset = hole;
  }
  return holes;
}

// The part of the image's journal that the host has not allocated yet: the journal sits in
// blocks the file system counts as used, and its first pass over them takes host space.
std::uint64_t unbackedJournal(const std::string& image) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  unsigned char sb[1024];
  if (::pread(fd, sb, sizeof sb, 1024) != static_cast<ssize_t>(sizeof sb) || little(sb + 0x38, 2) != 0xEF53) return 0;
  if (sb[0xFD] != 1) return 0;  // no copy of the journal's blocks in the superblock
  const std::uint64_t blockSize = 1024ull << little(sb + 0x18, 4);
  const unsigned char* blocks = sb + 0x10C;  // the journal inode's block map, then its size
  const std::uint64_t size = static_cast<std::uint64_t>(little(blocks + 60, 4)) << 32 | little(blocks + 64, 4);
  if (little(blocks, 2) != 0xF30A || little(blocks + 6, 2) != 0) return size;  // not a flat extent list
  std::uint64_t holes = 0;
  for (std::uint32_t i = 0, n = std::min<std::uint32_t>(little(blocks + 2, 2), 4); i < n; ++i) {
    const unsigned char* extent = blocks + 12 + 12 * i;
    std::uint64_t length = little(extent + 4, 2);
    if (length > 32768) length -= 32768;
    std::uint64_t start = static_cast<std::uint64_t>(little(extent + 6, 2)) << 32 | little(extent + 8, 4);
    holes += holesIn(fd, static_cast<off_t>(start * blockSize), static_cast<off_t>(length * blockSize));
  }
  return holes;
}

// One ext4 file system on a loop device whose backing file is on the host.
struct ImageFilesystem {
  std::string device;  // loopN
  fs::path sysfs;      // /sys/fs/ext4/loopN
  std::uint64_t blockSize = 4096;
  ImageSpace space;
  std::uint64_t reserveNow = 0;   // in clusters (blocks: no bigalloc)
  std::uint64_t errorCount = 0;
  dev_t hostDevice = 0;
  std::uint64_t hostAvailable = 0;
};

// The image file system mounted at `fd`, when it is an ext4 image on a loop device.
std::optional<ImageFilesystem> describe(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::error_code ec;
  auto link = fs::read_symlink("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
  if (ec) return std::nullopt;
  ImageFilesystem image;
  image.device = link.filename().string();
  image.sysfs = fs::path("/sys/fs/ext4") / image.device;
  if (!image.device.starts_with("loop") || !fs::exists(image.sysfs, ec)) return std::nullopt;
  auto backing = readLine(fs::path("/sys/block") / image.device / "loop" / "backing_file");
  if (!backing || backing->ends_with(" (deleted)")) return std::nullopt;
  struct statfs inner{};
  struct stat file{};
  struct statvfs host{};
  if (::fstatfs(fd, &inner) != 0 || ::stat(backing->c_str(), &file) != 0 || ::statvfs(backing->c_str(), &host) != 0)
    return std::nullopt;
  auto reserve = readNumber(image.sysfs / "reserved_clusters");
  auto delayed = readNumber(image.sysfs / "delayed_allocation_blocks");
  if (!reserve || !delayed) return std::nullopt;
  image.blockSize = static_cast<std::uint64_t>(inner.f_bsize);
  image.reserveNow = *reserve;
  image.errorCount = readNumber(image.sysfs / "errors_count").value_or(0);
  image.space.freeBytes = static_cast<std::uint64_t>(inner.f_bfree) * image.blockSize;
  image.space.pendingBytes = *delayed * image.blockSize + unbackedJournal(*backing);
  auto allocated = static_cast<std::uint64_t>(file.st_blocks) * 512;
  auto size = static_cast<std::uint64_t>(file.st_size);
  image.space.unbackedBytes = size > allocated ? size - allocated : 0;
  // ext4's own: 2% of the blocks, at most 4096 clusters.
  image.space.defaultReserveBytes = std::min<std::uint64_t>(inner.f_blocks / 50, 4096) * image.blockSize;
  image.hostDevice = file.st_dev;
  image.hostAvailable = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  return image;
}

void setReserve(const ImageFilesystem& image, std::uint64_t bytes) {
  auto clusters = (bytes + image.blockSize - 1) / image.blockSize;
  auto defaultClusters = image.space.defaultReserveBytes / image.blockSize;
  // Small moves are left out, so that a busy writer does not rewrite the value on every check.
  auto moved = clusters > image.reserveNow ? clusters - image.reserveNow : image.reserveNow - clusters;
  if (clusters == image.reserveNow || (moved < 64 && clusters != defaultClusters)) return;
  std::ofstream out(image.sysfs / "reserved_clusters");
  out << clusters;
  out.flush();
  if (!out) spdlog::warn("cannot set the reserve of {} to {} blocks", image.device, clusters);
  else if (clusters > defaultClusters)
    spdlog::debug("{}: {} MiB free kept back for the host's sake", image.device, (clusters - defaultClusters) * image.blockSize >> 20);
}

// Keeps or gives up the reserve file on the host file system `device`, whose free space is
// `available`. Gives the floor that the images' shares leave free.
std::uint64_t holdReserve(const std::string& file, dev_t device, std::uint64_t& available, std::uint64_t floor) {
  struct stat dir{};
  if (file.empty() || ::stat(fs::path(file).parent_path().c_str(), &dir) != 0 || dir.st_dev != device) return floor;
  struct stat held{};
  bool holding = ::stat(file.c_str(), &held) == 0 && static_cast<std::uint64_t>(held.st_blocks) * 512 >= kReserveFileBytes;
  if (holding && available < kReserveFileBytes / 2) {
    ::unlink(file.c_str());
    available += kReserveFileBytes;
    spdlog::warn("the host file system is nearly full: its reserve for the containers' file systems is given up");
    holding = false;
  } else if (!holding && available > floor + 2 * kReserveFileBytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    holding = fd >= 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(kReserveFileBytes)) == 0;
    if (fd >= 0) ::close(fd);
    if (!holding) ::unlink(file.c_str());
    else available -= kReserveFileBytes;
  }
  // What the reserve gave back is for the images' own metadata, not for their new data.
  return holding ? floor : floor + kReserveFileBytes;
}

}  // namespace

void SpaceGovernor::check(std::vector<Container>& containers, const std::string& reserveFile, std::uint64_t floor) {
  // Each file system once (a volume may be in several containers), grouped by the host file
  // system that holds its image.
  std::map<std::string, ImageFilesystem> seen;
  for (auto& container : containers) {
    for (const auto& mounted : container.images) {
      auto image = describe(mounted.fd);
      if (!image) continue;
      auto& baselines = container.errorBaselines;
      auto it = std::find_if(baselines.begin(), baselines.end(), [&](const auto& b) { return b.first == image->device; });
      if (it == baselines.end()) baselines.emplace_back(image->device, image->errorCount);
      else if (image->errorCount > it->second && container.failure.empty())
        container.failure = "the file system at " + mounted.destination +
                            " reported errors: writes to it may have been lost and it may have turned read-only";
      auto device = image->device;
      seen.emplace(std::move(device), std::move(*image));
    }
  }
  std::map<dev_t, std::vector<const ImageFilesystem*>> byHost;
  for (const auto& [device, image] : seen) byHost[image.hostDevice].push_back(&image);
  if (!reserveFile.empty()) {
    // The reserve is kept with no container running too.
    struct stat dir{};
    if (::stat(fs::path(reserveFile).parent_path().c_str(), &dir) == 0 && !byHost.contains(dir.st_dev)) {
      struct statvfs host{};
      if (::statvfs(fs::path(reserveFile).parent_path().c_str(), &host) == 0) {
        auto available = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
        holdReserve(reserveFile, dir.st_dev, available, floor);
      }
    }
  }
  for (const auto& [host, images] : byHost) {
    std::vector<ImageSpace> spaces;
    std::uint64_t available = images.front()->hostAvailable;
    auto kept = holdReserve(reserveFile, host, available, floor);
    for (const auto* image : images) spaces.push_back(image->space);
    auto reserves = reservesFor(spaces, available, kept);
    for (std::size_t i = 0; i < images.size(); ++i) setReserve(*images[i], reserves[i]);
  }
}

}  // namespace hostservice::runtime::detail
