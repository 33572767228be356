/*
 * Reads, checks and clears the on-disk state of an image storage and writes its images out as OCI
 * archives. The image and layer indexes are parsed afresh on each call, and a damaged one is
 * raised as UnreadableRecords. writeArchive() takes an image's manifest, picks the layers to be
 * written and rebuilds their tar streams from tar-split records and layer files; layerFault() uses
 * the same records to tell whether a layer is whole. No Storage method here takes a StorageLock
 * itself, so holding one across related calls is up to the caller.
 */
#include "Storage.hpp"

#include <hostservice/detail/AtomicFile.hpp>

#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace builderd {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

}  // namespace

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFileAtomic(const fs::path& path, const std::string& bytes) { hostservice::detail::writeFileAtomic(path, bytes); }

void createLockFile(const fs::path& path) {
  // Without O_EXCL an existing file is kept with its content, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
}

// `missing` serves twice: it is the result when there is no file, and its JSON type is the one the
// content must have. With an empty array as `missing`, a file holding {} is unreadable.
json readRecordsFile(const fs::path& path, json missing) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link is reported as unreadable instead of passing
  // for a file that was never written.
  if (!fs::exists(fs::symlink_status(path, ec))) return missing;
  std::string why;
  try {
    auto j = json::parse(readFile(path));
    if (j.type() == missing.type()) return j;
    why = std::string("it holds ") + j.type_name() + ", not " + missing.type_name();
  } catch (const std::exception& e) {
    why = e.what();
  }
  throw UnreadableRecords("the builder's records " + path.string() + " cannot be read (" + why + ")");
}

fs::path keepAside(const fs::path& path) {
  const auto stem = path.filename().string() + ".unreadable";
  std::error_code ec;
  auto aside = path.parent_path() / stem;
  // rename() would silently replace a copy kept earlier, so the first free name is taken:
  // "x.unreadable", then "x.unreadable.2", "x.unreadable.3".
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = path.parent_path() / (stem + "." + std::to_string(n));
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw std::runtime_error("cannot move " + path.string() + " aside: " + std::strerror(errno));
  hostservice::detail::syncFolder(path.parent_path());
  return aside;
}

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Whole groups of three bytes become four characters. The test adds to i because size() - 2
  // would wrap around on an input of one byte.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One or two bytes are left: "f" gives "Zg==" and "fo" gives "Zm8=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) continue;  // padding
    // Bits already written out stay in the upper part of `value` and are shifted away in time;
    // only the low `bits` count. For "Zg==" the digits 25 and 32 make 1632 with 12 bits, and 1632
    // >> 4 is 102, the letter f; the last four bits are dropped.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// A key of lower-case letters, digits and dots is its own file name, as "manifest" is. A key with
// any other character, such as the colon of "sha256:…", becomes "=" and its base64 form. A plain
// key cannot hold "=", so the two forms never meet.
std::string itemFileName(const std::string& key) {
  for (char c : key)
    if (!(c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return "=" + base64(key);
  return key;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot compute a digest");
  return hexDigits(digest, size);
}

namespace {

// A gzip file's bytes, decompressed.
std::string gunzip(const fs::path& path) {
  // The "e" in the mode closes the file on exec, so that it does not leak into started programs.
  std::unique_ptr<gzFile_s, decltype(&gzclose)> in(gzopen(path.c_str(), "rbe"), gzclose);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    auto n = gzread(in.get(), buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("cannot read " + path.string());
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Tries a real mount beneath the root, because whether overlay works depends on the kernel, the
// privileges and the file system below. Errors in making the folders are ignored here, since the
// mount then fails and gives the answer.
bool overlayWorks(const fs::path& root) {
  auto probe = root / "tmp" / "overlay-probe";
  std::error_code ec;
  fs::remove_all(probe, ec);
  for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directories(probe / d, ec);
  auto options = "lowerdir=" + (probe / "lower").string() + ",upperdir=" + (probe / "upper").string() +
                 ",workdir=" + (probe / "work").string();
  bool mounted = ::mount("overlay", (probe / "merged").c_str(), "overlay", 0, options.c_str()) == 0;
  // Unmounted before the probe is removed, or the removal would run into the live mount.
  if (mounted) ::umount2((probe / "merged").c_str(), MNT_DETACH);
  else std::cerr << "builderd: overlay storage unavailable (" << std::strerror(errno) << "), using vfs" << std::endl;
  fs::remove_all(probe, ec);
  return mounted;
}

// nftw() hands its callback no argument of the caller's, so the sum and the set of seen files
// travel in these. Being thread-local they allow one walk at a time on each thread.
thread_local std::int64_t walkedBytes = 0;
thread_local std::set<std::pair<dev_t, ino_t>>* walkedInodes = nullptr;

int addBlocks(const char*, const struct stat* st, int, struct FTW*) {
  // A file with several hard links is counted at its first name only. Folders are let through, as
  // their link count comes from their subfolders and not from a second name.
  if (st->st_nlink > 1 && !S_ISDIR(st->st_mode) && !walkedInodes->insert({st->st_dev, st->st_ino}).second) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse file
  // adds only what it really takes.
  walkedBytes += static_cast<std::int64_t>(st->st_blocks) * 512;
  return 0;
}

}  // namespace

// The pieces are views into `text`, which must outlive them. "a//b" split at "/" gives "a", "" and
// "b"; "a/" gives only "a", and an empty text gives nothing.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string hexDigits(const unsigned char* bytes, std::size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Hard links are matched within one call: a file linked from two folders counts in full for each
// when they are measured separately. A path that does not exist gives 0.
std::int64_t diskUsage(const fs::path& path) {
  std::set<std::pair<dev_t, ino_t>> inodes;
  walkedBytes = 0;
  walkedInodes = &inodes;
  ::nftw(path.c_str(), addBlocks, 64, FTW_PHYS | FTW_MOUNT);  // a mounted root is not the layer's
  // The set is local to this call, so the pointer must not outlive it.
  walkedInodes = nullptr;
  return walkedBytes;
}

json Records::toJson() const { return json{{"bases", bases}, {"results", results}, {"builds", builds}}; }

// A part that is absent or not an object leaves its map empty, so records written before a part
// existed still load.
Records Records::fromJson(const json& j) {
  Records r;
  if (!j.is_object()) return r;
  if (j.contains("bases") && j["bases"].is_object()) r.bases = j["bases"].get<std::map<std::string, std::string>>();
  if (j.contains("results") && j["results"].is_object())
    r.results = j["results"].get<std::map<std::string, std::string>>();
  if (j.contains("builds") && j["builds"].is_object()) r.builds = j["builds"].get<std::map<std::string, std::string>>();
  return r;
}

StorageLock::StorageLock(const fs::path& root, bool exclusive) {
  // The lock file is kept closed on exec, or a started program would inherit the descriptor and
  // hold the lock beyond this object's life.
  fd_ = ::open((root / "builderd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot open the storage lock: ") + std::strerror(errno));
  // Waits as long as another holder is in the way; a signal that interrupts the wait only starts
  // it again. The lock belongs to this open() and not to the process, so two exclusive
  // StorageLocks in one process also shut each other out, while shared ones coexist.
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

StorageLock::~StorageLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Storage::Storage(fs::path root, std::string driver) : root_(std::move(root)), driver_(std::move(driver)) {}

// Reads back the driver that choose() wrote. Without the file, or without a usable driver line, it
// is "vfs".
Storage Storage::configured(fs::path root) {
  std::ifstream in(kStorageConfig);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // The key is the text up to the first space or "=" and must match whole, so a longer key that
    // merely begins with "driver" is passed over.
    if (eq == std::string::npos || line.substr(0, line.find_first_of(" =")) != "driver") continue;
    auto open = line.find('"', eq), close = line.rfind('"');
    // A line with a single quote mark has `open` equal to `close` and is skipped.
    if (open != std::string::npos && close > open) return Storage(std::move(root), line.substr(open + 1, close - open - 1));
  }
  return Storage(std::move(root), "vfs");
}

// Probes the root, settles on a driver and writes it to the configuration that configured() reads
// later.
Storage Storage::choose(fs::path root) {
  std::string driver = overlayWorks(root) ? "overlay" : "vfs";
  std::string other = driver == "overlay" ? "vfs" : "overlay";
  std::error_code ec;
  // Whatever was stored under the driver not chosen is deleted for good: with overlay chosen,
  // "vfs", "vfs-images", "vfs-layers" and "vfs-containers" go.
  for (const auto& suffix : {"", "-images", "-layers", "-containers"}) fs::remove_all(root / (other + suffix), ec);
  fs::create_directories(fs::path(kStorageConfig).parent_path(), ec);
  writeFileAtomic(kStorageConfig, "[storage]\ndriver = \"" + driver + "\"\nrunroot = \"/run/containers/storage\"\ngraphroot = \"" +
                                   root.string() + "\"\n");
  return Storage(std::move(root), driver);
}

// The root is a parameter so that hasWholeImage() can read a second storage with it. A storage
// without an index has no images.
std::vector<Image> Storage::imagesIn(const fs::path& root, const std::string& driver) {
  std::vector<Image> out;
  for (const auto& entry : readRecordsFile(root / (driver + "-images") / "images.json", json::array()))
    if (entry.is_object()) out.push_back(Image{entry.value("id", ""), entry.value("layer", "")});
  return out;
}

std::map<std::string, Layer> Storage::layersIn(const fs::path& root, const std::string& driver) {
  std::map<std::string, Layer> out;
  for (const auto& entry : readRecordsFile(root / (driver + "-layers") / "layers.json", json::array())) {
    if (!entry.is_object()) continue;
    Layer layer{entry.value("id", ""), entry.value("parent", ""), entry.value("diff-digest", ""),
                entry.value("created", "")};
    // Should an id be listed twice, its first entry stands.
    out.emplace(layer.id, std::move(layer));
  }
  return out;
}

std::vector<Image> Storage::images() const { return imagesIn(root_, driver_); }

std::map<std::string, Layer> Storage::layers() const { return layersIn(root_, driver_); }

bool Storage::hasImage(const std::string& id) const {
  for (const auto& image : images())
    if (image.id == id) return true;
  return false;
}

// Tells whether the image and every layer down to its base are recorded, here or in the storage
// beside. It goes by the indexes alone; whether a layer's files are intact is for layerFault() to
// say.
bool Storage::hasWholeImage(const std::string& id) const {
  auto all = layers();
  auto images = this->images();
  if (beside_) {
    // merge() leaves an id that both storages have as this one records it.
    all.merge(layersIn(*beside_, driver_));
    auto more = imagesIn(*beside_, driver_);
    images.insert(images.end(), more.begin(), more.end());
  }
  // An image known from elsewhere counts as whole without a look at its layers.
  if (elsewhereItems_.count(id)) return true;
  for (const auto& image : images) {
    if (image.id != id) continue;
    // Bounds the walk by the number of layers, so parents that form a ring end in false and not in
    // an endless loop. With two layers the top is met at 2 and its parent at 1, and the walk ends
    // before 0 matters.
    auto steps = all.size();
    for (auto layer = image.layer; !layer.empty() && !elsewhereLayers_.count(layer); --steps) {
      auto it = all.find(layer);
      if (it == all.end() || steps == 0) return false;
      layer = it->second.parent;
    }
    return true;
  }
  return false;
}

std::set<std::string> Storage::chain(const std::string& top, const std::map<std::string, Layer>& layers) {
  std::set<std::string> out;
  // Inserting an id a second time fails, which ends the walk on a ring of parents. An id that
  // `layers` does not know is still part of the result, as its last member; an empty `top` gives
  // an empty set.
  for (auto id = top; !id.empty() && out.insert(id).second;) {
    auto it = layers.find(id);
    id = it == layers.end() ? std::string() : it->second.parent;
  }
  return out;
}

fs::path Storage::layerFiles(const std::string& id) const {
  // Overlay keeps a layer's content in "diff" beside its own bookkeeping, while the folder of a
  // vfs layer is the content itself.
  return driver_ == "overlay" ? root_ / "overlay" / id / "diff" : root_ / "vfs" / "dir" / id;
}

std::int64_t Storage::layerDiskUsage(const std::string& id) const {
  // Takes the whole overlay folder and not just layerFiles(), so the bookkeeping beside "diff" is
  // counted too.
  auto directory = driver_ == "overlay" ? root_ / "overlay" / id : root_ / "vfs" / "dir" / id;
  return diskUsage(directory) + diskUsage(root_ / (driver_ + "-layers") / (id + ".tar-split.gz"));
}

// Looks in this storage first, then among the items known from elsewhere, then in the storage
// beside. When none has the item, the last read throws with this storage's path in the message.
std::string Storage::imageData(const std::string& imageId, const std::string& key) const {
  auto item = fs::path(driver_ + "-images") / imageId / itemFileName(key);
  std::error_code ec;
  if (auto it = elsewhereItems_.find(imageId); it != elsewhereItems_.end() && !fs::exists(root_ / item, ec))
    if (auto known = it->second.find(key); known != it->second.end()) return known->second;
  if (beside_ && !fs::exists(root_ / item, ec) && fs::exists(*beside_ / item, ec)) return readFile(*beside_ / item);
  return readFile(root_ / item);
}

// Though const, this may change the disk: unreadable records are moved aside and replaced by
// rebuilt ones. If the image index is unreadable as well, images() throws from the handler and the
// caller gets that error.
Records Storage::records() const {
  const auto path = root_ / "builderd-records.json";
  try {
    return Records::fromJson(readRecordsFile(path, json::object()));
  } catch (const UnreadableRecords& e) {
    // What they kept stays kept: every image of the storage, until a prune of all of it.
    Records rebuilt;
    for (const auto& image : images()) rebuilt.bases[image.id] = "";
    try {
      // The damaged file must be moved before saveRecords() writes to the same name, or it would
      // be overwritten.
      const auto aside = keepAside(path);
      std::cerr << "builderd: " << e.what() << ": it is kept as " << aside.string() << "; the records are rebuilt from the "
                << rebuilt.bases.size() << " images of the storage" << std::endl;
      saveRecords(rebuilt);
    } catch (const std::exception& aside) {  // another program moved it first
      std::cerr << "builderd: " << e.what() << ": " << aside.what() << std::endl;
    }
    // The rebuilt records are returned even when they could not be saved.
    return rebuilt;
  }
}

// Called for the exceptions alone: reading both indexes throws UnreadableRecords if either is
// damaged.
void Storage::checkRecords() const {
  images();
  layers();
}

// Empties the storage of this driver, whether or not an index turns out to be damaged; a damaged
// one is kept for inspection. The decision that the images may go is the caller's.
void Storage::clearUnreadable() const {
  for (const auto& [folder, file] : {std::pair{driver_ + "-images", "images.json"}, std::pair{driver_ + "-layers", "layers.json"}}) {
    const auto path = root_ / folder / file;
    try {
      readRecordsFile(path, json::array());
    } catch (const UnreadableRecords& e) {
      // Moved up into the root first, since its own folder is removed below. For overlay the image
      // index becomes "overlay-images-images.json", and keepAside() then adds ".unreadable".
      const auto kept = root_ / (folder + "-" + file);
      if (::rename(path.c_str(), kept.c_str()) != 0)
        throw std::runtime_error("cannot move " + path.string() + " aside: " + std::strerror(errno));
      std::cerr << "builderd: " << e.what() << ": it is kept as " << keepAside(kept).string()
                << "; the storage it named is removed" << std::endl;
    }
  }
  std::error_code ec;
  for (const auto& suffix : {"", "-images", "-layers", "-containers"}) fs::remove_all(root_ / (driver_ + suffix), ec);
  // The records name images that are now gone, so they go too.
  fs::remove(root_ / "builderd-records.json", ec);
  hostservice::detail::syncFolder(root_);
}

void Storage::saveRecords(const Records& records) const {
  writeFileAtomic(root_ / "builderd-records.json", records.toJson().dump());
}

namespace {

// A tar file written entry by entry (ustar headers; sizes past the octal field in base-256).
class Archive {
 public:
  // Written to a new file of its own beside `destination`, which it replaces once it is whole.
  explicit Archive(const fs::path& destination) : destination_(destination) {
    // The process id and the counter keep the temporary names of processes and threads apart, and
    // O_EXCL makes a leftover of the same name an error instead of a shared file.
    static std::atomic<unsigned> counter{0};
    path_ = destination.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path_.string() + ": " + std::strerror(errno));
  }
  ~Archive() {
    // install() takes the descriptor away, so an open one here means the archive was given up and
    // its partial file is removed.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Starts an entry. Exactly `size` bytes must follow through data() before the next header() or
  // install(), whose pad() throws otherwise.
  void header(const std::string& name, std::int64_t size, bool directory = false) {
    pad();
    char block[512] = {};
    // The block starts zeroed, so copying at most 99 of the field's 100 bytes keeps a closing
    // zero. "blobs/sha256/" with 64 hex digits takes 77.
    std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 99));
    std::snprintf(block + 100, 8, "%07o", directory ? 0755 : 0644);
    std::snprintf(block + 108, 8, "%07o", 0);
    std::snprintf(block + 116, 8, "%07o", 0);
    // Eleven octal digits reach 8^11 - 1, which is 2^33 - 1 or one byte short of 8 GiB.
    if (size < (std::int64_t{1} << 33)) {
      std::snprintf(block + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    } else {
      // The high bit of the first byte marks a base-256 size. The value fills the last eight bytes
      // of the field, 128 to 135, highest byte first.
      block[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    // A fixed time of 0 keeps the moment of writing out of the archive's bytes.
    std::snprintf(block + 136, 12, "%011o", 0);
    block[156] = directory ? '5' : '0';
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    // The checksum is taken with its own field read as eight spaces, so they must be there before
    // the sum. Six octal digits and a zero then replace seven of them and the eighth stays a
    // space.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    write(block, sizeof block);
    pending_ = directory ? 0 : size;
  }
  void data(const char* bytes, std::size_t size) {
    write(bytes, size);
    // Too many bytes make this negative, which pad() refuses just as it does too few.
    pending_ -= static_cast<std::int64_t>(size);
  }
  void file(const std::string& name, const std::string& bytes) {
    header(name, static_cast<std::int64_t>(bytes.size()));
    data(bytes.data(), bytes.size());
  }
  // Ends the archive and makes it the destination's content, synced.
  void install() {
    pad();
    static const char end[1024] = {};
    // Two zero blocks of 512 bytes mark the end of a tar.
    write(end, sizeof end);
    // From here the destructor no longer closes or removes anything, so a failure below has to
    // clean up for itself.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      ::unlink(path_.c_str());
      throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    hostservice::detail::installFile(path_, destination_);
  }

 private:
  void write(const char* bytes, std::size_t size) {
    // A write may take only part of the bytes, so it goes on from where it stopped. A result of 0
    // is treated as an I/O error, or the loop could spin forever.
    for (std::size_t done = 0; done < size;) {
      auto n = ::write(fd_, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    written_ += size;
  }
  void pad() {
    if (pending_ != 0) throw std::runtime_error("an entry of " + path_.string() + " was cut short");
    static const char zeros[512] = {};
    // Entries start on 512-byte boundaries: after 700 bytes the rest is 188, so 324 zeros bring
    // the file to 1024. On a boundary nothing is added.
    if (auto rest = written_ % 512) write(zeros, 512 - rest);
  }
  fs::path destination_, path_;
  int fd_ = -1;
  // Bytes written so far, headers and padding included; pad() works out the boundary from it.
  std::uint64_t written_ = 0;
  // Bytes the last header promised that data() has not yet delivered.
  std::int64_t pending_ = 0;
};

// A stretch of a layer's tar stream as its tar-split record gives it.
struct Piece {
  std::string bytes;  // of the stream itself
  std::string file;   // or a file's content
  // The length of either kind; for a file it is the recorded one, which the file on disk is held
  // against.
  std::int64_t size = 0;
};

// The pieces of the layer `id`'s tar stream, in order; files of no content are left out.
std::vector<Piece> tarSplitPieces(const std::string& id, const fs::path& tarSplit) {
  std::vector<Piece> pieces;
  std::string stream;
  try {
    stream = gunzip(tarSplit);
  } catch (const std::exception& e) {
    throw BrokenLayer(id, e.what());
  }
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Parsed without exceptions so that a damaged line is reported as a BrokenLayer naming the
    // layer.
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) throw BrokenLayer(id, "the record " + tarSplit.string() + " is torn");
    Piece piece;
    // Raw stretches of the stream, such as tar headers and padding, are carried in base64; other
    // entries only name a file whose content lies in the layer's folder.
    if (entry.value("type", 0) == 2) {
      if (entry.contains("payload") && entry["payload"].is_string()) piece.bytes = unbase64(entry["payload"].get<std::string>());
      piece.size = static_cast<std::int64_t>(piece.bytes.size());
    } else {
      // name_raw is the base64 form for names that JSON text cannot carry, and it wins over the
      // plain name.
      piece.file = entry.contains("name_raw") && entry["name_raw"].is_string()
                       ? unbase64(entry["name_raw"].get<std::string>())
                       : entry.value("name", "");
      piece.size = entry.value("size", std::int64_t{0});
      if (piece.size == 0) continue;
      // The name is later joined to the layer's folder, and a ".." part would lead out of it.
      for (const auto& part : fs::path(piece.file))
        if (part == "..") throw std::runtime_error("layer entry " + piece.file + " leaves the layer");
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The layer's uncompressed tar, put together again from its tar-split record and its files.
void writeLayer(Archive& archive, const std::string& name, const std::string& id, const fs::path& tarSplit,
                const fs::path& files) {
  // The pieces are gathered before anything is written, because the tar header states the total
  // size ahead of the first byte.
  const auto pieces = tarSplitPieces(id, tarSplit);
  std::int64_t total = 0;
  for (const auto& piece : pieces) total += piece.size;
  archive.header(name, total);
  std::vector<char> buffer(1 << 20);
  for (const auto& piece : pieces) {
    if (piece.file.empty()) {
      archive.data(piece.bytes.data(), piece.bytes.size());
      continue;
    }
    std::ifstream in(files / piece.file, std::ios::binary);
    std::int64_t left = piece.size;
    // Reads no more than the recorded size, so bytes added to the end of a file are left out. A
    // file that cannot be opened skips the loop and fails the check below like a short one.
    while (left > 0 && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size()))));
      archive.data(buffer.data(), static_cast<std::size_t>(in.gcount()));
      left -= in.gcount();
    }
    if (left != 0) throw BrokenLayer(id, "layer file " + piece.file + " is shorter than recorded");
  }
}

}  // namespace

// Gives the first reason found why the layer cannot be used, or nothing. The cheap checks of
// folders and links come before the tar-split record, which has to be decompressed.
std::optional<std::string> Storage::layerFault(const std::string& id, const Layer& layer) const {
  std::error_code ec;
  const auto files = layerFiles(id);
  const auto kind = fs::symlink_status(files, ec).type();
  if (kind == fs::file_type::symlink) return std::nullopt;  // a base's, standing on its snapshot
  if (kind != fs::file_type::directory) return "its files " + files.string() + " are missing";
  if (driver_ == "overlay") {
    const auto dir = root_ / "overlay" / id;
    // Overlay refers to a layer by a short name, kept in "link" and present as an entry in the "l"
    // folder; both have to be there.
    auto link = fs::exists(dir / "link", ec) ? readFile(dir / "link") : std::string();
    if (link.empty()) return "its link file is empty or missing";
    if (!fs::exists(fs::symlink_status(root_ / "overlay" / "l" / link, ec))) return "its short name l/" + link + " is missing";
    // Only a layer with a parent has others beneath it to list in "lower".
    if (!layer.parent.empty() && (!fs::exists(dir / "lower", ec) || readFile(dir / "lower").empty()))
      return "its lower file is empty or missing";
  }
  const auto tarSplit = root_ / (driver_ + "-layers") / (id + ".tar-split.gz");
  if (!fs::exists(tarSplit, ec)) return std::nullopt;  // a base's, written by the intake
  try {
    for (const auto& piece : tarSplitPieces(id, tarSplit)) {
      if (piece.file.empty()) continue;
      struct stat st {};
      if (::lstat((files / piece.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "layer file " + piece.file + " is missing";
      // A longer file passes, as writeLayer() reads only the recorded size.
      if (st.st_size < piece.size) return "layer file " + piece.file + " is shorter than recorded";
    }
  } catch (const std::exception& e) {
    // A record that cannot be read or parsed is itself the fault, so it becomes the reason and the
    // check of other layers can go on.
    return std::string(e.what());
  }
  return std::nullopt;
}

// Maps each faulty layer's id to its reason. This decompresses the tar-split records and looks up
// the files they name, so its cost grows with the whole storage.
std::map<std::string, std::string> Storage::brokenLayers() const {
  std::map<std::string, std::string> broken;
  for (const auto& [id, layer] : layers())
    if (auto why = layerFault(id, layer)) broken.emplace(id, std::move(*why));
  return broken;
}

json ociManifest(json manifest) {
  static const std::map<std::string, std::string> kOciTypes{
      {"application/vnd.docker.distribution.manifest.v2+json", "application/vnd.oci.image.manifest.v1+json"},
      {"application/vnd.docker.container.image.v1+json", "application/vnd.oci.image.config.v1+json"},
      {"application/vnd.docker.image.rootfs.diff.tar", "application/vnd.oci.image.layer.v1.tar"},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", "application/vnd.oci.image.layer.v1.tar+gzip"},
      {"application/vnd.docker.image.rootfs.diff.tar.zstd", "application/vnd.oci.image.layer.v1.tar+zstd"},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
       "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip"}};
  // Changes a media type only when the table has it, so a manifest already in OCI form passes
  // through as it is.
  auto oci = [&](json& object) {
    if (!object.is_object() || !object.contains("mediaType") || !object["mediaType"].is_string()) return;
    if (auto it = kOciTypes.find(object["mediaType"].get<std::string>()); it != kOciTypes.end()) object["mediaType"] = it->second;
  };
  oci(manifest);
  if (manifest.contains("config")) oci(manifest["config"]);
  if (manifest.contains("layers") && manifest["layers"].is_array())
    for (auto& layer : manifest["layers"]) oci(layer);
  return manifest;
}

// In the manifest's order, with "" for a layer that states no digest.
std::vector<std::string> Storage::layerDigests(const std::string& imageId) const {
  std::vector<std::string> digests;
  for (const auto& layer : json::parse(imageData(imageId, "manifest")).value("layers", json::array()))
    digests.push_back(layer.value("digest", ""));
  return digests;
}

void Storage::writeArchive(const std::string& imageId, const std::string& tag, const std::map<std::string, json>& bases,
                           const std::set<std::string>& known, const fs::path& destination) const {
  // The docker format's manifest read as the OCI one it is alike: the configuration's bytes, and
  // so the image's ID, are buildah's.
  auto manifest = ociManifest(json::parse(imageData(imageId, "manifest")));
  // The configuration is stored under its own digest, which is the image's ID.
  auto config = imageData(imageId, "sha256:" + imageId);
  // Layers to write, by uncompressed digest: the store's layer holding it.
  std::map<std::string, std::string> needed;
  for (auto& layer : manifest["layers"]) {
    auto digest = layer.value("digest", "");
    // A digest in `bases` gets the caller's descriptor in place of its own, and one in `known`
    // keeps its descriptor with no blob written. The rest enter `needed` with an empty id, filled
    // in below from the layer index; being a map, it writes a layer listed twice only once.
    if (auto base = bases.find(digest); base != bases.end()) layer = base->second;
    else if (!known.count(digest)) needed[digest];
  }
  if (manifest.contains("annotations")) {
    // Names of the builder's own for its base images.
    manifest["annotations"].erase("org.opencontainers.image.base.name");
    manifest["annotations"].erase("org.opencontainers.image.base.digest");
    if (manifest["annotations"].empty()) manifest.erase("annotations");
  }
  if (!needed.empty())
    for (const auto& [id, layer] : layers())
      if (auto it = needed.find(layer.diffDigest); it != needed.end() && it->second.empty()) it->second = id;

  // Serialized only after the last change to the manifest, since the index must give the digest
  // and size of exactly these bytes.
  auto manifestBytes = manifest.dump();
  auto manifestHex = sha256Hex(manifestBytes);
  json index{{"schemaVersion", 2},
             {"manifests",
              json::array({{{"mediaType", manifest.value("mediaType", "application/vnd.oci.image.manifest.v1+json")},
                            {"digest", "sha256:" + manifestHex},
                            {"size", manifestBytes.size()},
                            {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}})}};

  // Should anything below throw, the destructor removes the temporary file and the destination
  // stays as it was.
  Archive archive(destination);
  archive.file("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  archive.file("index.json", index.dump());
  archive.header("blobs", 0, true);
  archive.header("blobs/sha256", 0, true);
  archive.file("blobs/sha256/" + manifestHex, manifestBytes);
  archive.file("blobs/sha256/" + imageId, config);
  for (const auto& [digest, id] : needed) {
    // Still empty when no layer in the index has this digest as that of its uncompressed tar.
    if (id.empty()) throw std::runtime_error("no stored layer holds " + digest);
    writeLayer(archive, "blobs/sha256/" + digest.substr(digest.find(':') + 1), id,
               root_ / (driver_ + "-layers") / (id + ".tar-split.gz"), layerFiles(id));
  }
  archive.install();
}

}  // namespace builderd
