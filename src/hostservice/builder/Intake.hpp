#pragma once
// A base image written straight into buildah's storage, as buildah records an image it pulled:
// each layer the store lacks is unpacked by the confined layer applier into a directory of the
// storage's own, moved into the driver's place for it, and then the layer records, the image
// record and the image's items are written under the storage's locks. buildah then finds the
// image by its ID and pulls nothing.

#include "Storage.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace builderd {

struct BaseLayer {
  std::filesystem::path blob;
  std::string digest;  // of the blob, "sha256:…"
  std::int64_t size = 0;
  std::string mediaType;
  std::string diffId;  // of the uncompressed tar
  // An image's snapshot that holds this layer alone (the whole snapshot of a one-layer image),
  // read in place of a gzip blob; none: the blob is unpacked.
  std::filesystem::path snapshot;
};

struct BaseImage {
  std::string id;  // the configuration's digest, less "sha256:"
  std::string manifestDigest;
  std::string manifest;
  std::string config;
  std::vector<BaseLayer> layers;  // bottom first
};

// The image `ref` names in the OCI layout at `layout`; its manifest and configuration are
// checked against their digests.
BaseImage readLayoutImage(const std::filesystem::path& layout, const std::string& ref);

// The store's ID of each layer of an image of these uncompressed digests (bottom first): a
// pulled image's layers are named so.
std::vector<std::string> layerIds(const std::vector<std::string>& diffIds);

// Puts `image` into `storage`. Gives false, having changed nothing, where this cannot be done
// here and a pull must do it: the vfs driver with a layer above the bottom one to unpack (its
// layers are whole copies), a layer that is no tar, an image without layers. Throws when a
// layer cannot be unpacked or the records cannot be written; what it unpacked goes.
bool addImage(const Storage& storage, const BaseImage& image);

// Records `image` in `store`, an image store of its own that buildah reads beside its storage
// (overlay driver, read only), standing on directories it does not own: `mounts`, the top first,
// hold the image's files as the layers of a snapshot's stack (runtime::Container::attachReadOnly);
// `counts`, one for each mount, how many of the image's layers it holds with those below it
// (fewer at each one down). A mount stands for the top layer of its own, the others of those are
// left empty; the last is a whole snapshot. Nothing is copied; what buildah
// reads of the image is what the mounts show. Each layer's short name in the store is its own
// (standingLink), so that the layers built on it find it again in another build's store.
// Throws, having changed nothing, when an image with mounts shares a layer with another such
// image of the store. With no mounts every layer is empty (and one the store holds is kept; one
// left empty so takes the files of an image with mounts that comes later): the image is known to buildah, so that what was built on it
// stays readable to it (its cache looks at every image's top layer), but it cannot be built on.
void addStandingImage(const std::filesystem::path& store, const BaseImage& image, const std::vector<std::string>& mounts,
                      const std::vector<std::size_t>& counts);
std::string standingLink(const std::string& layerId);

// The images that have stood on their snapshots, remembered in `dir` (their manifests and
// configurations) so that every build's image store names them all.
void rememberStandingImage(const std::filesystem::path& dir, const BaseImage& image);
std::vector<BaseImage> standingImages(const std::filesystem::path& dir);
// Forgets those of which no layer is in `usedLayers` (what the storage's layers stand on).
void forgetStandingImages(const std::filesystem::path& dir, const std::set<std::string>& usedLayers);

// Removes what an unpack that never finished left in the storage's temporary directory.
void removeUnfinishedIntakes(const Storage& storage);

}  // namespace builderd
