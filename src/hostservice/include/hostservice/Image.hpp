#pragma once
// Image records of the local image store.

#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Platform.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

// A named image: its reference and the descriptor (index or manifest) it points at.
struct ImageRecord {
  ImageRecord() = default;  // not an aggregate: see Client.hpp
  ImageRecord(std::string reference, nlohmann::json descriptor)
      : reference(std::move(reference)), descriptor(std::move(descriptor)) {}
  std::string reference;
  nlohmann::json descriptor = nlohmann::json::object();  // mediaType, digest, size, ...

  std::string digest() const { return descriptor.value("digest", ""); }
  ImageDescription description() const { return {reference, descriptor}; }
};

// The unpacked root file system of one platform manifest (snapshots/<manifest hex>/).
struct SnapshotInfo {
  std::string type = "block";
  std::string format = "ext4";
  std::string source;  // path of the ext4 image
  std::string destination = "/";
  std::vector<std::string> options;
  std::string cache = "auto";
  std::string sync = "full";
};

struct ImageDiskUsage {
  std::uint64_t totalCount = 0;
  std::uint64_t activeCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t reclaimableSize = 0;
};

// One progress event of a long operation (pull, push, load, unpack):
//   counts in `value`: "add-size", "set-size", "add-total-size", "set-total-size" (bytes);
//     "add-items", "set-items", "add-total-items", "set-total-items" (blobs);
//   texts in `text`: "set-description", "set-sub-description", "set-items-name", "custom".
struct ProgressEvent {
  std::string event;
  std::int64_t value = 0;
  std::optional<std::string> text;
};

enum class RegistrySchemeKind { https, http };

inline std::string_view registrySchemeName(RegistrySchemeKind kind) {
  return kind == RegistrySchemeKind::http ? "http" : "https";
}
// "http" or "https"; any other text is an invalidArgument error.
inline RegistrySchemeKind parseRegistryScheme(std::string_view text) {
  if (text == "https") return RegistrySchemeKind::https;
  if (text == "http") return RegistrySchemeKind::http;
  throw HostError(ErrorCode::invalidArgument, "unknown registry scheme \"" + std::string(text) + "\"");
}
inline void to_json(nlohmann::json& j, RegistrySchemeKind kind) { j = registrySchemeName(kind); }
inline void from_json(const nlohmann::json& j, RegistrySchemeKind& kind) {
  if (!j.is_string()) throw HostError(ErrorCode::invalidArgument, "the registry scheme must be a text");
  kind = parseRegistryScheme(j.get_ref<const std::string&>());
}

// Most layers moved at the same time by one pull or push.
inline constexpr std::size_t kMaxConcurrentTransfers = 3;

// How an image fetch may complete the store's content from the image's registry.
struct FetchOptions {
  FetchOptions() = default;  // not an aggregate: see Client.hpp
  explicit FetchOptions(RegistrySchemeKind scheme, std::size_t maxConcurrentDownloads = kMaxConcurrentTransfers)
      : scheme(scheme), maxConcurrentDownloads(maxConcurrentDownloads) {}
  RegistrySchemeKind scheme = RegistrySchemeKind::https;
  std::size_t maxConcurrentDownloads = kMaxConcurrentTransfers;  // clamped to 1..3
};

void to_json(nlohmann::json&, const ImageRecord&);
void from_json(const nlohmann::json&, ImageRecord&);
void to_json(nlohmann::json&, const SnapshotInfo&);
void from_json(const nlohmann::json&, SnapshotInfo&);
void to_json(nlohmann::json&, const ImageDiskUsage&);
void from_json(const nlohmann::json&, ImageDiskUsage&);
void to_json(nlohmann::json&, const ProgressEvent&);
void from_json(const nlohmann::json&, ProgressEvent&);

}  // namespace hostservice
