#include "Intake.hpp"

#include <LayerApplier.hpp>

#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/detail/InTree.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

namespace builderd {
namespace fs = std::filesystem;
using hostservice::UniqueFd;
using json = nlohmann::json;

namespace {

constexpr const char* kIntakePrefix = "intake-";

// "sha256:<64 hex digits>", the only digests a layout's file names are made of here.
std::string digestHex(const std::string& digest) {
  constexpr std::string_view prefix = "sha256:";
  auto hex = digest.starts_with(prefix) ? digest.substr(prefix.size()) : std::string();
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    throw std::runtime_error("unusable digest \"" + digest + "\"");
  return hex;
}

std::string checkedBlob(const fs::path& layout, const std::string& digest) {
  auto hex = digestHex(digest);
  auto bytes = readFile(layout / "blobs" / "sha256" / hex);
  if (sha256Hex(bytes) != hex) throw std::runtime_error("blob " + digest + " does not match its digest");
  return bytes;
}

// The layer kinds the applier reads, with the store's name of their compression.
std::optional<int> compressionOf(const std::string& mediaType) {
  static const std::map<std::string, int> kinds{
      {"application/vnd.oci.image.layer.v1.tar", 0},
      {"application/vnd.oci.image.layer.v1.tar+gzip", 2},
      {"application/vnd.oci.image.layer.v1.tar+zstd", 4},
      {"application/vnd.docker.image.rootfs.diff.tar", 0},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", 2},
  };
  auto it = kinds.find(mediaType);
  return it == kinds.end() ? std::nullopt : std::optional<int>(it->second);
}

std::string randomText(std::size_t size, std::string_view alphabet) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard guard(mutex);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(size, '\0');
  for (auto& c : out) c = alphabet[pick(engine)];
  return out;
}

std::string now() {
  auto time = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
  std::time_t t = seconds.count();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return text;
}

// A lock file of the store held for writing, as buildah's own storage code takes it (a whole-file
// record lock); on release it carries a new writer's mark, which tells buildah to read the
// records again.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd_);
      throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
    }
  }
  ~WriteLock() { ::close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void markWritten() {
    auto mark = randomText(64, "0123456789abcdef");
    if (::pwrite(fd_, mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size()))
      throw std::runtime_error(std::string("cannot mark a lock file: ") + std::strerror(errno));
  }

 private:
  int fd_ = -1;
};

// A layer unpacked where the store cannot see it yet.
struct Staged {
  std::size_t index;  // in the image
  std::string id;
  fs::path directory;
  std::string link;   // the overlay driver's short name of its files
  std::string lower;  // the overlay driver's list of the layers below it
  std::int64_t tarSize = 0;
};

// The uncompressed size of a gzip blob of one member, modulo 2^32, as its trailer records it.
std::optional<std::uint32_t> recordedSize(const fs::path& blob) {
  UniqueFd fd(::open(blob.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  unsigned char trailer[4];
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < 18 ||
      ::pread(fd.get(), trailer, sizeof trailer, st.st_size - 4) != static_cast<ssize_t>(sizeof trailer))
    return std::nullopt;
  return static_cast<std::uint32_t>(trailer[0] | trailer[1] << 8 | trailer[2] << 16 | std::uint32_t{trailer[3]} << 24);
}

// A gzip layer's files from the snapshot that holds it alone, written by the same applier as a
// blob's; gives the bytes of the layer's own tar. None, or a throw, where the snapshot cannot
// stand for the blob: it stands on another image, its file system is not clean, or the size its
// tar comes to is not the one the blob records (a blob of several gzip members).
std::optional<std::int64_t> unpackFromSnapshot(const BaseLayer& layer, const fs::path& files,
                                               hostservice::layers::Whiteouts whiteouts) {
  {
    UniqueFd fd(::open(layer.snapshot.c_str(), O_RDONLY | O_CLOEXEC));
    auto summary = fd ? hostservice::ext4::readSuperblock(fd.get()) : std::nullopt;
    if (!summary || summary->errors || summary->needsRecovery) throw std::runtime_error("its file system is not clean");
  }
  if (hostservice::ext4::layerStack(layer.snapshot).size() != 1) throw std::runtime_error("it stands on another image");
  auto recorded = recordedSize(layer.blob);
  if (!recorded) throw std::runtime_error("the blob records no size");
  hostservice::ext4::Reader reader(layer.snapshot);
  // Its tree as a tar, without the file system's own /lost+found and without the root itself,
  // which a layer's root never sets.
  const auto exported = hostservice::layers::applyTar(
      layer.snapshot.string(), [&](const hostservice::layers::TarSink& write) { reader.exportTree("/", "", write); },
      files, whiteouts);
  // The layer's own tar is about as long as this one: its headers differ.
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  std::int64_t size = exported - ((exported - *recorded) % kWrap + kWrap) % kWrap;
  if (exported - size > kWrap / 2) size += kWrap;
  if (std::abs(size - exported) > (1 << 20) + exported / 64) return std::nullopt;
  return size;
}

// Removes a layer's files, however deep they go; nothing is followed.
void removeFiles(const fs::path& path) {
  if (const char* failed = hostservice::detail::removePath(path.string()))
    throw std::runtime_error("cannot remove " + path.string() + ": " + failed + ": " + std::strerror(errno));
}

// Empties a directory an unpack left half written; nothing is followed.
void emptyDirectory(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) removeFiles(entry.path());
}

// The layer's files in `files`; gives the bytes of its tar.
std::int64_t unpackLayer(const BaseLayer& layer, const fs::path& files, hostservice::layers::Whiteouts whiteouts) {
  const int compression = *compressionOf(layer.mediaType);
  // A gzip layer is inflated at about a third of the pace its files are written: from a
  // snapshot, where there is one that can stand for it, and else (and whatever goes wrong
  // there) from the blob.
  if (!layer.snapshot.empty() && compression == 2) {
    try {
      if (auto size = unpackFromSnapshot(layer, files, whiteouts)) return *size;
      std::cerr << "builderd: layer " << layer.diffId << " is unpacked from its blob: the snapshot's tar is not its size"
                << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "builderd: layer " << layer.diffId << " is unpacked from its blob: its snapshot: " << e.what()
                << std::endl;
    }
    emptyDirectory(files);
  }
  auto applied = hostservice::layers::applyLayer(layer.blob, files, {}, whiteouts);
  return compression == 0 ? layer.size : applied;
}

bool complete(const json& record) {
  return !(record.contains("flags") && record["flags"].is_object() && record["flags"].value("incomplete", false));
}

// The record of layer `index` of `image` (named `ids`), as buildah records a pulled one.
json layerRecord(const BaseImage& image, const std::vector<std::string>& ids, std::size_t index, std::int64_t tarSize) {
  const auto& source = image.layers[index];
  json record{{"id", ids[index]}};
  if (index > 0) record["parent"] = ids[index - 1];
  record["created"] = now();
  record["compressed-diff-digest"] = source.digest;
  record["compressed-size"] = source.size;
  record["diff-digest"] = source.diffId;
  record["diff-size"] = tarSize;
  if (auto compression = compressionOf(source.mediaType); compression && *compression) record["compression"] = *compression;
  return record;
}

// Writes the image's items (configuration, manifest) beside the image records in
// `imagesDir` and gives its record, as buildah records a pulled image topped by `topLayer`.
json writeImageRecord(const fs::path& imagesDir, const BaseImage& image, const std::string& topLayer) {
  auto items = imagesDir / image.id;
  fs::create_directories(items);
  const std::string configKey = "sha256:" + image.id, manifestKey = "manifest-" + image.manifestDigest;
  writeFileAtomic(items / itemFileName(configKey), image.config);
  writeFileAtomic(items / itemFileName(manifestKey), image.manifest);
  writeFileAtomic(items / itemFileName("manifest"), image.manifest);
  auto created = json::parse(image.config).value("created", std::string());
  json record{
      {"id", image.id},
      {"digest", image.manifestDigest},
      {"layer", topLayer},
      {"metadata", json{{"signatures-sizes", {{image.manifestDigest, json::array()}}}}.dump()},
      {"big-data-names", {configKey, manifestKey, "manifest"}},
      {"big-data-sizes", {{configKey, image.config.size()}, {manifestKey, image.manifest.size()}, {"manifest", image.manifest.size()}}},
      {"big-data-digests", {{configKey, configKey}, {manifestKey, image.manifestDigest}, {"manifest", image.manifestDigest}}},
      {"created", created.empty() ? now() : created}};
  return record;
}

}  // namespace

namespace {

// The image of these manifest and configuration bytes, its layers' blobs named in `blobs`.
BaseImage describedImage(std::string manifestDigest, std::string manifestBytes, std::string configBytes,
                         const fs::path& blobs) {
  BaseImage image;
  image.manifestDigest = std::move(manifestDigest);
  image.manifest = std::move(manifestBytes);
  image.config = std::move(configBytes);
  auto manifest = json::parse(image.manifest);
  auto configDigest = manifest.contains("config") ? manifest["config"].value("digest", "") : std::string();
  image.id = digestHex(configDigest);
  if (sha256Hex(image.manifest) != digestHex(image.manifestDigest) || sha256Hex(image.config) != image.id)
    throw std::runtime_error("an image's manifest or configuration does not match its digest");
  auto config = json::parse(image.config);
  auto diffIds = config.contains("rootfs") ? config["rootfs"].value("diff_ids", json::array()) : json::array();
  auto layers = manifest.value("layers", json::array());
  if (diffIds.size() != layers.size()) throw std::runtime_error("the image's layers and their digests differ in number");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    BaseLayer layer;
    layer.digest = layers[i].value("digest", "");
    layer.blob = blobs / digestHex(layer.digest);
    layer.size = layers[i].value("size", std::int64_t{0});
    layer.mediaType = layers[i].value("mediaType", "");
    layer.diffId = diffIds[i].is_string() ? diffIds[i].get<std::string>() : std::string();
    digestHex(layer.diffId);
    image.layers.push_back(std::move(layer));
  }
  return image;
}

}  // namespace

BaseImage readLayoutImage(const fs::path& layout, const std::string& ref) {
  auto index = json::parse(readFile(layout / "index.json"));
  std::optional<json> descriptor;
  for (const auto& entry : index.value("manifests", json::array()))
    if (entry.contains("annotations") && entry["annotations"].value("org.opencontainers.image.ref.name", "") == ref)
      descriptor = entry;
  if (!descriptor) throw std::runtime_error("the layout names no image " + ref);
  auto manifestDigest = descriptor->value("digest", "");
  auto manifest = checkedBlob(layout, manifestDigest);
  auto parsed = json::parse(manifest);
  auto config = checkedBlob(layout, parsed.contains("config") ? parsed["config"].value("digest", "") : std::string());
  return describedImage(manifestDigest, std::move(manifest), std::move(config), layout / "blobs" / "sha256");
}

void rememberStandingImage(const fs::path& dir, const BaseImage& image) {
  fs::create_directories(dir);
  auto path = dir / (image.id + ".json");
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  // Written through a new file of its own: two builds may remember the same image at once.
  writeFileAtomic(path,
                  json{{"manifestDigest", image.manifestDigest}, {"manifest", image.manifest}, {"config", image.config}}.dump());
}

std::vector<BaseImage> standingImages(const fs::path& dir) {
  std::vector<BaseImage> images;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    try {
      auto record = json::parse(readFile(entry.path()));
      images.push_back(describedImage(record.at("manifestDigest").get<std::string>(), record.at("manifest").get<std::string>(),
                                      record.at("config").get<std::string>(), {}));
    } catch (const std::exception& e) {
      std::cerr << "builderd: " << entry.path().string() << " is unreadable, forgotten: " << e.what() << std::endl;
      fs::remove(entry.path(), ec);
    }
  }
  return images;
}

void forgetStandingImages(const fs::path& dir, const std::set<std::string>& usedLayers) {
  for (const auto& image : standingImages(dir)) {
    std::vector<std::string> diffIds;
    for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
    auto ids = layerIds(diffIds);
    if (std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return usedLayers.count(id) > 0; })) {
      std::error_code ec;
      fs::remove(dir / (image.id + ".json"), ec);
    }
  }
}

std::vector<std::string> layerIds(const std::vector<std::string>& diffIds) {
  std::vector<std::string> ids;
  for (const auto& diffId : diffIds) {
    auto hex = digestHex(diffId);
    ids.push_back(ids.empty() ? hex : sha256Hex(ids.back() + "+" + hex));
  }
  return ids;
}

void removeUnfinishedIntakes(const Storage& storage) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(storage.root() / "tmp", ec))
    if (entry.path().filename().string().starts_with(kIntakePrefix)) hostservice::detail::removePath(entry.path().string());
}

bool addImage(const Storage& storage, const BaseImage& image) {
  // One intake at a time in this program: the record locks are the program's, not a thread's.
  static std::mutex intakeMutex;
  std::lock_guard guard(intakeMutex);
  if (storage.hasImage(image.id)) return true;
  const bool overlay = storage.driver() == "overlay";
  if ((!overlay && storage.driver() != "vfs") || image.layers.empty()) return false;
  std::vector<std::string> diffIds;
  for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
  const auto ids = layerIds(diffIds);
  const auto root = storage.root();
  const auto layersDir = root / (storage.driver() + "-layers");
  const auto imagesDir = root / (storage.driver() + "-images");
  const auto driverDir = overlay ? root / "overlay" : root / "vfs" / "dir";

  std::set<std::string> present;
  for (const auto& record : readRecordsFile(layersDir / "layers.json", json::array()))
    if (record.is_object() && complete(record)) present.insert(record.value("id", ""));
  std::size_t first = 0;
  while (first < ids.size() && present.count(ids[first])) ++first;
  for (auto i = first; i < ids.size(); ++i) {
    if (!compressionOf(image.layers[i].mediaType)) return false;
    if (!overlay && i > 0) return false;
  }

  fs::create_directories(root / "tmp");
  std::string work = (root / "tmp" / (std::string(kIntakePrefix) + "XXXXXX")).string();
  if (!::mkdtemp(work.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  struct Cleanup {
    fs::path path;
    ~Cleanup() { hostservice::detail::removePath(path.string()); }
  } cleanup{work};

  auto driverFile = [&](const std::string& id, const char* file) {
    std::error_code ec;
    return fs::exists(driverDir / id / file, ec) ? readFile(driverDir / id / file) : std::string();
  };
  std::vector<Staged> staged;
  for (auto i = first; i < ids.size(); ++i) {
    Staged layer{i, ids[i], fs::path(work) / std::to_string(i), {}, {}, 0};
    auto files = overlay ? layer.directory / "diff" : layer.directory;
    fs::create_directories(files);
    // As the drivers make a layer's root: what the layer says of "/" is not applied.
    fs::permissions(files, fs::perms(0555));
    if (overlay) {
      fs::permissions(layer.directory, fs::perms(0700));
      for (const char* d : {"work", "merged"}) fs::create_directory(layer.directory / d);
      layer.link = randomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
      writeFileAtomic(layer.directory / "link", layer.link);
      if (i == 0) {
        fs::create_directory(layer.directory / "empty");
      } else {
        std::string parentLink = i == first ? driverFile(ids[i - 1], "link") : staged.back().link;
        std::string parentLower = i == first ? driverFile(ids[i - 1], "lower") : staged.back().lower;
        if (parentLink.empty()) throw std::runtime_error("layer " + ids[i - 1] + " has no link");
        layer.lower = "l/" + parentLink + (parentLower.empty() ? "" : ":" + parentLower);
        writeFileAtomic(layer.directory / "lower", layer.lower);
      }
      for (const char* d : {"work", "merged", "empty"})
        if (fs::exists(layer.directory / d)) fs::permissions(layer.directory / d, fs::perms(0700));
    }
    layer.tarSize = unpackLayer(image.layers[i], files,
                                overlay ? hostservice::layers::Whiteouts::asOverlay : hostservice::layers::Whiteouts::apply);
    staged.push_back(std::move(layer));
  }

  fs::create_directories(layersDir);
  fs::create_directories(imagesDir);
  WriteLock layersLock(layersDir / "layers.lock");
  WriteLock imagesLock(imagesDir / "images.lock");
  auto layerRecords = readRecordsFile(layersDir / "layers.json", json::array());
  std::map<std::string, bool> recorded;
  for (const auto& record : layerRecords)
    if (record.is_object()) recorded[record.value("id", "")] = complete(record);
  bool layersChanged = false;
  for (const auto& layer : staged) {
    if (recorded.count(layer.id)) {
      if (!recorded[layer.id]) throw std::runtime_error("layer " + layer.id + " is being written by another program");
      continue;  // made by a pull meanwhile
    }
    auto target = driverDir / layer.id;
    removeFiles(target);  // files no record names: a move before an end
    std::error_code ec;
    fs::create_directories(driverDir);
    fs::rename(layer.directory, target);
    if (overlay) {
      fs::create_directories(driverDir / "l");
      fs::remove(driverDir / "l" / layer.link, ec);
      fs::create_directory_symlink("../" + layer.id + "/diff", driverDir / "l" / layer.link);
    }
    layerRecords.push_back(layerRecord(image, ids, layer.index, layer.tarSize));
    layersChanged = true;
  }
  if (layersChanged) {
    // The records name no layer whose move a power cut could undo.
    hostservice::detail::syncFolder(driverDir);
    if (overlay) hostservice::detail::syncFolder(driverDir / "l");
    writeFileAtomic(layersDir / "layers.json", layerRecords.dump());
    layersLock.markWritten();
  }

  auto imageRecords = readRecordsFile(imagesDir / "images.json", json::array());
  for (const auto& record : imageRecords)
    if (record.is_object() && record.value("id", "") == image.id) return true;
  imageRecords.push_back(writeImageRecord(imagesDir, image, ids.back()));
  writeFileAtomic(imagesDir / "images.json", imageRecords.dump());
  imagesLock.markWritten();
  return true;
}

std::string standingLink(const std::string& layerId) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto hex = sha256Hex("link:" + layerId);
  std::string link;
  for (std::size_t i = 0; link.size() < 26; i += 2) link += alphabet[std::stoi(hex.substr(i, 2), nullptr, 16) % 32];
  return link;
}

void addStandingImage(const fs::path& store, const BaseImage& image, const std::vector<std::string>& mounts,
                      const std::vector<std::size_t>& counts) {
  const auto n = image.layers.size();
  bool counted = counts.size() == mounts.size() && (mounts.empty() || counts.front() == n);
  for (std::size_t j = 0; counted && j < counts.size(); ++j) counted = counts[j] > 0 && (j == 0 || counts[j] < counts[j - 1]);
  if (n == 0 || mounts.size() > n || !counted)
    throw std::runtime_error("an image of " + std::to_string(n) + " layers cannot stand on " +
                             std::to_string(mounts.size()) + " mounts");
  // The mount of each layer that stands on one: the top layer of the mount's own.
  std::map<std::size_t, std::string> mountOf;
  for (std::size_t j = 0; j < mounts.size(); ++j) mountOf[counts[j] - 1] = mounts[j];
  std::vector<std::string> diffIds;
  for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
  const auto ids = layerIds(diffIds);
  const auto driverDir = store / "overlay", layersDir = store / "overlay-layers", imagesDir = store / "overlay-images";
  for (const auto& dir : {driverDir / "l", layersDir, imagesDir}) fs::create_directories(dir);
  for (const auto& lock : {layersDir / "layers.lock", imagesDir / "images.lock"}) createLockFile(lock);
  auto layerRecords = readRecordsFile(layersDir / "layers.json", json::array());
  auto imageRecords = readRecordsFile(imagesDir / "images.json", json::array());
  std::set<std::string> recorded;
  for (const auto& record : layerRecords) recorded.insert(record.value("id", ""));
  // A layer has one set of files here: an image that stands on mounts shares none of its layers
  // with another one that does. A layer an image without mounts left empty takes this one's.
  auto standsOnMount = [&](const std::string& id) {
    std::error_code ec;
    return fs::is_symlink(driverDir / id / "diff", ec);
  };
  if (!mounts.empty())
    for (const auto& id : ids)
      if (recorded.count(id) && standsOnMount(id))
        throw std::runtime_error("it shares layer " + id + " with another base of the build");
  std::string lower;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto dir = driverDir / ids[i];
    const auto link = standingLink(ids[i]);
    const auto mount = mountOf.find(i);
    if (recorded.count(ids[i]) && mount != mountOf.end()) {
      fs::remove(dir / "diff");  // empty
      fs::create_directory_symlink(mount->second, dir / "diff");
    } else if (!recorded.count(ids[i])) {
      fs::create_directories(dir);
      if (mount == mountOf.end()) {
        fs::create_directory(dir / "diff");
        fs::permissions(dir / "diff", fs::perms(0555));
      } else {
        fs::create_directory_symlink(mount->second, dir / "diff");
      }
      writeFileAtomic(dir / "link", link);
      if (!lower.empty()) writeFileAtomic(dir / "lower", lower);
      std::error_code ec;
      fs::remove(driverDir / "l" / link, ec);
      fs::create_directory_symlink("../" + ids[i] + "/diff", driverDir / "l" / link);
      layerRecords.push_back(layerRecord(image, ids, i, image.layers[i].size));
      recorded.insert(ids[i]);
    }
    lower = "l/" + link + (lower.empty() ? "" : ":" + lower);
  }
  writeFileAtomic(layersDir / "layers.json", layerRecords.dump());
  for (const auto& record : imageRecords)
    if (record.value("id", "") == image.id) return;
  imageRecords.push_back(writeImageRecord(imagesDir, image, ids.back()));
  writeFileAtomic(imagesDir / "images.json", imageRecords.dump());
}

}  // namespace builderd
