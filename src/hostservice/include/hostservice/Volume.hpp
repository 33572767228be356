#pragma once
// Named volumes of the host service: an ext4 image file per volume under
// <data>/volumes/<name>/, with its record. JSON keys are the field names below; dates are
// milliseconds since 1970.

#include <hostservice/Client.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

// Label that marks a volume made for one container without a name of the user's.
inline constexpr std::string_view kAnonymousVolumeLabel = "com.apple.container.resource.anonymous";
inline constexpr std::string_view kDefaultVolumeDriver = "local";
// Size of a new volume unless the option "size" says otherwise ("512M", "10G", bytes).
inline constexpr std::uint64_t kDefaultVolumeSize = 512ull << 30;

struct VolumeConfiguration {
  VolumeConfiguration() = default;  // not an aggregate: see Client.hpp
  std::string name;
  std::string driver{kDefaultVolumeDriver};
  std::string format = "ext4";
  std::string source;  // path of the image file
  Timestamp createdDate{};
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
  std::uint64_t sizeInBytes = 0;
};

void to_json(nlohmann::json&, const VolumeConfiguration&);
void from_json(const nlohmann::json&, VolumeConfiguration&);

// Errors (HostError):
//   notFound "volume '<name>' not found"; exists "volume '<name>' already exists";
//   invalidArgument for a bad name, driver option or size; unsupported for another driver;
//   invalidState "volume '<name>' is in use by container(s) ..." on delete.
class VolumeClient {
 public:
  virtual ~VolumeClient() = default;
  virtual Task<VolumeConfiguration> create(std::string name, std::string driver,
                                           std::map<std::string, std::string> options,
                                           std::map<std::string, std::string> labels) = 0;
  virtual Task<std::vector<VolumeConfiguration>> list() = 0;
  virtual Task<VolumeConfiguration> inspect(std::string name) = 0;
  virtual Task<void> remove(std::string name) = 0;
  // Bytes the volume images take on disk.
  virtual Task<std::uint64_t> diskUsage() = 0;
};

}  // namespace hostservice
