#include "ImageStore.hpp"

#include "Daemon.hpp"
#include "Files.hpp"

#include <Annotations.hpp>
#include <ImageOps.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/oci/Types.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <sstream>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void notFound(std::string message) { throw HostError(ErrorCode::notFound, std::move(message)); }

std::string mediaTypeOf(const json& j) { return j.is_object() ? j.value("mediaType", "") : ""; }

bool isIndexDescriptor(const json& d) { return oci::mediatype::isIndex(mediaTypeOf(d)); }

// The platform of a manifest entry in an index, if it says one.
std::optional<Platform> entryPlatform(const json& entry) {
  if (!entry.contains("platform")) return std::nullopt;
  try {
    return entry["platform"].get<Platform>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The staging tree of a layer: a path below `root`, or none when the entry would leave it.
std::optional<fs::path> safeJoin(const fs::path& root, std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  fs::path rel = fs::path(name).lexically_normal();
  if (rel.empty() || rel == ".") return root;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  return root / rel;
}

// The manifest hex digits of a path below `snapshots`, if it is one.
std::optional<std::string> snapshotHex(const fs::path& snapshots, const std::string& source) {
  auto relative = fs::path(source).lexically_normal().lexically_relative(snapshots.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  auto hex = relative.begin()->string();
  if (!oci::isValidDigest("sha256:" + hex)) return std::nullopt;
  return hex;
}

void syncFile(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    throw HostError(ErrorCode::internalError, "cannot sync " + p.string() + ": " + std::strerror(errno));
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// ---------------------------------------------------------------- layers

void applyLayer(const fs::path& layer, const fs::path& root, const std::function<void(std::int64_t)>& consumed) {
  struct archive* in = archive_read_new();
  archive_read_support_filter_all(in);
  archive_read_support_format_tar(in);
  struct archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER |
                                          ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  auto cleanup = [&] {
    archive_read_free(in);
    archive_write_free(out);
  };
  if (archive_read_open_filename(in, layer.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string message = archive_error_string(in) ? archive_error_string(in) : "unknown error";
    cleanup();
    throw HostError(ErrorCode::internalError, "cannot open layer " + layer.string() + ": " + message);
  }
  struct archive_entry* entry = nullptr;
  int rc;
  la_int64_t reported = 0;
  auto report = [&] {
    if (!consumed) return;
    la_int64_t read = archive_filter_bytes(in, -1);  // of the file, before decompression
    if (read <= reported) return;
    consumed(read - reported);
    reported = read;
  };
  std::unordered_set<std::string> written;  // what this layer wrote, with the directories above it
  while ((rc = archive_read_next_header(in, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    report();
    const char* rawName = archive_entry_pathname(entry);
    auto target = safeJoin(root, rawName ? rawName : "");
    if (!target || *target == root) continue;
    std::string base = target->filename().string();
    if (base == ".wh..wh..opq") {
      // Hides what the layers below put there; what this layer wrote there stays.
      std::error_code ec;
      for (const auto& child : fs::directory_iterator(target->parent_path(), ec))
        if (!written.count(child.path().native())) removeAll(child.path());
      continue;
    }
    if (base.rfind(".wh.", 0) == 0) {
      removeAll(target->parent_path() / base.substr(4));
      continue;
    }
    // A directory replaces nothing it already is; anything else replaces what is there.
    std::error_code ec;
    auto existing = fs::symlink_status(*target, ec);
    if (fs::exists(existing) && !(fs::is_directory(existing) && archive_entry_filetype(entry) == AE_IFDIR))
      removeAll(*target);
    for (std::string at = target->native(); at.size() > root.native().size() && written.insert(at).second;)
      at.resize(at.rfind('/'));
    archive_entry_set_pathname(entry, target->c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      auto linkTarget = safeJoin(root, link);
      if (!linkTarget) continue;
      archive_entry_set_hardlink(entry, linkTarget->c_str());
    }
    // An entry refused is left out; a file system that cannot take more fails the layer.
    auto checkWritten = [&](int written) {
      if (written >= ARCHIVE_WARN) return;
      int error = archive_errno(out);
      if (error != ENOSPC && error != EDQUOT && error != EIO && error != EROFS) return;
      std::string message = archive_error_string(out) ? archive_error_string(out) : std::strerror(error);
      cleanup();
      throw HostError(ErrorCode::internalError, "cannot apply layer " + layer.string() + ": " + message);
    };
    int written = archive_write_header(out, entry);
    checkWritten(written);
    if (written == ARCHIVE_OK && archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while (archive_read_data_block(in, &buf, &size, &offset) == ARCHIVE_OK) {
        written = static_cast<int>(archive_write_data_block(out, buf, size, offset));
        checkWritten(written);
        if (written != ARCHIVE_OK) break;
      }
    }
    checkWritten(archive_write_finish_entry(out));
  }
  if (rc != ARCHIVE_EOF) {
    std::string message = archive_error_string(in) ? archive_error_string(in) : "unknown error";
    cleanup();
    throw HostError(ErrorCode::internalError, "cannot read layer " + layer.string() + ": " + message);
  }
  report();
  cleanup();
}

void applyLayersOnImage(const fs::path& image, const fs::path& mountPoint, const std::vector<fs::path>& layers) {
  fs::create_directories(mountPoint);
  std::exception_ptr failure;
  // A thread of its own: the mount namespace it makes, and the mount in it, end with it.
  std::thread worker([&] {
    auto fail = [](const std::string& what) { throw HostError(ErrorCode::internalError, what + ": " + std::strerror(errno)); };
    try {
      if (::unshare(CLONE_NEWNS) != 0) fail("cannot make a mount namespace");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make mounts private");
      UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
      if (!backing) fail("cannot open " + image.string());
      UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
      if (!control) fail("cannot open /dev/loop-control");
      UniqueFd device;
      std::string devicePath;
      for (int attempt = 0; attempt < 16 && !device; ++attempt) {
        int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) fail("no free loop device");
        devicePath = "/dev/loop" + std::to_string(number);
        UniqueFd candidate(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
        if (!candidate) continue;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // detached once the file system lets go
        if (::ioctl(candidate.get(), LOOP_CONFIGURE, &config) == 0) device = std::move(candidate);
        else if (errno != EBUSY) fail("cannot set up " + devicePath);
      }
      if (!device) throw HostError(ErrorCode::internalError, "no free loop device");
      if (::mount(devicePath.c_str(), mountPoint.c_str(), "ext4", MS_NOATIME, nullptr) != 0)
        fail("cannot mount " + image.string());
      device = UniqueFd();
      try {
        for (const auto& layer : layers) applyLayer(layer, mountPoint);
        struct statvfs st{};
        if (::statvfs(mountPoint.c_str(), &st) != 0) fail("cannot read the file system of " + image.string());
        if (st.f_ffree < kSpareInodes) throw HostError(ErrorCode::internalError, "too few inodes left");
        if (::umount2(mountPoint.c_str(), 0) != 0) fail("cannot unmount " + image.string());
      } catch (...) {
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        throw;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  // Its journal was closed by the unmount; anything else is no image to hand out.
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
  if (!sb || sb->errors || sb->needsRecovery)
    throw HostError(ErrorCode::internalError, image.string() + " was not left clean by its unmount");
}

void makeExt4(const fs::path& tree, const fs::path& image) {
  constexpr std::uintmax_t block = ext4::kBlockSize;
  std::uintmax_t used = 0, entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) used += (it->file_size(ec) + block - 1) / block * block;
    used += block;
    ++entries;
  }
  // As large as a container's copy of it may grow, its content and a little room, the rest in
  // its balloon: the copy grows while it runs (ext4::inflateBalloon).
  std::uintmax_t size = ext4::spanFor(image, used);
  ext4::FormatterOptions options;
  options.journal = true;
  options.journalBytes = 16ull << 20;
  options.inodes = ext4::inodesFor(used, entries);
  options.room = ext4::kImageRoomBytes;
  for (int attempt = 0;; ++attempt) {
    size = (size + block - 1) / block * block;
    ext4::createImageFile(image, size);
    try {
      ext4::makeFileSystem(image, options, size / block, tree);
      break;
    } catch (const HostError&) {
      if (attempt == 3) throw;
      size *= 2;  // the estimate fell short
    }
  }
  ext4::inflateBalloon(image, options.room);
}

// ---------------------------------------------------------------- store

ImageStore::ImageStore(fs::path dataDirectory)
    : root_(std::move(dataDirectory)), blobs_(root_ / "content" / "blobs" / "sha256") {
  fs::create_directories(blobs_);
  fs::create_directories(root_ / "snapshots");
  sweepLeftovers();
  readReferences();
  // What earlier runs left unused (older builds, removed images whose snapshots stayed).
  std::lock_guard lock(mutex_);
  try {
    std::vector<std::string> blobs;
    auto freed = sweepUnused(&blobs);
    if (freed > 0) spdlog::info("gave back {} bytes that no image or container uses ({} blobs)", freed, blobs.size());
  } catch (const std::exception& e) {
    spdlog::warn("cannot tell what no image uses, nothing removed: {}", e.what());
  }
}

void ImageStore::sweepLeftovers() {
  // A blob is stored under its bare digest; any other name there is a write that never finished.
  std::error_code ec;
  std::vector<fs::path> partial;
  for (const auto& e : fs::directory_iterator(blobs_, ec))
    if (!oci::isValidDigest("sha256:" + e.path().filename().string())) partial.push_back(e.path());
  // Staging trees of loads and unpacks, and snapshot images not finished yet.
  for (const auto& e : fs::directory_iterator(root_ / "tmp", ec)) partial.push_back(e.path());
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec))
    if (fs::exists(e.path() / "snapshot.tmp", ec)) partial.push_back(e.path() / "snapshot.tmp");
  for (const auto& path : partial) {
    spdlog::info("removing {}, left by an interrupted write", path.string());
    removeAll(path);
  }
}

ImageStore::ImageStore(Daemon& daemon) : ImageStore(daemon.options().dataDirectory) { addRoutes(daemon); }

std::string ImageStore::normalize(const std::string& reference) {
  return oci::Reference::normalizeText(reference);
}

void ImageStore::readReferences() {
  auto path = root_ / "content" / "references.json";
  if (!fs::exists(path)) return;
  auto j = json::parse(readFile(path), nullptr, false);
  if (!j.is_object()) {
    spdlog::warn("ignoring unreadable {}", path.string());
    return;
  }
  for (auto& [k, v] : j.items()) references_[k] = v;
}

void ImageStore::writeReferences() const {
  json j = json::object();
  for (const auto& [k, v] : references_) j[k] = v;
  writeFileAtomic(root_ / "content" / "references.json", j.dump(2));
}

fs::path ImageStore::blobPath(const std::string& digest) const {
  if (!oci::isValidDigest(digest)) notFound("Content with digest " + digest + " not found");
  auto path = blobs_ / oci::digestHex(digest);
  if (!fs::exists(path)) notFound("Content with digest " + digest + " not found");
  return path;
}

std::string ImageStore::readBlob(const std::string& digest) const { return readFile(blobPath(digest)); }

json ImageStore::readJsonBlob(const std::string& digest) const {
  // A blob's content never changes under its digest, so its parsed form is kept; whether the
  // blob still exists is asked every time.
  auto path = blobPath(digest);
  {
    std::lock_guard lock(parsedMutex_);
    if (auto it = parsed_.find(digest); it != parsed_.end()) return it->second;
  }
  auto j = json::parse(readFile(path), nullptr, false);
  if (j.is_discarded()) throw HostError(ErrorCode::internalError, "blob " + digest + " is not valid JSON");
  std::lock_guard lock(parsedMutex_);
  if (parsed_.size() >= kParsedBlobsKept) parsed_.clear();
  parsed_.emplace(digest, j);
  return j;
}

std::string ImageStore::putBlob(const std::string& bytes) {
  auto digest = oci::sha256Digest(bytes);
  auto path = blobs_ / oci::digestHex(digest);
  if (!fs::exists(path)) writeFileAtomic(path, bytes);
  return digest;
}

void ImageStore::importBlob(const fs::path& source, const std::string& digest) {
  auto path = blobs_ / oci::digestHex(digest);
  if (fs::exists(path)) return;
  if (oci::sha256DigestOfFile(source) != digest)
    throw HostError(ErrorCode::invalidArgument, "blob " + digest + " does not match its digest");
  // A name of its own, so that two loads of one blob never remove each other's copy.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  UniqueFd made(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!made) throw HostError(ErrorCode::internalError, "cannot create a file beside " + path.string());
  try {
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, path);
  } catch (...) {
    removeAll(tmp);  // a partial copy (no space left) goes at once
    throw;
  }
}

std::vector<ImageRecord> ImageStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ImageRecord> out;
  for (const auto& [ref, d] : references_) out.push_back(ImageRecord{ref, d});
  return out;
}

ImageRecord ImageStore::get(const std::string& reference) const {
  std::string key;
  try {
    key = normalize(reference);
  } catch (const HostError&) {
    notFound("image not found: " + reference);
  }
  std::lock_guard lock(mutex_);
  auto it = references_.find(key);
  if (it == references_.end()) notFound("image not found: " + reference);
  return ImageRecord{it->first, it->second};
}

std::vector<ImageRecord> ImageStore::load(const fs::path& path, const ProgressHandler& progress) {
  auto keeping = keepNewContent();
  TempDir extracted;
  fs::path layout = path;
  if (!fs::is_directory(path)) {
    if (!fs::exists(path)) throw HostError(ErrorCode::notFound, "no such file: " + path.string());
    extracted = TempDir(root_ / "tmp");
    applyLayer(path, extracted.path());
    layout = extracted.path();
  }
  if (!fs::exists(layout / "index.json") || !fs::exists(layout / "oci-layout"))
    throw HostError(ErrorCode::invalidArgument, path.string() + " is not an OCI image layout");
  auto index = json::parse(readFile(layout / "index.json"), nullptr, false);
  if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array())
    throw HostError(ErrorCode::invalidArgument, "invalid index.json in " + path.string());
  // Every blob of the layout, verified, then the named entries.
  auto layoutBlobs = layout / "blobs" / "sha256";
  std::error_code ec;
  struct LayoutBlob {
    fs::path path;
    std::string digest;
    std::int64_t size;
  };
  std::vector<LayoutBlob> blobs;
  std::int64_t totalBytes = 0;
  for (const auto& e : fs::directory_iterator(layoutBlobs, ec)) {
    std::string digest = "sha256:" + e.path().filename().string();
    if (!oci::isValidDigest(digest) || !e.is_regular_file()) continue;
    blobs.push_back(LayoutBlob{e.path(), digest, static_cast<std::int64_t>(e.file_size(ec))});
    totalBytes += blobs.back().size;
  }
  if (progress)
    progress({ProgressEvent{"add-total-items", static_cast<std::int64_t>(blobs.size())},
              ProgressEvent{"add-total-size", totalBytes}});
  for (const auto& blob : blobs) {
    importBlob(blob.path, blob.digest);
    if (progress) progress({ProgressEvent{"add-size", blob.size}, ProgressEvent{"add-items", 1}});
  }
  std::vector<ImageRecord> loaded;
  std::lock_guard lock(mutex_);
  for (auto entry : index["manifests"]) {
    auto digest = entry.value("digest", "");
    if (!oci::isValidDigest(digest) || !fs::exists(blobs_ / oci::digestHex(digest)))
      throw HostError(ErrorCode::invalidArgument, "layout entry " + digest + " has no blob");
    std::string name;
    if (entry.contains("annotations")) {
      auto& a = entry["annotations"];
      name = a.value(imageops::annotation::kImageName, "");
      if (name.empty()) name = a.value(imageops::annotation::kRefName, "");
    }
    // An entry without a name stays, under the name of an unnamed image.
    auto key = name.empty() ? std::string(oci::kUnnamedPrefix) + digest : normalize(name);
    json descriptor{{"mediaType", entry.value("mediaType", std::string(oci::mediatype::kOciManifest))},
                    {"digest", digest},
                    {"size", entry.value("size", 0)}};
    assign(key, descriptor);
    loaded.push_back(ImageRecord{key, descriptor});
  }
  writeReferences();
  return loaded;
}

json ImageStore::index(const ImageRecord& image) const {
  const auto& d = image.descriptor;
  if (isIndexDescriptor(d)) return readJsonBlob(d.value("digest", ""));
  // A single manifest: an index of one, with the platform its configuration says.
  auto manifest = readJsonBlob(d.value("digest", ""));
  json entry = d;
  if (manifest.contains("config")) {
    auto config = readJsonBlob(manifest["config"].value("digest", ""));
    entry["platform"] = json{{"os", config.value("os", "linux")}, {"architecture", config.value("architecture", "")}};
    if (config.contains("variant")) entry["platform"]["variant"] = config["variant"];
  }
  return json{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex}, {"manifests", json::array({entry})}};
}

std::string ImageStore::manifestDigest(const ImageRecord& image, const Platform& platform) const {
  auto idx = index(image);
  for (const auto& entry : idx["manifests"]) {
    auto p = entryPlatform(entry);
    if (p && *p == platform) return entry.value("digest", "");
  }
  notFound("image " + image.reference + " does not support required platforms: " + platform.description());
}

json ImageStore::manifest(const ImageRecord& image, const Platform& platform) const {
  return readJsonBlob(manifestDigest(image, platform));
}

json ImageStore::config(const ImageRecord& image, const Platform& platform) const {
  auto m = manifest(image, platform);
  auto digest = m.contains("config") ? m["config"].value("digest", "") : "";
  try {
    return readJsonBlob(digest);
  } catch (const HostError& e) {
    if (e.code() == ErrorCode::notFound) notFound("image config blob missing: " + digest);
    throw;
  }
}

void ImageStore::checkContent(const ImageRecord& image, const Platform& platform) const {
  auto manifest = readJsonBlob(manifestDigest(image, platform));
  if (manifest.contains("config")) blobPath(manifest["config"].value("digest", ""));
  for (const auto& layer : manifest.value("layers", json::array())) blobPath(layer.value("digest", ""));
}

ImageRecord ImageStore::fetch(const std::string& reference, const Platform& platform,
                              const std::function<ImageRecord()>& pull) const {
  auto missing = [](const HostError& e) {
    return e.code() == ErrorCode::notFound && e.message().rfind("Content with digest ", 0) == 0;
  };
  std::optional<ImageRecord> image;
  try {
    image = get(reference);
    checkContent(*image, platform);
    return *image;
  } catch (const HostError& e) {
    bool absent = !image && e.code() == ErrorCode::notFound;
    if (!pull || !(absent || missing(e))) throw;
    spdlog::info("fetching {} for {}: {}", reference, platform.description(), e.message());
  }
  return pull();
}

std::optional<SnapshotInfo> ImageStore::finishedSnapshot(const fs::path& dir) {
  // The record is written last and removed first, and names the image beside it.
  std::error_code ec;
  auto infoPath = dir / "snapshot-info";
  if (!fs::is_regular_file(infoPath, ec)) return std::nullopt;
  auto record = json::parse(readFile(infoPath), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  SnapshotInfo info;
  try {
    info = record.get<SnapshotInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (fs::path(info.source) != dir / "snapshot" || !fs::is_regular_file(info.source, ec)) return std::nullopt;
  return info;
}

SnapshotInfo ImageStore::unpack(const ImageRecord& image, const Platform& platform, const ProgressHandler& progress) {
  auto digest = manifestDigest(image, platform);
  auto held = holdHex(oci::digestHex(digest));
  std::lock_guard lock(unpackMutex_);
  return unpackManifest(digest, platform, progress);
}

std::vector<std::string> ImageStore::layerDigests(const std::string& manifestDigest) const {
  std::vector<std::string> digests;
  for (const auto& layer : readJsonBlob(manifestDigest).value("layers", json::array()))
    digests.push_back(layer.value("digest", ""));
  return digests;
}

std::optional<ImageStore::Base> ImageStore::baseFor(const std::string& digest, const std::vector<std::string>& layers,
                                                    const Platform& platform) const {
  std::optional<Base> best;
  auto consider = [&](const std::string& candidate, bool unpacked) {
    if (candidate == digest) return;
    std::vector<std::string> theirs;
    try {
      theirs = layerDigests(candidate);
    } catch (const std::exception&) {
      return;
    }
    if (theirs.empty() || theirs.size() > layers.size() || !std::equal(theirs.begin(), theirs.end(), layers.begin()))
      return;
    // The longest prefix; one already unpacked before one that is not.
    if (best && (best->layers > theirs.size() || (best->layers == theirs.size() && (best->unpacked || !unpacked))))
      return;
    best = Base{candidate, theirs.size(), unpacked};
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) {
    auto candidate = "sha256:" + e.path().filename().string();
    if (oci::isValidDigest(candidate) && finishedSnapshot(e.path())) consider(candidate, true);
  }
  // A named image whose layers begin ours (the image a build started from) is unpacked first
  // when none is: later images of the same base start from it too.
  std::vector<json> named;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, d] : references_) named.push_back(d);
  }
  for (const auto& d : named) {
    try {
      auto candidate = manifestDigest(ImageRecord{"", d}, platform);
      if (!finishedSnapshot(root_ / "snapshots" / oci::digestHex(candidate)) && layerDigests(candidate).size() < layers.size())
        consider(candidate, false);
    } catch (const std::exception&) {
    }
  }
  return best;
}

SnapshotInfo ImageStore::unpackManifest(const std::string& digest, const Platform& platform,
                                        const ProgressHandler& progress) {
  auto dir = root_ / "snapshots" / oci::digestHex(digest);
  auto infoPath = dir / "snapshot-info";
  if (auto made = finishedSnapshot(dir)) return *made;
  removeAll(dir);  // what an earlier unpack or removal left half done is made again
  auto manifestJson = readJsonBlob(digest);
  auto layers = manifestJson.value("layers", json::array());
  std::vector<std::string> digests;
  std::vector<fs::path> layerPaths;
  std::vector<std::int64_t> layerBytes;
  std::int64_t totalBytes = 0;
  std::error_code ec;
  for (const auto& layer : layers) {
    digests.push_back(layer.value("digest", ""));
    layerPaths.push_back(blobPath(digests.back()));
    layerBytes.push_back(static_cast<std::int64_t>(fs::file_size(layerPaths.back(), ec)));
    totalBytes += layerBytes.back();
  }
  if (progress)
    progress({ProgressEvent{"add-total-items", static_cast<std::int64_t>(layerPaths.size())},
              ProgressEvent{"add-total-size", totalBytes}});
  // Byte events at most every 4 MiB of a layer, so a large layer sends a bounded stream.
  constexpr std::int64_t kReportEvery = 4 << 20;
  std::int64_t unreported = 0;
  std::function<void(std::int64_t)> consumed;
  if (progress)
    consumed = [&](std::int64_t bytes) {
      unreported += bytes;
      if (unreported < kReportEvery) return;
      progress({ProgressEvent{"add-size", unreported}});
      unreported = 0;
    };
  auto layerDone = [&](std::size_t i, bool whole) {
    if (!progress) return;
    std::vector<ProgressEvent> done;
    if (whole) unreported = layerBytes[i];
    if (unreported > 0) done.push_back(ProgressEvent{"add-size", unreported});
    done.push_back(ProgressEvent{"add-items", 1});
    progress(done);
    unreported = 0;
  };
  fs::create_directories(dir);
  auto imagePath = dir / "snapshot";
  auto tmpImage = dir / "snapshot.tmp";
  auto record = [&] {
    fs::rename(tmpImage, imagePath);
    SnapshotInfo info;
    info.source = imagePath.string();
    writeFileAtomic(infoPath, json(info).dump(2));
    return info;
  };

  // From a copy of the snapshot of the layers ours begin with, when there is one.
  std::optional<Base> base;
  try {
    base = baseFor(digest, digests, platform);
  } catch (const std::exception& e) {
    spdlog::warn("cannot look for a snapshot to start {} from: {}", digest, e.what());
  }
  if (base) {
    auto hold = holdHex(oci::digestHex(base->digest));
    std::optional<SnapshotInfo> from;
    try {
      from = base->unpacked ? finishedSnapshot(root_ / "snapshots" / oci::digestHex(base->digest))
                            : unpackManifest(base->digest, platform, {});
    } catch (const std::exception& e) {
      spdlog::warn("cannot unpack {} to start {} from: {}", base->digest, digest, e.what());
    }
    if (from) {
      std::vector<fs::path> rest(layerPaths.begin() + static_cast<std::ptrdiff_t>(base->layers), layerPaths.end());
      const auto started = std::chrono::steady_clock::now();
      try {
        if (ext4::errorsMarked(from->source)) throw HostError(ErrorCode::internalError, "its snapshot is marked with errors");
        ext4::copyImage(from->source, tmpImage);
        {
          UniqueFd fd(::open(tmpImage.c_str(), O_RDONLY | O_CLOEXEC));
          auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
          if (!sb || sb->errors || sb->needsRecovery)
            throw HostError(ErrorCode::internalError, "its snapshot's file system is not clean");
        }
        if (!ext4::releaseBalloon(tmpImage)) throw HostError(ErrorCode::internalError, "its snapshot has no balloon");
        applyLayersOnImage(tmpImage, dir / "mount", rest);
        ext4::inflateBalloon(tmpImage, ext4::kImageRoomBytes);
        syncFile(tmpImage);
        removeAll(dir / "mount");
        // Progress once it is made: a fall-back to the whole unpack reports its own.
        for (std::size_t i = 0; i < layerPaths.size(); ++i) layerDone(i, true);
        spdlog::info("snapshot {}: the snapshot of {} and {} more layers, in {:.0f} ms", digest, base->digest, rest.size(),
                     hostservice::detail::msSince(started));
        return record();
      } catch (const std::exception& e) {
        spdlog::warn("snapshot {} is made from all its layers: it cannot start from {}: {}", digest, base->digest,
                     e.what());
        removeAll(dir);
        fs::create_directories(dir);
      }
    }
  }

  TempDir staging(root_ / "tmp");
  auto tree = staging.path() / "rootfs";
  fs::create_directories(tree);
  for (std::size_t i = 0; i < layerPaths.size(); ++i) {
    applyLayer(layerPaths[i], tree, consumed);
    layerDone(i, false);
  }
  makeExt4(tree, tmpImage);
  return record();
}

ImageRecord ImageStore::tag(const std::string& existing, const std::string& newReference) {
  auto image = get(existing);
  auto key = normalize(newReference);
  std::lock_guard lock(mutex_);
  assign(key, image.descriptor);
  writeReferences();
  return ImageRecord{key, image.descriptor};
}

bool ImageStore::named(const std::string& digest) const {
  return std::any_of(references_.begin(), references_.end(),
                     [&](const auto& entry) { return entry.second.value("digest", "") == digest; });
}

void ImageStore::assign(const std::string& key, const json& descriptor) {
  auto digest = descriptor.value("digest", "");
  std::optional<json> before;
  if (auto it = references_.find(key); it != references_.end() && it->second.value("digest", "") != digest)
    before = it->second;
  references_[key] = descriptor;
  if (!oci::isUnnamedReference(key)) references_.erase(std::string(oci::kUnnamedPrefix) + digest);
  if (!before) return;
  auto older = before->value("digest", "");
  if (oci::isValidDigest(older) && !named(older)) references_[std::string(oci::kUnnamedPrefix) + older] = *before;
}

void ImageStore::remove(const std::string& reference, bool garbageCollect) {
  auto image = get(reference);
  {
    std::lock_guard lock(mutex_);
    references_.erase(image.reference);
    writeReferences();
  }
  if (garbageCollect) cleanupOrphanedBlobs();
}

void ImageStore::release(const std::string& source) {
  auto hex = snapshotHex(root_ / "snapshots", source);
  if (!hex) return;
  std::lock_guard lock(mutex_);
  auto digest = "sha256:" + *hex;
  for (const auto& [_, d] : references_)
    if (reachable(d).count(digest)) return;
  sweepUnused(nullptr);
}

std::set<std::string> ImageStore::reachable(const json& descriptor) const {
  std::set<std::string> out;
  std::vector<json> todo{descriptor};
  while (!todo.empty()) {
    auto d = todo.back();
    todo.pop_back();
    auto digest = d.value("digest", "");
    if (!oci::isValidDigest(digest) || !out.insert(digest).second) continue;
    if (!fs::exists(blobs_ / oci::digestHex(digest))) continue;
    auto mt = mediaTypeOf(d);
    if (oci::mediatype::isIndex(mt)) {
      for (const auto& m : readJsonBlob(digest).value("manifests", json::array())) todo.push_back(m);
    } else if (oci::mediatype::isManifest(mt)) {
      auto m = readJsonBlob(digest);
      if (m.contains("config")) out.insert(m["config"].value("digest", ""));
      for (const auto& l : m.value("layers", json::array())) out.insert(l.value("digest", ""));
    }
  }
  return out;
}

ImageStore::ContainerUse ImageStore::containerUse() const {
  ContainerUse use;
  auto note = [&](const json& source) {
    if (!source.is_string()) return;
    if (auto hex = snapshotHex(root_ / "snapshots", source.get<std::string>())) use.snapshots.insert(*hex);
  };
  auto read = [](const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return json();
    try {
      return json::parse(readFile(file), nullptr, false);
    } catch (const std::exception&) {
      return json();
    }
  };
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root_ / "containers", ec)) {
    if (dir.path().filename().string().starts_with(".")) continue;  // what removals moved aside
    // The runtime configuration names the snapshot the root comes from; the record names it too.
    auto runtime = read(dir.path() / "runtime-configuration.json");
    if (runtime.is_object() && runtime.contains("containerRootFilesystem") && runtime["containerRootFilesystem"].is_object())
      note(runtime["containerRootFilesystem"].value("source", json()));
    auto record = read(dir.path() / "config.json");
    if (!record.is_object()) continue;
    note(record.value("rootfsSource", json()));
    auto configuration = record.value("configuration", json());
    auto image = configuration.is_object() ? configuration.value("image", json()) : json();
    if (image.is_object() && image.contains("descriptor") && image["descriptor"].is_object())
      use.images.push_back(image["descriptor"]);
  }
  return use;
}

std::uint64_t ImageStore::sweepUnused(std::vector<std::string>* deletedBlobs) {
  // Everything kept is known before anything goes: a document that cannot be read removes nothing.
  auto use = containerUse();
  std::set<std::string> keep;
  for (const auto& [_, d] : references_) keep.merge(reachable(d));
  for (const auto& d : use.images) keep.merge(reachable(d));
  std::set<std::string> snapshots = use.snapshots;
  snapshots.insert(heldSnapshots_.begin(), heldSnapshots_.end());
  for (const auto& hex : snapshots)
    keep.merge(reachable(json{{"mediaType", oci::mediatype::kOciManifest}, {"digest", "sha256:" + hex}}));

  std::uint64_t freed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) {
    auto hex = e.path().filename().string();
    if (snapshots.count(hex) || keep.count("sha256:" + hex)) continue;
    auto bytes = allocatedBytes(e.path());
    spdlog::info("removing snapshot {}: no image or container uses it", hex);
    fs::remove(e.path() / "snapshot-info", ec);  // first: a removal cut short is never taken as made
    removeAll(e.path());
    freed += bytes;
  }
  if (storing_ > 0) {
    blobSweepOwed_ = true;  // a store in progress may need what looks unused now
    return freed;
  }
  for (const auto& e : fs::directory_iterator(blobs_, ec)) {
    std::string digest = "sha256:" + e.path().filename().string();
    if (!oci::isValidDigest(digest) || keep.count(digest)) continue;
    freed += allocatedBytes(e.path());
    fs::remove(e.path(), ec);
    if (deletedBlobs) deletedBlobs->push_back(digest);
  }
  return freed;
}

std::pair<std::vector<std::string>, std::uint64_t> ImageStore::cleanupOrphanedBlobs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> deleted;
  auto freed = sweepUnused(&deleted);
  return {deleted, freed};
}

std::shared_ptr<void> ImageStore::keepNewContent() {
  std::lock_guard lock(mutex_);
  ++storing_;
  return std::shared_ptr<void>(this, [this](void*) {
    std::lock_guard lock(mutex_);
    if (--storing_ > 0 || !blobSweepOwed_) return;
    blobSweepOwed_ = false;
    try {
      sweepUnused(nullptr);
    } catch (const std::exception& e) {
      spdlog::warn("cannot remove unused blobs: {}", e.what());
    }
  });
}

std::shared_ptr<void> ImageStore::holdHex(std::string hex) {
  std::lock_guard lock(mutex_);
  auto held = heldSnapshots_.insert(std::move(hex));
  return std::shared_ptr<void>(this, [this, held](void*) {
    std::lock_guard lock(mutex_);
    heldSnapshots_.erase(held);
  });
}

std::shared_ptr<void> ImageStore::holdSnapshot(const ImageRecord& image, const Platform& platform) {
  return holdHex(oci::digestHex(manifestDigest(image, platform)));
}

ImageDiskUsage ImageStore::diskUsage(const std::set<std::string>& activeReferences,
                                     const std::set<std::string>& hiddenReferences) const {
  std::set<std::string> active;
  for (const auto& r : activeReferences) {
    try {
      active.insert(normalize(r));
    } catch (const HostError&) {
    }
  }
  std::lock_guard lock(mutex_);
  ImageDiskUsage u;
  std::set<std::string> activeBlobs, hiddenBlobs, shownBlobs;
  for (const auto& [ref, d] : references_) {
    if (hiddenReferences.count(ref)) {
      hiddenBlobs.merge(reachable(d));
      continue;
    }
    ++u.totalCount;
    if (active.count(ref)) {
      ++u.activeCount;
      activeBlobs.merge(reachable(d));
    }
  }
  if (!hiddenBlobs.empty()) {
    for (const auto& [ref, d] : references_)
      if (!hiddenReferences.count(ref)) shownBlobs.merge(reachable(d));
  }
  auto add = [&](const fs::path& path, std::uint64_t size) {
    auto digest = "sha256:" + path.filename().string();
    if (hiddenBlobs.count(digest) && !shownBlobs.count(digest)) return;
    u.totalSize += size;
    if (!activeBlobs.count(digest)) u.reclaimableSize += size;
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(blobs_, ec)) add(e.path(), e.file_size(ec));
  for (const auto& e : fs::directory_iterator(root_ / "snapshots", ec)) add(e.path(), allocatedBytes(e.path()));
  return u;
}

void ImageStore::ensureEmptyImage(const std::string& reference, const Platform& platform) {
  auto keeping = keepNewContent();
  auto key = normalize(reference);
  {
    std::lock_guard lock(mutex_);
    if (references_.count(key)) return;
  }
  json config{{"architecture", platform.architecture},
              {"os", platform.os},
              {"config", json::object()},
              {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}};
  auto configBytes = config.dump();
  auto configDigest = putBlob(configBytes);
  json manifest{{"schemaVersion", 2},
                {"mediaType", oci::mediatype::kOciManifest},
                {"config", {{"mediaType", oci::mediatype::kOciConfig}, {"digest", configDigest}, {"size", configBytes.size()}}},
                {"layers", json::array()}};
  auto manifestBytes = manifest.dump();
  auto manifestDigest = putBlob(manifestBytes);
  json entry{{"mediaType", oci::mediatype::kOciManifest}, {"digest", manifestDigest}, {"size", manifestBytes.size()},
             {"platform", platform}};
  json index{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex}, {"manifests", json::array({entry})}};
  auto indexBytes = index.dump();
  auto indexDigest = putBlob(indexBytes);
  std::lock_guard lock(mutex_);
  assign(key, json{{"mediaType", oci::mediatype::kOciIndex}, {"digest", indexDigest}, {"size", indexBytes.size()}});
  writeReferences();
}

// ---------------------------------------------------------------- routes

namespace {

// The references of the images the service keeps for itself (its builder's and the init image),
// as the configuration names them: the server's image lists leave out a reference equal to one
// of these, never a digest reference.
std::set<std::string> systemImageReferences(const fs::path& dataDirectory) {
  SystemConfiguration config;
  try {
    config = loadSystemConfiguration(dataDirectory);
  } catch (const HostError& e) {
    spdlog::warn("system images named by the defaults: {}", e.what());
  }
  std::set<std::string> references;
  for (const auto& reference : {config.build.image, config.init.image})
    if (reference.find("@sha256:") == std::string::npos) references.insert(reference);
  return references;
}

}  // namespace

void ImageStore::addRoutes(Daemon& d) {
  d.addRoute("imageList", [this](Request&) -> Task<Reply> {
    Reply r;
    r.body["images"] = list();
    co_return r;
  });
  d.addRoute("imageGet", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["image"] = get(requireString(req.body, "reference"));
    co_return r;
  });
  d.addRoute("imageLoad", [this, &d](Request& req) -> Task<Reply> {
    fs::path path = requireString(req.body, "path");
    auto job = [this, path, progress = d.progressRelay(req)] { return load(path, progress); };
    auto images = co_await d.offload(job);
    Reply r;
    r.body["images"] = images;
    co_return r;
  });
  d.addRoute("imageFetch", [this, &d](Request& req) -> Task<Reply> {
    auto reference = requireString(req.body, "reference");
    auto platform = require<Platform>(req.body, "platform");
    // With a scheme, what the store lacks is pulled from the registry.
    std::function<ImageRecord()> pull;
    if (req.body.contains("scheme") && !req.body["scheme"].is_null()) {
      PullOptions options;
      options.scheme = require<RegistrySchemeKind>(req.body, "scheme");
      options.maxConcurrentDownloads = req.body.value("maxConcurrentDownloads", kMaxConcurrentTransfers);
      pull = [&d, reference, platform, options] { return d.transfers().pull(reference, platform, options); };
    }
    auto job = [this, &reference, &platform, &pull] { return fetch(reference, platform, pull); };
    Reply r;
    r.body["image"] = co_await d.offload(job);
    co_return r;
  });
  d.addRoute("imageUnpack", [this, &d](Request& req) -> Task<Reply> {
    auto image = require<ImageRecord>(req.body, "image");
    auto platform = require<Platform>(req.body, "platform");
    auto job = [this, image, platform, progress = d.progressRelay(req)] { return unpack(image, platform, progress); };
    auto info = co_await d.offload(job);
    Reply r;
    r.body["snapshot"] = info;
    co_return r;
  });
  d.addRoute("imageIndex", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["index"] = index(require<ImageRecord>(req.body, "image"));
    co_return r;
  });
  d.addRoute("imageManifest", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["manifest"] = manifest(require<ImageRecord>(req.body, "image"), require<Platform>(req.body, "platform"));
    co_return r;
  });
  d.addRoute("imageConfig", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["config"] = config(require<ImageRecord>(req.body, "image"), require<Platform>(req.body, "platform"));
    co_return r;
  });
  d.addRoute("imageContent", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["path"] = blobPath(requireString(req.body, "digest")).string();
    co_return r;
  });
  d.addRoute("imageTag", [this, &d](Request& req) -> Task<Reply> {
    auto job = [this, existing = requireString(req.body, "reference"), wanted = requireString(req.body, "newReference")] {
      return tag(existing, wanted);
    };
    Reply r;
    r.body["image"] = co_await d.offload(job);
    co_return r;
  });
  d.addRoute("imageDelete", [this, &d](Request& req) -> Task<Reply> {
      auto job = [this, reference = requireString(req.body, "reference"), collect = req.body.value("garbageCollect", false)] {
      remove(reference, collect);
    };
    co_await d.offload(job);
    co_return Reply{};
  });
  d.addRoute("imageCleanup", [this, &d](Request&) -> Task<Reply> {
    auto job = [this] { return cleanupOrphanedBlobs(); };
    auto [deleted, freed] = co_await d.offload(job);
    Reply r;
    r.body["deleted"] = deleted;
    r.body["freed"] = freed;
    co_return r;
  });
  d.addRoute("imageDiskUsage", [this, &d](Request& req) -> Task<Reply> {
    auto refs = req.body.value("activeReferences", std::set<std::string>{});
    auto job = [this, refs] { return diskUsage(refs, systemImageReferences(root_)); };
    auto usage = co_await d.offload(job);
    Reply r;
    r.body = usage;
    co_return r;
  });
}

}  // namespace hostservice::daemon
