#pragma once
// buildah's storage as builderd reads it: the driver chosen for the storage directory, the
// image and layer tables, each layer's size on disk, the records of what builderd keeps (base
// images by digest, the last result of each tag), and the OCI archive of a built image.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace builderd {

inline constexpr const char* kStorageRoot = "/var/lib/containers/storage";
// Where buildah finds the storage's driver (CONTAINERS_STORAGE_CONF): the builder's root is
// read-only, its /run a tmpfs.
inline constexpr const char* kStorageConfig = "/run/containers/storage.conf";

struct Layer {
  std::string id;
  std::string parent;
  std::string diffDigest;
  std::string created;
};

struct Image {
  std::string id;
  std::string layer;  // top layer, empty for an image without layers
};

// What builderd keeps: base images by ID ("sha256:" less config digest) with the name they were
// given, the result of each tag. Images outside these and their layer chains are cache a prune
// may take. `builds` remembers the result of each whole-build key (BuildKey.hpp).
struct Records {
  std::map<std::string, std::string> bases;    // image ID -> reference
  std::map<std::string, std::string> results;  // tag -> image ID
  std::map<std::string, std::string> builds;   // build key -> image ID
  nlohmann::json toJson() const;
  static Records fromJson(const nlohmann::json& j);
};

// An flock on the storage's lock file: builds share it, pruning holds it alone.
class StorageLock {
 public:
  StorageLock(const std::filesystem::path& root, bool exclusive);
  ~StorageLock();
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

 private:
  int fd_ = -1;
};

class Storage {
 public:
  Storage(std::filesystem::path root, std::string driver);
  // The driver named in kStorageConfig ("vfs" when it names none).
  static Storage configured(std::filesystem::path root = kStorageRoot);
  // Chooses overlay when an overlay mount works in the storage directory, else vfs; writes the
  // choice to kStorageConfig and removes what another driver left.
  static Storage choose(std::filesystem::path root = kStorageRoot);

  // An image store read beside this one, as buildah is told to (a build's standing bases): its
  // images count in hasWholeImage and imageData, never in images() and layers().
  void readBeside(std::filesystem::path store) { beside_ = std::move(store); }
  // Layers and image items held elsewhere (a build's bases, whose staging has them): they count in
  // hasWholeImage and imageData too.
  void knowElsewhere(std::set<std::string> layers, std::map<std::string, std::map<std::string, std::string>> items) {
    elsewhereLayers_ = std::move(layers);
    elsewhereItems_ = std::move(items);
  }

  const std::string& driver() const { return driver_; }
  const std::filesystem::path& root() const { return root_; }
  std::vector<Image> images() const;
  std::map<std::string, Layer> layers() const;
  bool hasImage(const std::string& id) const;
  // The image is stored with every layer of its chain (here or beside).
  bool hasWholeImage(const std::string& id) const;
  // The layer and its ancestors.
  static std::set<std::string> chain(const std::string& top, const std::map<std::string, Layer>& layers);
  // Bytes the layer takes on disk (its files and its tar-split record).
  std::int64_t layerDiskUsage(const std::string& id) const;
  // What is wrong with the layer's files on disk (missing, shorter than its tar-split record
  // says, its overlay link or lower file empty: what a power cut leaves of files never synced);
  // none when they are whole.
  std::optional<std::string> layerFault(const std::string& id, const Layer& layer) const;
  // The layers of the storage with a fault, and the fault.
  std::map<std::string, std::string> brokenLayers() const;
  // A stored item of an image ("manifest", "sha256:<config>").
  std::string imageData(const std::string& imageId, const std::string& key) const;

  // builderd's records. One that cannot be read is kept aside and rebuilt from the storage:
  // every image it holds is kept (as a base) until a prune with --all.
  Records records() const;
  void saveRecords(const Records& records) const;
  // Throws UnreadableRecords, with the reason, when buildah's image or layer records cannot be read.
  void checkRecords() const;
  // Keeps buildah's records that cannot be read aside and removes the rest of the driver's
  // storage, which they alone named, with builderd's records of it.
  void clearUnreadable() const;

  // The digests of the image's layers, as its manifest names them.
  std::vector<std::string> layerDigests(const std::string& imageId) const;
  // Writes image `imageId` as an OCI archive at `destination`, named `tag`. A layer whose
  // uncompressed digest `bases` maps to a descriptor is written as that descriptor (the base
  // image's blob, which the image store holds); blobs whose digest is in `known` are left out.
  void writeArchive(const std::string& imageId, const std::string& tag,
                    const std::map<std::string, nlohmann::json>& bases, const std::set<std::string>& known,
                    const std::filesystem::path& destination) const;

 private:
  std::filesystem::path layerFiles(const std::string& id) const;
  static std::vector<Image> imagesIn(const std::filesystem::path& root, const std::string& driver);
  static std::map<std::string, Layer> layersIn(const std::filesystem::path& root, const std::string& driver);
  std::filesystem::path root_;
  std::string driver_;
  std::optional<std::filesystem::path> beside_;
  std::set<std::string> elsewhereLayers_;
  std::map<std::string, std::map<std::string, std::string>> elsewhereItems_;  // image ID -> key -> bytes
};

// A layer whose files are not what its records say.
struct BrokenLayer : std::runtime_error {
  BrokenLayer(std::string id, const std::string& why) : std::runtime_error(why), layer(std::move(id)) {}
  std::string layer;
};

// A record of the storage that cannot be read (torn by a power cut, cut short by a full disk):
// never taken for an empty one, nor written over.
struct UnreadableRecords : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `manifest` (a docker image manifest, or an OCI one) with the OCI media types of its own, its
// configuration's and its layers'.
nlohmann::json ociManifest(nlohmann::json manifest);

// The storage's files: read whole, replaced whole and durably (hostservice/detail/AtomicFile.hpp),
// read as JSON (`missing` when the file is not there; UnreadableRecords, with the reason, when it
// cannot be parsed or is not of `missing`'s type).
std::string readFile(const std::filesystem::path& path);
void writeFileAtomic(const std::filesystem::path& path, const std::string& bytes);
// A lock file made where it is missing and never replaced: a lock held on it stays a lock.
void createLockFile(const std::filesystem::path& path);
nlohmann::json readRecordsFile(const std::filesystem::path& path, nlohmann::json missing);
// Moves `path` aside under the first free name of "<name>.unreadable", "<name>.unreadable.2", …;
// gives that name.
std::filesystem::path keepAside(const std::filesystem::path& path);
// The file name under which the store keeps an item of an image.
std::string itemFileName(const std::string& key);
// SHA-256 of the bytes, as lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Bytes as lower-case hexadecimal digits.
std::string hexDigits(const unsigned char* bytes, std::size_t size);

// The pieces of `text` between each `separator` (none after a last separator).
std::vector<std::string_view> pieces(std::string_view text, char separator);

// Bytes on disk of a file tree (each inode once).
std::int64_t diskUsage(const std::filesystem::path& path);

}  // namespace builderd
