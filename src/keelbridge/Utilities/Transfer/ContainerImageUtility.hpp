#pragma once
// Image archives on disk: Docker save archives to OCI image layouts and back, and the one-layer
// layout that docker import builds from a root file-system tar. Synchronous and stateless:
// run them on the blocking pool.
//
// Archive content is untrusted: a name from an archive becomes a path only when it is a
// well-formed sha256 or sha512 hex digest (or names a regular file inside the archive), and a
// blob is stored under the digest of its own bytes, whatever name it claimed. A config or layer
// named outside the archive, or through a link, fails the conversion.

#include <spdlog/fwd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <hostservice/Platform.hpp>

namespace keelbridge {

struct SynthesizedImageConfig;

namespace ContainerImageUtility {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string reason) : std::runtime_error("invalidTarball: " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

inline constexpr const char* manifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* indexMediaType = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* configMediaType = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* plainLayerMediaType = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* gzipLayerMediaType = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* zstdLayerMediaType = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr const char* refNameAnnotation = "org.opencontainers.image.ref.name";

// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);
// 64 or 128 lower-case hex digits: the hex part of a sha256 or sha512 digest.
bool isWellFormedHex(std::string_view hex);

// An extracted Docker save archive as a new OCI layout; gives the RepoTags of each converted
// entry, in the order of the layout's index (the first tag names the entry there).
std::vector<std::vector<std::string>> convertDockerTarToOCIByEntry(const std::filesystem::path& dockerFormatPath,
                                                                   const std::filesystem::path& ociLayoutPath,
                                                                   spdlog::logger& logger);
// The same; gives every entry's RepoTags in order.
std::vector<std::string> convertDockerTarToOCI(const std::filesystem::path& dockerFormatPath,
                                               const std::filesystem::path& ociLayoutPath, spdlog::logger& logger);
// An OCI layout as a Docker format directory (which must exist); gives the entries of its
// "manifest.json". The i-th descriptor of index.json is tagged with resolvedRefs[i].
nlohmann::json convertOCIToDockerTar(const std::filesystem::path& ociLayoutPath,
                                     const std::filesystem::path& dockerFormatPath,
                                     const std::vector<std::string>& resolvedRefs, spdlog::logger& logger);

struct Blob {
  std::string digest;  // 64 hex digits
  std::int64_t size = 0;
};
// Stores `source` in `blobs` under the digest of its bytes; `claimedDigest` (the name the
// archive gave it) is only a hint: any name without directory parts is taken.
Blob resolveBlob(const std::filesystem::path& source, const std::string& claimedDigest,
                 const std::filesystem::path& blobs, spdlog::logger& logger);
// Moves `file` to blobs/digest, or removes it when that blob exists already.
void moveBlob(const std::filesystem::path& file, const std::string& digest, const std::filesystem::path& blobs);

// docker import.
enum class LayerSource { gzip, zstd, bzip2, xz, plain, foreign };
struct Classification {
  LayerSource source = LayerSource::plain;
  std::string foreignName;  // foreign: "zip", "7z", "rar", "ar", "cpio", "iso9660"
};
Classification classifyLayerSource(const std::filesystem::path& path);
// The OCI layer type of a layer file by its first bytes: gzip, zstd, else plain tar.
const char* layerMediaType(const std::filesystem::path& path);
void rejectForeignFormat(const std::filesystem::path& path);
void validateTar(const std::filesystem::path& path, std::int64_t maxExpandedLayerSize);

struct ImportedLayerBlob {
  std::string digest;
  std::int64_t size = 0;
  std::string diffID;
  std::string mediaType;
};
ImportedLayerBlob writeImportedLayerBlob(const std::filesystem::path& tarPath, const std::filesystem::path& blobs,
                                         std::int64_t maxExpandedLayerSize);

// The one-layer OCI layout of an uploaded root file-system archive; gives the manifest digest
// (64 hex digits).
std::string buildSingleLayerOCILayout(const std::filesystem::path& tarPath, const std::filesystem::path& ociLayoutPath,
                                      const hostservice::Platform& platform, const SynthesizedImageConfig& config,
                                      const std::optional<std::string>& message,
                                      const std::optional<std::string>& reference, spdlog::logger& logger,
                                      std::int64_t maxExpandedLayerSize);

}  // namespace ContainerImageUtility
}  // namespace keelbridge
