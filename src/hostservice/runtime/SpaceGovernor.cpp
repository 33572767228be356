#include "SpaceGovernor.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

std::uint64_t budgetFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable, std::uint64_t floor) {
  std::uint64_t budget = hostAvailable > floor ? hostAvailable - floor : 0;
  // Writes waiting for allocation come first: they will reach the host whatever happens now.
  for (const auto& image : images) {
    auto pending = std::min(image.pendingBytes, image.unbackedBytes);
    budget = budget > pending ? budget - pending : 0;
  }
  return budget;
}

std::vector<std::uint64_t> reservesFor(const std::vector<ImageSpace>& images, std::uint64_t hostAvailable,
                                       std::uint64_t floor) {
  std::vector<std::uint64_t> reserves;
  for (const auto& image : images) reserves.push_back(image.defaultReserveBytes);
  auto left = budgetFor(images, hostAvailable, floor);
  if (left >= kComfortBytes) return reserves;
  // What each could still take from the host, wherever it writes.
  std::vector<std::uint64_t> room;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    room.push_back(std::min(image.freeBytes, image.unbackedBytes - std::min(image.pendingBytes, image.unbackedBytes)));
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return room[a] < room[b]; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto i = order[k];
    const auto share = left / (order.size() - k);
    if (room[i] <= share) {
      left -= room[i];  // free to write: it cannot take more than its share
      continue;
    }
    left -= share;
    reserves[i] = std::max(reserves[i], images[i].freeBytes - share);
  }
  return reserves;
}

std::uint64_t globalDirtyLimit(std::uint64_t dirtyBytes, std::uint64_t dirtyRatio, std::uint64_t dirtyableBytes) {
  if (dirtyBytes > 0) return dirtyBytes;
  return dirtyableBytes / 100 * std::min<std::uint64_t>(dirtyRatio, 100);
}

std::uint64_t strictBelowFor(std::uint64_t globalDirtyLimit, std::uint64_t floor) {
  return floor + kReserveFileBytes + kComfortBytes + 2 * globalDirtyLimit;
}

bool dirtyLimitedAt(std::uint64_t hostAvailable, std::uint64_t strictBelow, bool limitedNow) {
  return hostAvailable < strictBelow || (limitedNow && hostAvailable < strictBelow + kLimitLiftBytes);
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

// The ext4 superblock of the open image or device, when it has one.
using Superblock = std::array<unsigned char, 1024>;
std::optional<Superblock> superblockOf(int fd) {
  Superblock sb;
  if (::pread(fd, sb.data(), sb.size(), 1024) != static_cast<ssize_t>(sb.size()) || little(sb.data() + 0x38, 2) != 0xEF53)
    return std::nullopt;
  return sb;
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

// Where an image's journal lies in its file, from the superblock's copy of the journal
// inode's block map.
struct Journal {
  std::uint64_t size = 0;
  bool mapped = false;  // false: the map is not a flat list of extents, `extents` is empty
  std::vector<std::pair<off_t, off_t>> extents;  // offset, length in bytes
};

std::optional<Journal> journalOf(int fd) {
  auto superblock = superblockOf(fd);
  if (!superblock) return std::nullopt;
  const unsigned char* sb = superblock->data();
  if (sb[0xFD] != 1) return std::nullopt;  // no copy of the journal's blocks in the superblock
  const std::uint64_t blockSize = 1024ull << little(sb + 0x18, 4);
  const unsigned char* blocks = sb + 0x10C;  // the journal inode's block map, then its size
  Journal journal;
  journal.size = static_cast<std::uint64_t>(little(blocks + 60, 4)) << 32 | little(blocks + 64, 4);
  if (little(blocks, 2) != 0xF30A || little(blocks + 6, 2) != 0) return journal;
  journal.mapped = true;
  for (std::uint32_t i = 0, n = std::min<std::uint32_t>(little(blocks + 2, 2), 4); i < n; ++i) {
    const unsigned char* extent = blocks + 12 + 12 * i;
    std::uint64_t length = little(extent + 4, 2);
    if (length > 32768) length -= 32768;
    std::uint64_t start = static_cast<std::uint64_t>(little(extent + 6, 2)) << 32 | little(extent + 8, 4);
    journal.extents.emplace_back(static_cast<off_t>(start * blockSize), static_cast<off_t>(length * blockSize));
  }
  return journal;
}

std::uint64_t unbackedJournal(int fd) {
  auto journal = journalOf(fd);
  if (!journal) return 0;
  if (!journal->mapped) return journal->size;
  std::uint64_t holes = 0;
  for (auto [offset, length] : journal->extents) holes += holesIn(fd, offset, length);
  return holes;
}

// Image files (device, inode) whose journal backJournal allocated on the host: allocated and
// never written, it still reads as holes to SEEK_DATA.
std::mutex backedMutex;
std::set<std::pair<dev_t, ino_t>> backedJournals;

// The part of the image's journal that the host has not allocated yet: the journal sits in
// blocks the file system counts as used, and its first pass over them takes host space.
std::uint64_t unbackedJournal(const std::string& image, const struct stat& file) {
  {
    std::lock_guard lock(backedMutex);
    if (backedJournals.contains({file.st_dev, file.st_ino})) return 0;
  }
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto holes = unbackedJournal(fd);
  ::close(fd);
  return holes;
}

// One ext4 file system on a loop device whose backing file is on the host.
struct ImageFilesystem {
  int fd = -1;         // O_PATH, of the mount's root
  std::string device;  // loopN
  std::string backing;
  fs::path sysfs;      // /sys/fs/ext4/loopN
  std::uint64_t blockSize = 4096;
  ImageSpace space;
  std::uint64_t delayedBytes = 0;  // written, not yet allocated in the image
  std::uint64_t reserveNow = 0;    // in clusters (blocks: no bigalloc)
  std::uint64_t errorCount = 0;
  dev_t hostDevice = 0;
  std::uint64_t hostAvailable = 0;
};

// The stretch of a journal not yet written once that its next commits may take.
constexpr std::uint64_t kJournalStretchBytes = 32ull << 20;

// The image file system mounted at `fd`, when it is an ext4 image on a loop device.
std::optional<ImageFilesystem> describe(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::error_code ec;
  auto link = fs::read_symlink("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
  if (ec) return std::nullopt;
  ImageFilesystem image;
  image.fd = fd;
  image.device = link.filename().string();
  image.sysfs = fs::path("/sys/fs/ext4") / image.device;
  if (!image.device.starts_with("loop") || !fs::exists(image.sysfs, ec)) return std::nullopt;
  auto backing = readLine(fs::path("/sys/block") / image.device / "loop" / "backing_file");
  if (!backing || backing->ends_with(" (deleted)")) return std::nullopt;
  image.backing = *backing;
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
  image.delayedBytes = *delayed * image.blockSize;
  image.space.pendingBytes = image.delayedBytes + std::min(unbackedJournal(*backing, file), kJournalStretchBytes);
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

// Runs `use` on a descriptor of the image's mounted root that syncfs and ioctls take (the one
// kept is O_PATH).
template <class Use>
void withRoot(const ImageFilesystem& image, Use use) {
  int fd = ::openat(image.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  use(fd);
  ::close(fd);
}

// Writes the image's unwritten data to the host.
void flush(const ImageFilesystem& image) {
  withRoot(image, [&](int fd) {
    if (::syncfs(fd) != 0) spdlog::warn("cannot flush {}: {}", image.device, std::strerror(errno));
  });
}

// Gives the blocks the image's file system has freed back to the host: the loop device punches
// them out of the image file. The file system skips groups trimmed before with nothing freed since.
void trimFreed(const ImageFilesystem& image) {
  withRoot(image, [&](int fd) {
    fstrim_range range{0, std::numeric_limits<std::uint64_t>::max(), 0};
    if (::ioctl(fd, FITRIM, &range) != 0) spdlog::debug("cannot trim {}: {}", image.device, std::strerror(errno));
  });
}

// Keeps or gives up the reserve file on the host file system `device`, whose free space is
// `available`, where the images have `atRisk` bytes not yet written. Gives what the images'
// budget leaves free: the floor and whatever of the reserve was given up, which is for the
// images' own metadata and unwritten data, not for their new data.
std::uint64_t holdReserve(const std::string& file, dev_t device, std::uint64_t& available, std::uint64_t atRisk,
                          std::uint64_t floor, bool& released) {
  struct stat dir{};
  if (file.empty() || ::stat(fs::path(file).parent_path().c_str(), &dir) != 0 || dir.st_dev != device) return floor;
  struct stat st{};
  std::uint64_t held = 0;
  if (::stat(file.c_str(), &st) == 0)
    held = std::min(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512);
  // Given up once the host is full, not on the way there: a writer filling it would take it.
  // A first step for the images' metadata, more only while they have unwritten data: a writer
  // that keeps going takes one step at most until the host has room again.
  if (held > 0 && available < kReserveStepBytes / 4 && (atRisk > 0 || held == kReserveFileBytes)) {
    auto need = atRisk + kReserveStepBytes - available;
    auto give = std::min(held, (need + kReserveStepBytes - 1) / kReserveStepBytes * kReserveStepBytes);
    bool done = give == held ? ::unlink(file.c_str()) == 0
                             : ::truncate(file.c_str(), static_cast<off_t>(held - give)) == 0;
    if (done) {
      held -= give;
      available += give;
      released = true;
      spdlog::warn("the host file system is nearly full: {} MiB of its reserve for the containers' file systems "
                   "given up, {} MiB left", give >> 20, held >> 20);
    }
  } else if (held < kReserveFileBytes && available > floor + atRisk + 2 * kReserveFileBytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(kReserveFileBytes)) == 0) {
      available -= kReserveFileBytes - held;
      held = kReserveFileBytes;
    } else if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(held)) != 0) {
      held = 0;
    }
    if (fd >= 0) ::close(fd);
    if (held == 0) ::unlink(file.c_str());
  }
  return floor + (kReserveFileBytes - held);
}

std::uint64_t availableOn(const std::string& path) {
  struct statvfs host{};
  if (::statvfs(path.c_str(), &host) != 0) return 0;
  return static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
}

// The machine's dirty limit as it stands; when it cannot be read, one that keeps every image
// strictly limited.
std::uint64_t machineDirtyLimit() {
  constexpr std::uint64_t unknown = 1ull << 60;
  auto bytes = readNumber("/proc/sys/vm/dirty_bytes");
  auto ratio = readNumber("/proc/sys/vm/dirty_ratio");
  if (!bytes || !ratio) return unknown;
  std::ifstream in("/proc/meminfo");
  std::map<std::string, std::uint64_t> info;
  std::string name;
  std::uint64_t kib = 0;
  while (in >> name >> kib) {
    info[name] = kib << 10;
    in.ignore(64, '\n');
  }
  if (!info.contains("MemAvailable:")) return *bytes > 0 ? *bytes : unknown;
  // The kernel counts free memory and the file cache; MemAvailable is near that, and the larger
  // of the two is taken.
  auto dirtyable = std::max(info["MemAvailable:"], info["MemFree:"] + info["Active(file):"] + info["Inactive(file):"]);
  return globalDirtyLimit(*bytes, *ratio, dirtyable);
}

// Loop devices whose dirty limits are governed here, with their own settings.
struct GovernedDevice {
  fs::path bdi;          // /sys/class/bdi/<maj:min>
  fs::path loop;         // /sys/block/loopN/loop
  std::string backing;   // the image file it was governed for
  dev_t host = 0;        // the file system holding that file
  std::string maxRatio;  // its own max_ratio_fine and strict_limit
  std::string strictLimit;
  bool strict = false;   // whether it holds to kDirtyLimitBytes now
};
std::mutex dirtyMutex;
std::map<dev_t, GovernedDevice> governed;
std::map<dev_t, bool> limitedHosts;

bool writeSysfs(const fs::path& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  if (!out) spdlog::warn("cannot set {} to {}", path.string(), value);
  return static_cast<bool>(out);
}

// Strictly limited, or back to its own settings; sysfs is written only on a change.
void applyDirtyLimit(GovernedDevice& device, bool strict) {
  if (device.strict == strict) return;
  if (strict) {
    writeSysfs(device.bdi / "max_bytes", std::to_string(kDirtyLimitBytes));
    writeSysfs(device.bdi / "strict_limit", "1");
  } else {
    writeSysfs(device.bdi / "strict_limit", device.strictLimit);
    writeSysfs(device.bdi / "max_ratio_fine", device.maxRatio);
  }
  device.strict = strict;
}

bool hostLimited(dev_t host) {
  std::lock_guard lock(dirtyMutex);
  auto state = limitedHosts.find(host);
  return state != limitedHosts.end() && state->second;
}

// Sets the strict limit of every governed device on `host`: true when it was just turned on.
bool limitDirtyDataOn(dev_t host, bool limited) {
  std::lock_guard lock(dirtyMutex);
  auto [state, fresh] = limitedHosts.try_emplace(host, false);
  bool turnedOn = limited && (fresh || !state->second);
  state->second = limited;
  for (auto& [_, device] : governed)
    if (device.host == host) {
      turnedOn = turnedOn || (limited && !device.strict);
      applyDirtyLimit(device, limited);
    }
  return turnedOn;
}

}  // namespace

SpaceGovernor::SpaceGovernor(std::string reserveFile, std::uint64_t floor)
    : reserveFile_(std::move(reserveFile)), floor_(floor) {}

void SpaceGovernor::check(std::vector<Container>& containers) {
  // Each file system once (a volume may be in several containers), grouped by the host file
  // system that holds its image.
  std::map<std::string, ImageFilesystem> seen;
  for (auto& container : containers) {
    for (const auto& mounted : container.images) {
      auto image = describe(mounted.fd);
      if (!image) continue;
      if (image->errorCount > 0 && container.failure.empty())
        container.failure = "the file system at " + mounted.destination +
                            " reported errors: writes to it may have been lost and it may have turned read-only";
      auto device = image->device;
      seen.emplace(std::move(device), std::move(*image));
    }
  }
  releaseDirtyData();
  std::map<dev_t, std::vector<const ImageFilesystem*>> byHost;
  for (const auto& [device, image] : seen) byHost[image.hostDevice].push_back(&image);
  if (!reserveFile_.empty()) {
    // The reserve is kept with no container running too.
    struct stat dir{};
    auto parent = fs::path(reserveFile_).parent_path().string();
    if (::stat(parent.c_str(), &dir) == 0 && !byHost.contains(dir.st_dev)) {
      auto available = availableOn(parent);
      bool released = false;
      holdReserve(reserveFile_, dir.st_dev, available, 0, floor_, released);
    }
  }
  hosts_.clear();
  const auto strictBelow = byHost.empty() ? 0 : strictBelowFor(machineDirtyLimit(), floor_);
  for (const auto& [host, images] : byHost) {
    std::vector<ImageSpace> spaces;
    std::uint64_t atRisk = 0;
    for (const auto* image : images) {
      spaces.push_back(image->space);
      atRisk += std::min(image->space.pendingBytes, image->space.unbackedBytes);
    }
    std::uint64_t available = images.front()->hostAvailable;
    // Short of room: what the containers freed is room for the host again.
    if (hostLimited(host)) {
      for (const auto* image : images) trimFreed(*image);
      available = availableOn(images.front()->backing);
    }
    // Short of room: every image holds little unwritten data from now on, and what they hold
    // goes to the host while it has room.
    bool limited = dirtyLimitedAt(available, strictBelow, hostLimited(host));
    if (limitDirtyDataOn(host, limited)) {
      spdlog::info("the host file system has {} MiB free: the containers' file systems hold little unwritten data",
                   available >> 20);
      for (const auto* image : images) flush(*image);
    }
    bool released = false;
    auto kept = holdReserve(reserveFile_, host, available, atRisk, floor_, released);
    auto reserves = reservesFor(spaces, available, kept);
    for (std::size_t i = 0; i < images.size(); ++i) setReserve(*images[i], reserves[i]);
    // Near full, what the images have accepted goes to the host while it still has room (or
    // into what the reserve just gave up, before another writer takes it).
    std::uint64_t delayed = 0;
    for (const auto* image : images) delayed += image->delayedBytes;
    if (delayed > 0 && (released || budgetFor(spaces, available, kept) < kComfortBytes) &&
        availableOn(images.front()->backing) >= delayed + kReserveStepBytes / 4)
      for (const auto* image : images)
        if (image->delayedBytes > 0) flush(*image);
    hosts_.push_back({images.front()->backing, kept + atRisk + kComfortBytes, availableOn(images.front()->backing),
                      strictBelow, limited});
  }
}

bool SpaceGovernor::poll(std::chrono::milliseconds interval, std::chrono::milliseconds& wait) {
  using std::chrono::milliseconds;
  bool due = false;
  wait = interval;
  for (const auto& host : hosts_) {
    auto available = availableOn(host.path);
    auto moved = available > host.lastAvailable ? available - host.lastAvailable : host.lastAvailable - available;
    if (available < host.tightBelow && moved >= (1u << 20)) due = true;
    if (!host.limited && available < host.strictBelow) due = true;
    // Until the next level this host could cross: the strict limit's, the tight level, then full.
    auto gap = available;
    for (auto level : {host.limited ? 0 : host.strictBelow, host.tightBelow})
      if (available > level) gap = std::min(gap, available - level);
    wait = std::min(wait, milliseconds(gap * 1000 / kFastestFillBytesPerSecond));
  }
  wait = std::max(wait, milliseconds(1));
  return due;
}

void backJournal(int image) {
  struct stat file{};
  if (::fstat(image, &file) != 0) return;
  std::lock_guard lock(backedMutex);
  backedJournals.erase({file.st_dev, file.st_ino});  // an earlier file's inode number
  auto journal = journalOf(image);
  auto holes = unbackedJournal(image);
  struct statvfs host{};
  if (!journal || !journal->mapped || ::fstatvfs(image, &host) != 0) return;
  auto available = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  if (holes > 0 && available < holes + kHostFloorBytes + kReserveFileBytes + kComfortBytes) return;
  for (auto [offset, length] : journal->extents)
    if (::fallocate(image, 0, offset, length) != 0) {
      spdlog::warn("cannot allocate an image's journal on the host: {}", std::strerror(errno));
      return;
    }
  backedJournals.insert({file.st_dev, file.st_ino});
}

void governDirtyData(dev_t device, int image) {
  const auto number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code ec;
  auto name = fs::read_symlink("/sys/dev/block/" + number, ec).filename().string();
  struct stat file{};
  struct statvfs host{};
  if (ec || ::fstat(image, &file) != 0 || ::fstatvfs(image, &host) != 0) return;
  auto loop = fs::path("/sys/block") / name / "loop";
  auto backing = readLine(loop / "backing_file");
  if (!backing) return;
  auto available = static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  auto strictBelow = strictBelowFor(machineDirtyLimit(), kHostFloorBytes);
  std::lock_guard lock(dirtyMutex);
  auto it = governed.find(device);
  if (it == governed.end()) {
    GovernedDevice fresh;
    fresh.bdi = fs::path("/sys/class/bdi") / number;
    auto maxRatio = readLine(fresh.bdi / "max_ratio_fine");
    auto strictLimit = readLine(fresh.bdi / "strict_limit");
    if (!maxRatio || !strictLimit) {
      spdlog::warn("cannot read the dirty limits of {}", fresh.bdi.string());
      return;
    }
    fresh.maxRatio = *maxRatio;
    fresh.strictLimit = *strictLimit;
    it = governed.emplace(device, std::move(fresh)).first;
  }
  // A device let go and attached again keeps the settings it had before it was first governed.
  it->second.loop = loop;
  it->second.backing = *backing;
  it->second.host = file.st_dev;
  auto state = limitedHosts.find(file.st_dev);
  bool limitedNow = state != limitedHosts.end() && state->second;
  applyDirtyLimit(it->second, dirtyLimitedAt(available, strictBelow, limitedNow));
}

void releaseDirtyData() {
  std::lock_guard lock(dirtyMutex);
  for (auto it = governed.begin(); it != governed.end();) {
    auto backing = readLine(it->second.loop / "backing_file");
    if (backing && *backing == it->second.backing) {
      ++it;
      continue;
    }
    applyDirtyLimit(it->second, false);
    it = governed.erase(it);
  }
}

void repairIfDamaged(const std::string& device, const std::string& image) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto superblock = superblockOf(fd);
  ::close(fd);
  if (!superblock) return;
  const unsigned char* sb = superblock->data();
  constexpr std::uint32_t kErrorFs = 2;
  const auto state = little(sb + 0x3A, 2), errors = little(sb + 0x194, 4);
  if (!(state & kErrorFs) && errors == 0) return;
  spdlog::warn("{} has recorded {} file system errors: checking it before it is mounted", image, errors);
  std::string output;
  int status = ext4::runTool("e2fsck", {"-f", "-y", device}, output);
  // 0: sound; 1 and 2: repaired.
  if (status < 0 || status > 2)
    throw HostError(ErrorCode::internalError,
                    "the file system of " + image + " has errors that e2fsck could not repair: " + output);
  spdlog::warn("{} checked and repaired: {}", image, output);
}

}  // namespace hostservice::runtime::detail
