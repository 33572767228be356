// Loading an OCI image layout (a directory or a tar of one) into the store.

#include "ImageStore.hpp"

#include "Files.hpp"
#include "ImageStoreDetail.hpp"
#include "LayerApplier.hpp"

#include <Annotations.hpp>
#include <ImageOps.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/oci/Types.hpp>

#include <fcntl.h>
#include <stdlib.h>

#include <spdlog/spdlog.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
using json = nlohmann::json;
using imagestore::removeAll;

void ImageStore::importBlob(const fs::path& source, const std::string& digest, detail::InstallBatch& batch) {
  auto path = blobs_ / oci::digestHex(digest);
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) throw HostError(ErrorCode::invalidArgument, "cannot read blob " + digest + ": " + ec.message());
  if (fs::exists(path, ec)) {
    if (oci::holdsBlob(path, digest, size)) return;
    spdlog::warn("blob {} in the store is not whole ({} bytes of {}): stored again", digest, fs::file_size(path, ec), size);
  }
  if (oci::sha256DigestOfFile(source) != digest)
    throw HostError(ErrorCode::invalidArgument, "blob " + digest + " does not match its digest");
  // A name of its own, so that two loads of one blob never remove each other's copy.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  UniqueFd made(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!made) throw HostError(ErrorCode::internalError, "cannot create a file beside " + path.string());
  try {
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
  } catch (...) {
    removeAll(tmp);  // a partial copy (no space left) goes at once
    throw;
  }
  batch.add(tmp, path);
}

std::vector<ImageRecord> ImageStore::load(const fs::path& path, const ProgressHandler& progress) {
  auto keeping = keepNewContent();
  TempDir extracted;
  fs::path layout = path;
  if (!fs::is_directory(path)) {
    if (!fs::exists(path)) throw HostError(ErrorCode::notFound, "no such file: " + path.string());
    extracted = TempDir(root_ / "tmp");
    layers::applyLayer(path, extracted.path());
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
  // Named once all are copied, each synced first; the folder is synced once, before any
  // reference names them (blobs a pull stored before it loads its entries too).
  detail::InstallBatch batch;
  for (const auto& blob : blobs) {
    importBlob(blob.path, blob.digest, batch);
    if (progress) progress({ProgressEvent{"add-size", blob.size}, ProgressEvent{"add-items", 1}});
  }
  batch.addFolder(blobs_);
  batch.install();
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
    // What a manifest of it names is here: a layout that leaves out blobs the store was to
    // hold (a build's result whose base image went meanwhile) names no image.
    std::vector<std::string> absent;
    reachable(descriptor, &absent);
    if (!absent.empty())
      throw HostError(ErrorCode::invalidArgument, "cannot load " + (name.empty() ? digest : name) + ": blob " +
                                                      absent.front() + " is neither in " + path.string() +
                                                      " nor in the image store");
    loaded.push_back(ImageRecord{key, descriptor});
  }
  for (const auto& image : loaded) assign(image.reference, image.descriptor);  // all entries or none
  writeReferences();
  return loaded;
}

}  // namespace hostservice::daemon
