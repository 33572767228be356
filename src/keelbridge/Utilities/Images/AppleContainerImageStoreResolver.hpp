#pragma once
// Reads of the host service's image store files that its client library does not hand out:
// the `data` and `artifactType` members of an index entry, the snapshot record behind a
// platform manifest (as Docker's `GraphDriver`) and the disk space an unpacked snapshot takes.
// They only read, keep no state and never fail: any problem gives an absent result or 0.
//
// Concurrency: stateless and synchronous (file reads; callers run them off the event loops).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Models/ImageRecords.hpp"

namespace keelbridge {

struct AppleContainerImageStoreResolver {
  struct DescriptorExtras {
    std::optional<std::string> data;
    std::optional<std::string> artifactType;
    bool operator==(const DescriptorExtras&) const = default;
  };

  // The 64 hex digits of "sha256:<hex>" or of the bare <hex>; none for any other text.
  static std::optional<std::string> digestHex(std::string_view digest);
  // content/blobs/sha256/<hex> below the data directory; none for an invalid digest.
  static std::optional<std::filesystem::path> blobURL(const std::filesystem::path& appSupportURL,
                                                      std::string_view digest);
  // The first object, depth first, whose "digest" member is exactly `childDigest`.
  static const nlohmann::json* findDescriptor(const nlohmann::json& value, std::string_view childDigest);
  // "data" and "artifactType" (when strings) of the descriptor of `childDigest` inside the
  // stored document of `parentDigest`.
  static std::optional<DescriptorExtras> descriptorExtras(const std::filesystem::path& appSupportURL,
                                                          std::string_view parentDigest,
                                                          std::string_view childDigest);
  // The snapshot record of a platform manifest (only the descriptor's "digest" is read).
  static std::optional<Models::DriverData> graphDriver(const std::filesystem::path& appSupportURL,
                                                       const nlohmann::json& descriptor);
  // The snapshot record's text (snapshot-info) as DriverData; none when it does not decode.
  static std::optional<Models::DriverData> driverData(std::string_view snapshotInfo);
};

struct AppleContainerSnapshotResolver {
  // Bytes allocated on disk for snapshots/<hex of digest>; 0 when unknown or missing.
  static std::int64_t unpackedSize(const std::filesystem::path& appSupportURL, std::string_view digest);
};

// Bytes the file system has allocated for the entries below `dir` (directories count 0),
// hidden entries and everything inside hidden directories left out. Entries are read with
// lstat and the walk opens each directory without following symbolic links, so it never leaves
// `dir`; a `dir` that is itself a symbolic link, or cannot be opened, gives 0.
std::uint64_t directorySize(const std::filesystem::path& dir);

}  // namespace keelbridge
