#pragma once
// Image transfer of the host service: pull from and push to registries, save to an OCI
// image layout, and registry login. Progress comes as batches of ProgressEvent:
//   "add-total-size" / "add-size"   bytes expected / moved (layers, config, manifests)
//   "add-total-items" / "add-items" blobs expected / done
//   "custom"                        one layer's state: "<12 hex digits of its digest>: <state>"
//     pull: "Already exists", "Pulling fs layer", "Download complete";
//     push: "Layer already exists", "Pushing", "Pushed"
//
// Errors the server matches on (HostError):
//   pull: notFound "... does not support required platforms: <platform>" when the image
//         has no manifest for the platform;
//   push, save: notFound "Content with digest <digest> not found" for content missing from
//         the store.

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Image.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

// RegistrySchemeKind and kMaxConcurrentTransfers: <hostservice/Image.hpp>.

using TransferProgress = std::function<void(const std::vector<ProgressEvent>&)>;

struct PullOptions {
  PullOptions() = default;  // not an aggregate: see Client.hpp
  RegistrySchemeKind scheme = RegistrySchemeKind::https;
  std::size_t maxConcurrentDownloads = kMaxConcurrentTransfers;  // clamped to 1..3
  TransferProgress progress;
};

struct PushOptions {
  PushOptions() = default;  // not an aggregate: see Client.hpp
  RegistrySchemeKind scheme = RegistrySchemeKind::https;
  std::optional<Platform> platform;  // none: the whole index
  TransferProgress progress;
};

class ImageTransferClient {
 public:
  virtual ~ImageTransferClient() = default;
  // Brings the image's content for `platform` into the store and names it `reference`
  // (normalised); gives the stored record.
  virtual Task<ImageRecord> pull(std::string reference, Platform platform, PullOptions options) = 0;
  // Sends a stored image to the registry its reference names.
  virtual Task<void> push(std::string reference, PushOptions options) = 0;
  // Writes the images as an OCI image layout into `directory` (made when missing);
  // index.json lists them in the order given.
  virtual Task<void> save(std::vector<std::string> references, std::optional<Platform> platform,
                          std::filesystem::path directory) = 0;
};

}  // namespace hostservice
