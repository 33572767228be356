/*
 * Lets image transfer work against the daemon's store: lookups and the keep-content token pass
 * straight to it, while the blob folder is derived from the data directory, so both constructor
 * arguments must belong to the same store. Naming an image goes through a short-lived layout
 * without blobs, so a pull has to store them before it calls setReference.
 */
#pragma once
// ContentStore over the daemon's ImageStore (header only: include it where the daemon's
// library is linked). References are set by loading a layout that names blobs already
// in the store.

#include "Annotations.hpp"
#include "ImageOps.hpp"

#include <ImageStore.hpp>

#include <hostservice/oci/Types.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace hostservice::imageops {

class ImageStoreAdapter final : public ContentStore {
 public:
  ImageStoreAdapter(daemon::ImageStore& store, std::filesystem::path dataDirectory)
      : store_(store), dataDirectory_(std::move(dataDirectory)) {}

  std::filesystem::path blobDirectory() const override { return dataDirectory_ / "content" / "blobs" / "sha256"; }
  ImageRecord get(const std::string& reference) const override { return store_.get(reference); }
  std::shared_ptr<void> keepNewContent() override { return store_.keepNewContent(); }

  void setReference(const std::string& reference, const nlohmann::json& descriptor) override {
    namespace fs = std::filesystem;
    auto layout = dataDirectory_ / "tmp" / ("ref-" + std::to_string(std::random_device{}()));
    fs::create_directories(layout);
    try {
      nlohmann::json entry = descriptor;
      // Replaces any annotations the descriptor came with; the caller's descriptor stays
      // unchanged, since entry is a copy.
      entry["annotations"] = {{annotation::kImageName, reference}};
      nlohmann::json index{{"schemaVersion", 2},
                           {"mediaType", oci::mediatype::kOciIndex},
                           {"manifests", nlohmann::json::array({entry})}};
      // Each unnamed stream closes at the end of its statement, so both files are written out
      // before load reads the folder.
      std::ofstream(layout / "index.json") << index.dump();
      std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
      store_.load(layout);
    } catch (...) {
      fs::remove_all(layout);
      throw;
    }
    fs::remove_all(layout);
  }

 private:
  // Held by reference: the store must outlive the adapter.
  daemon::ImageStore& store_;
  std::filesystem::path dataDirectory_;
};

}  // namespace hostservice::imageops
