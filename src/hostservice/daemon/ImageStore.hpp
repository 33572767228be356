#pragma once
// The local image store: content store (content/blobs/sha256/), references
// (content/references.json), OCI layout load and snapshot unpack (snapshots/<manifest hex>/).
// Thread-safe: one mutex guards the reference table; blob files are written once.
//
// What an image leaves: a reference moved to other content (a rebuilt, re-pulled, re-loaded or
// re-tagged name) leaves the older image as "untagged@<digest>" (dangling) when nothing else
// names it; the clean-up removes the snapshots and blobs that no image and no container uses
// (a container's use is read from containers/<id>/: the snapshot its root file system comes
// from and its image). Opening the store runs the clean-up once, and so does the removal of a
// container whose snapshot no image names.

#include "LayerApplier.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/Platform.hpp>
#include <hostservice/detail/AtomicFile.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hostservice::daemon {

class Daemon;
struct Request;
struct Reply;
struct LayerInput;
class UnpackProgress;

class ImageStore {
 public:
  explicit ImageStore(Daemon& daemon);
  // Without routes, for tests.
  explicit ImageStore(std::filesystem::path dataDirectory);

  std::vector<ImageRecord> list() const;
  ImageRecord get(const std::string& reference) const;
  // Progress while loading: "add-total-items"/"add-total-size" for the layout's blobs, then
  // "add-size" and "add-items" as each is stored.
  std::vector<ImageRecord> load(const std::filesystem::path& path, const ProgressHandler& progress = {});
  // The image when the store holds every blob of the platform's manifest (the manifest, its
  // configuration and its layers). Content missing for a platform the image names, or an
  // image not stored at all, is brought by `pull` when one is given; a platform the stored
  // image does not name fails with notFound "... does not support required platforms: ...".
  ImageRecord fetch(const std::string& reference, const Platform& platform,
                    const std::function<ImageRecord()>& pull = {}) const;
  // notFound "Content with digest <digest> not found" for the first blob of the platform's
  // manifest that the store lacks.
  void checkContent(const ImageRecord& image, const Platform& platform) const;
  nlohmann::json index(const ImageRecord& image) const;
  nlohmann::json manifest(const ImageRecord& image, const Platform& platform) const;
  std::string manifestDigest(const ImageRecord& image, const Platform& platform) const;
  nlohmann::json config(const ImageRecord& image, const Platform& platform) const;
  // Progress while unpacking: "add-total-items"/"add-total-size" for the layers (stored
  // bytes), then "add-size" as their bytes are read and "add-items" per layer. Nothing
  // when a finished snapshot is there already; one left unfinished or incomplete is made again.
  // `uncompressed`: files that hold some layers' uncompressed content, by diff ID, read in place
  // of the stored blobs (each checked against its diff ID as it is read).
  using UncompressedLayers = std::map<std::string, std::filesystem::path>;
  SnapshotInfo unpack(const ImageRecord& image, const Platform& platform, const ProgressHandler& progress = {},
                      const UncompressedLayers& uncompressed = {});
  ImageRecord tag(const std::string& existing, const std::string& newReference);
  // With garbageCollect, then cleanupOrphanedBlobs.
  void remove(const std::string& reference, bool garbageCollect);
  // A container whose root came from `source` is gone: when no image names that snapshot,
  // what nothing uses any more goes.
  void release(const std::string& source);
  // Removes the snapshots and blobs that no image and no container uses; gives the removed
  // blobs' digests and the bytes given back (blobs and snapshots). While content is being
  // stored (keepNewContent), blobs wait: the last store to finish removes them.
  std::pair<std::vector<std::string>, std::uint64_t> cleanupOrphanedBlobs();
  // Bytes on disk of the blobs and snapshots; reclaimable: those the active references' images
  // do not use. The images named by `hiddenReferences` (the service's own, which image lists
  // leave out) count nowhere, nor does what only they use.
  ImageDiskUsage diskUsage(const std::set<std::string>& activeReferences,
                           const std::set<std::string>& hiddenReferences = {}) const;

  // While the token lives no blob is removed: a pull stores its blobs before it names them.
  std::shared_ptr<void> keepNewContent();
  // While the token lives the platform manifest's snapshot and the image's blobs (its index
  // too) stay, used or not: held from unpack until a container's record names the image.
  std::shared_ptr<void> holdSnapshot(const ImageRecord& image, const Platform& platform);

  // `path` (absolute) with its links resolved when that is a file of the content store or the
  // snapshots; else invalidArgument "path <path> is outside the image store".
  std::filesystem::path storeFile(const std::string& path) const;
  // Path of a stored blob; notFound "Content with digest <digest> not found".
  std::filesystem::path blobPath(const std::string& digest) const;
  // Stores bytes as a blob (unless it is there whole) and gives its digest; its folder is
  // synced, or left to `later`.
  std::string putBlob(const std::string& bytes, detail::FolderSyncs* later = nullptr);
  // Adds an empty image (no layers) for the platform under `reference` when it is missing.
  void ensureEmptyImage(const std::string& reference, const Platform& platform);

  static std::string normalize(const std::string& reference);

  // The layers of a manifest, by digest.
  std::vector<std::string> layerDigests(const std::string& manifestDigest) const;

 private:
  void addRoutes(Daemon& daemon);
  // The routes of addRoutes, one a route.
  boost::asio::awaitable<Reply> imageList(Request& req);
  boost::asio::awaitable<Reply> imageGet(Request& req);
  boost::asio::awaitable<Reply> imageLoad(Request& req);
  boost::asio::awaitable<Reply> imageKeepContent(Request& req);
  boost::asio::awaitable<Reply> imageFetch(Request& req);
  boost::asio::awaitable<Reply> imageUnpack(Request& req);
  boost::asio::awaitable<Reply> imageIndex(Request& req);
  boost::asio::awaitable<Reply> imageManifest(Request& req);
  boost::asio::awaitable<Reply> imageConfig(Request& req);
  boost::asio::awaitable<Reply> imageContent(Request& req);
  boost::asio::awaitable<Reply> imageTag(Request& req);
  boost::asio::awaitable<Reply> imageDelete(Request& req);
  boost::asio::awaitable<Reply> imageCleanup(Request& req);
  boost::asio::awaitable<Reply> imageDiskUsage(Request& req);
  // Removes what writes cut short by a crash left: partial blobs, staging trees, unfinished
  // snapshot images. Run when the store opens, before anything writes.
  void sweepLeftovers();
  // An unreadable references document is restored from its previous copy (or, without one,
  // kept aside); either holds every sweep.
  void readReferences();
  void writeReferences() const;  // caller holds mutex_; keeps the previous copy
  // Names `descriptor` `key` (caller holds mutex_). The image the key named before becomes
  // dangling when no other reference names it; a name given to a dangling image ends its
  // dangling form. Every change of a reference goes through here.
  void assign(const std::string& key, const nlohmann::json& descriptor);
  bool named(const std::string& digest) const;  // caller holds mutex_
  struct ContainerUse {
    std::set<std::string> snapshots;  // manifest hex digits
    std::vector<nlohmann::json> images;  // the containers' image descriptors
  };
  ContainerUse containerUse() const;
  std::uint64_t sweepUnused(std::vector<std::string>* deletedBlobs);  // caller holds mutex_
  std::shared_ptr<void> holdHex(std::string hex);
  // The manifest whose layers are the longest beginning of `layers` (those of `digest`): an
  // unpacked snapshot's, or a named image's for `platform` that is to be unpacked first.
  struct Base {
    std::string digest;
    std::size_t layers = 0;
    bool unpacked = false;
  };
  std::optional<Base> baseFor(const std::string& digest, const std::vector<std::string>& layers,
                              const Platform& platform) const;
  // One unpack of a snapshot at a time (by manifest hex digits); unpacks of others go on. Held
  // while the snapshot is made, and while the base it is made from is made: a base has fewer
  // layers than what stands on it, so holders never wait for each other in a ring.
  std::shared_ptr<void> lockUnpack(const std::string& hex);
  // Caller holds the snapshot. Under the snapshot's unpack lock: a copy of a base's snapshot with
  // the remaining layers applied where there is a base, else (or when anything in that goes
  // wrong) all layers over an empty tree made into a new image.
  SnapshotInfo unpackManifest(const std::string& digest, const Platform& platform, const ProgressHandler& progress,
                              const UncompressedLayers& uncompressed = {});
  // The ways of unpackManifest, each into `dir`'s "snapshot.tmp"; false when it cannot be had
  // and the next is to be tried. Over the snapshot of a base: ours reports no progress.
  bool snapshotOverBase(const std::string& digest, const Platform& platform, const std::vector<LayerInput>& stored,
                        const std::filesystem::path& dir, std::set<std::string>& checked);
  // Straight into a new image from `inputs` (some of them the caller's uncompressed layers: the
  // stored layers when those fail). Throws what failed it.
  void snapshotStraight(const std::string& digest, const std::vector<LayerInput>& stored,
                        const std::vector<LayerInput>& inputs, const std::filesystem::path& image,
                        UnpackProgress& progress, std::set<std::string>& checked);
  // After a failed way: throws for a stored layer that is not what its digest names (set aside
  // from the blobs, so that the next pull or load stores it again) and for one whose tar breaks
  // off (layers::RefusedLayer); else gives. Each layer once: `checked` holds the digests done.
  void checkStoredLayers(const std::vector<LayerInput>& stored, std::set<std::string>& checked);
  // The snapshot in `dir` when an unpack finished it and it is all there.
  static std::optional<SnapshotInfo> finishedSnapshot(const std::filesystem::path& dir);
  std::string readBlob(const std::string& digest) const;
  nlohmann::json readJsonBlob(const std::string& digest) const;
  // The digests `descriptor` leads to; the blobs its stored manifests name that the store lacks
  // go to `absent` when it is given.
  std::set<std::string> reachable(const nlohmann::json& descriptor, std::vector<std::string>* absent = nullptr) const;
  // Copies `source` beside the blob `digest` for `batch` to name, unless the store holds the
  // blob whole already (its size, and the digest of a document).
  void importBlob(const std::filesystem::path& source, const std::string& digest, detail::InstallBatch& batch);

  Daemon* daemon_ = nullptr;  // whose routes these are; none without routes
  std::filesystem::path root_;
  std::filesystem::path blobs_;
  mutable std::mutex mutex_;
  // The unpack locks of the snapshots being unpacked or waited for, each with its users.
  struct UnpackLock {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex unpackLocksMutex_;
  std::map<std::string, UnpackLock> unpackLocks_;
  std::map<std::string, nlohmann::json> references_;  // normalised reference -> descriptor
  // Under mutex_: snapshots held (manifest hex digits, once per hold), content being stored,
  // and whether a clean-up left blobs for the last store to remove.
  std::multiset<std::string> heldSnapshots_;
  std::list<nlohmann::json> heldImages_;  // descriptors, once per hold
  int storing_ = 0;
  bool blobSweepOwed_ = false;
  // Why no sweep removes anything in this run (references that could not be read at start).
  std::string sweepsHeld_;
  // Parsed JSON blobs (indexes, manifests, configurations) by digest; at most this many.
  static constexpr std::size_t kParsedBlobsKept = 4096;
  mutable std::mutex parsedMutex_;
  mutable std::map<std::string, nlohmann::json> parsed_;
  // Callers' holds of every blob (route "imageKeepContent"), by number, each until the far end
  // of its descriptor closes; the watchers of those ends see `alive_` go with the store. Last:
  // the holds end before what they use goes.
  std::mutex peersMutex_;
  std::uint64_t peerHoldsMade_ = 0;
  std::map<std::uint64_t, std::shared_ptr<void>> peerHolds_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

// Mounts the ext4 image (mounted nowhere) at `mountPoint`, in a mount namespace of its own,
// applies the layers over it as applyLayer does (each checked against its digest, when `digests`
// has them) and unmounts it. Throws when any of that fails or when fewer than kSpareInodes
// inodes are left.
void applyLayersOnImage(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
                        const std::vector<std::filesystem::path>& layers, const std::vector<std::string>& digests = {});
inline constexpr std::uint64_t kSpareInodes = 131072;
// Makes `image` the layer image of `layers` over the snapshot `lower` (whose stack is `below`):
// what they add, written through an overlay of it over that stack (mounted at `mountPoint`), and
// fitted to that with kLayerRoomBytes of room; its inodes are counted from the layers' entries.
// Layers are checked as applyLayersOnImage checks them. Throws when any of that fails.
void makeLayerSnapshot(const std::filesystem::path& lower, const std::vector<std::filesystem::path>& below,
                       const std::vector<std::filesystem::path>& layers, const std::filesystem::path& image,
                       const std::filesystem::path& mountPoint, const std::vector<std::string>& digests = {});
inline constexpr std::uint64_t kLayerRoomBytes = 1ull << 20;
// Makes a snapshot image at `image` of the layers written straight into it, as applyLayer
// applies them to a tree; a layer with a digest is checked against it once read. `consumed` hears
// the bytes read, `layerDone` each layer once written. Throws when any of that fails (a layer
// whose tar breaks off as layers::RefusedLayer) or when fewer than kSpareInodes inodes are left
// once the layers were counted whole; the image is then none to use.
struct LayerInput {
  std::filesystem::path path;
  std::optional<std::string> digest;
};
void writeLayersToImage(const std::vector<LayerInput>& layers, const std::filesystem::path& image,
                        const std::function<void(std::int64_t)>& consumed = {},
                        const std::function<void(std::size_t)>& layerDone = {});

}  // namespace hostservice::daemon
