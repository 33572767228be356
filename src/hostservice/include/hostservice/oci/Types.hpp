#pragma once
// OCI documents: descriptors, image indexes, image manifests and image configurations.

#include <hostservice/oci/Platform.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::oci {

namespace mediatype {
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kOciLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view kOciLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kOciLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kDockerLayerGzip =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

bool isIndex(std::string_view mediaType);     // OCI index or Docker manifest list
bool isManifest(std::string_view mediaType);  // OCI or Docker image manifest
}  // namespace mediatype

struct Descriptor {
  std::string mediaType;
  std::string digest;  // validated on decode
  std::int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;
  std::optional<std::string> artifactType;
};

struct Index {
  int schemaVersion = 2;
  std::optional<std::string> mediaType;
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;
};

struct Manifest {
  int schemaVersion = 2;
  std::optional<std::string> mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;
};

// Image configuration: the platform fields decoded, everything else kept as JSON.
struct ImageConfig {
  std::string architecture;
  std::string os;
  std::optional<std::string> variant;
  std::optional<std::string> osVersion;
  nlohmann::json raw = nlohmann::json::object();  // the whole document

  Platform platform() const;
};

// Decoding throws HostError(invalidArgument) naming what is missing or malformed.
Descriptor descriptorFromJson(const nlohmann::json& j);
Index indexFromJson(const nlohmann::json& j);
Manifest manifestFromJson(const nlohmann::json& j);
ImageConfig imageConfigFromJson(const nlohmann::json& j);
// Parses bytes as JSON first; a parse error throws HostError(invalidArgument).
nlohmann::json parseDocument(std::string_view bytes, std::string_view what);

nlohmann::ordered_json toJson(const Descriptor& d);
nlohmann::ordered_json toJson(const Index& i);
nlohmann::ordered_json toJson(const Manifest& m);

}  // namespace hostservice::oci
