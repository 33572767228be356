/*
 * Keeps named volumes as directories under the data directory, each meant to hold an ext4 image
 * and a JSON record. The record decides whether a volume exists: create writes it last and remove
 * deletes it first, so a crash between steps leaves a directory that read() reports as no volume
 * and a later create clears away. Names go through directoryOf before a path is built from them.
 * The public operations take the mutex themselves, and read() relies on them for it. The
 * constructor replays image journals before the store is used.
 */
#include "VolumeStore.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace hostservice {

void to_json(nlohmann::json& j, const VolumeConfiguration& v) {
  j = nlohmann::json{{"name", v.name},
                     {"driver", v.driver},
                     {"format", v.format},
                     {"source", v.source},
                     {"createdDate", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         v.createdDate.time_since_epoch())
                                         .count()},
                     {"labels", v.labels},
                     {"options", v.options},
                     {"sizeInBytes", v.sizeInBytes}};
}

// Only name is required. A missing field takes the default given here, while one of the wrong type
// throws, which read() turns into a skipped record.
void from_json(const nlohmann::json& j, VolumeConfiguration& v) {
  v.name = j.at("name").get<std::string>();
  v.driver = j.value("driver", std::string(kDefaultVolumeDriver));
  v.format = j.value("format", std::string("ext4"));
  v.source = j.value("source", std::string());
  v.createdDate = Timestamp(std::chrono::milliseconds(j.value("createdDate", std::int64_t{0})));
  v.labels = j.value("labels", std::map<std::string, std::string>{});
  v.options = j.value("options", std::map<std::string, std::string>{});
  v.sizeInBytes = j.value("sizeInBytes", std::uint64_t{0});
}

}  // namespace hostservice

namespace hostservice::volumes {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kImageName = "volume.img";
constexpr const char* kRecordName = "entity.json";
// Empty images that new volumes are copies of (no volume name starts with a dot).
constexpr const char* kTemplates = ".templates";

[[noreturn]] void notFound(const std::string& name) { throw VolumeError::notFound(name); }

}  // namespace

// Splits the text where the digits end and turns the unit into a shift: "10G" gives 10 << 30 =
// 10737418240. A fraction or a space lands in the unit, so "1.5G" leaves ".5G" and is refused; a
// leading sign is refused too.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t value = 0;
  auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || next == text.data()) return std::nullopt;
  std::string_view unit(next, static_cast<std::size_t>(text.data() + text.size() - next));
  int shift = 0;
  if (unit.empty() || unit == "B" || unit == "b") shift = 0;
  else if (unit == "K" || unit == "k" || unit == "KB" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "m" || unit == "MB" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "g" || unit == "GB" || unit == "GiB") shift = 30;
  else if (unit == "T" || unit == "t" || unit == "TB" || unit == "TiB") shift = 40;
  else return std::nullopt;
  // Refuses values whose top bits the shift would push out: for T the largest is 2^24 - 1 =
  // 16777215, so "16777216T" fails instead of becoming 0.
  if (shift && value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

VolumeStore::VolumeStore(fs::path dataDirectory, UsersOf usersOf)
    : root_(std::move(dataDirectory) / "volumes"), usersOf_(std::move(usersOf)) {
  fs::create_directories(root_);
  // Made at the service's start, when no volume is mounted: one that was when the host lost
  // power has its last commits replayed before anything but the kernel reads it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    auto image = entry.path() / kImageName;
    if (!fs::is_regular_file(image, ec)) continue;
    // Caught per image, so one that cannot be replayed neither stops the service's start nor keeps
    // the others from their replay.
    try {
      if (ext4::replayJournal(image)) spdlog::warn("volume {}: replayed the journal of its image", entry.path().filename().string());
    } catch (const std::exception& e) {
      spdlog::warn("volume {}: {}", entry.path().filename().string(), e.what());
    }
  }
}

fs::path VolumeStore::directoryOf(const std::string& name) const {
  if (!isValidVolumeName(name)) throw VolumeError::invalidName(name);
  return root_ / name;
}

// Gives nullopt for a missing, unparsable or misnamed record, so callers treat all three as no
// such volume. Takes no lock; the callers hold mutex_.
std::optional<VolumeConfiguration> VolumeStore::read(const fs::path& directory) const {
  std::ifstream in(directory / kRecordName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // Bad JSON gives a discarded value here rather than a throw; the conversion below then throws
  // inside the try, so both failures end in the same warning.
  auto j = json::parse(s.str(), nullptr, false);
  try {
    auto v = j.get<VolumeConfiguration>();
    // A record must name its own directory, so a volume directory copied under another name is
    // left out.
    if (v.name != directory.filename().string()) return std::nullopt;
    return v;
  } catch (const std::exception& e) {
    spdlog::warn("ignoring unreadable volume record in {}: {}", directory.string(), e.what());
    return std::nullopt;
  }
}

VolumeConfiguration VolumeStore::create(const std::string& name, std::string driver,
                                        std::map<std::string, std::string> options,
                                        std::map<std::string, std::string> labels) {
  auto dir = directoryOf(name);
  if (driver.empty()) driver = kDefaultVolumeDriver;
  if (driver != kDefaultVolumeDriver)
    throw VolumeError(VolumeErrorKind::driverNotSupported, "volume driver '" + driver + "' is not supported");
  // Stays 0 when no size option is given, which means no growth limit.
  std::uint64_t size = 0;
  for (const auto& [key, value] : options) {
    if (key != "size") throw HostError(ErrorCode::invalidArgument, "invalid option key: \"" + key + "\"");
    auto parsed = parseSize(value);
    // The floor is 1M: "1023K" is 1047552 bytes and fails, and so does "0".
    if (!parsed || *parsed < (1ull << 20))
      throw HostError(ErrorCode::invalidArgument, "invalid volume size '" + value + "': at least 1M");
    size = *parsed;
  }
  // Rounds up to whole 4096-byte blocks: 1048577 becomes 257 * 4096 = 1052672, and 0 stays 0.
  size = (size + ext4::kBlockSize - 1) / ext4::kBlockSize * ext4::kBlockSize;

  std::lock_guard lock(mutex_);
  if (fs::exists(dir / kRecordName)) throw VolumeError::alreadyExists(name);
  std::error_code ec;
  fs::remove_all(dir, ec);  // a half-made volume of an earlier crash
  VolumeConfiguration v;
  v.name = name;
  v.driver = driver;
  v.source = (dir / kImageName).string();
  // Whole seconds survive the record's millisecond form, so the date returned here equals the one
  // inspect reads later.
  v.createdDate = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  v.labels = std::move(labels);
  v.options = std::move(options);
  v.sizeInBytes = size;
  try {
    detail::createFolders(dir);
    // Empty but for a little room, allocated whole on the host but for its balloon; it grows
    // while it is mounted, up to its size when it has one.
    ext4::makeEmptyImage(v.source, size, root_ / kTemplates);
    if (size > 0) ext4::setGrowthLimit(v.source, size);
    // Must stay the last step, as the record is what makes the volume exist; a failure up to here
    // removes the directory again.
    detail::writeFileAtomic(dir / kRecordName, json(v).dump(2));
  } catch (const std::exception& e) {
    fs::remove_all(dir, ec);
    throw VolumeError(VolumeErrorKind::storageError, "cannot create volume '" + name + "': " + e.what());
  }
  return v;
}

std::vector<VolumeConfiguration> VolumeStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<VolumeConfiguration> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    if (!e.is_directory() || !isValidVolumeName(e.path().filename().string())) continue;
    if (auto v = read(e.path())) out.push_back(std::move(*v));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

VolumeConfiguration VolumeStore::inspect(const std::string& name) const {
  auto dir = directoryOf(name);
  std::lock_guard lock(mutex_);
  auto v = read(dir);
  if (!v) notFound(name);
  return *v;
}

void VolumeStore::remove(const std::string& name) {
  auto dir = directoryOf(name);
  std::lock_guard lock(mutex_);
  if (!read(dir)) notFound(name);
  if (usersOf_) {
    // Asked while mutex_ is held, and that mutex is not recursive: the callback must not call back
    // into this store.
    auto users = usersOf_(name);
    if (!users.empty()) throw VolumeError::inUse(name);
  }
  // The record goes first: a crash part-way leaves no volume that looks whole.
  std::error_code ec;
  fs::remove(dir / kRecordName, ec);
  // Runs only once the record is gone; if deleting that failed, the image is left alone and the
  // error is reported below.
  if (!ec) fs::remove_all(dir, ec);
  if (ec) throw VolumeError(VolumeErrorKind::storageError, "cannot remove volume '" + name + "': " + ec.message());
  try {
    detail::syncFolder(root_);  // the removal holds once answered
  } catch (const std::exception& e) {
    spdlog::warn("{}", e.what());
  }
}

std::uint64_t VolumeStore::diskUsage() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    struct stat st {};
    // st_blocks counts 512-byte units whatever the file system's block size, so this sums
    // allocated space, not file length: 2048 units add 1 MiB. Entries without an image fail the
    // stat and add nothing.
    if (::stat((e.path() / kImageName).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

}  // namespace hostservice::volumes
