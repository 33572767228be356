#pragma once
// Named volumes of the host service: an ext4 image file per volume under
// <data>/volumes/<name>/, with its record. JSON keys are the field names below; dates are
// milliseconds since 1970.

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

// Label that marks a volume made for one container without a name of the user's.
inline constexpr std::string_view kAnonymousVolumeLabel = "com.apple.container.resource.anonymous";
inline constexpr std::string_view kDefaultVolumeDriver = "local";

// True for [A-Za-z0-9][A-Za-z0-9_.-]+ of at most 255 characters (one safe path component).
constexpr bool isValidVolumeName(std::string_view name) {
  if (name.size() < 2 || name.size() > 255) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

struct VolumeConfiguration {
  VolumeConfiguration() = default;  // not an aggregate: see Client.hpp
  std::string name;
  std::string driver{kDefaultVolumeDriver};
  std::string format = "ext4";
  std::string source;  // path of the image file
  Timestamp createdDate{};
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
  // The most the volume grows to, from the option "size" ("512M", "10G", bytes); 0: as much as
  // the host has.
  std::uint64_t sizeInBytes = 0;
};

void to_json(nlohmann::json&, const VolumeConfiguration&);
void from_json(const nlohmann::json&, VolumeConfiguration&);

// The kinds of volume failures. Each is a VolumeError (a HostError whose code follows the
// kind) and keeps its kind across the wire.
enum class VolumeErrorKind {
  volumeNotFound,       // notFound "volume '<name>' not found"
  volumeAlreadyExists,  // exists "volume '<name>' already exists"
  volumeInUse,          // invalidState "volume '<name>' is currently in use and cannot be accessed by
                        // another container, or deleted"
  invalidVolumeName,    // invalidArgument "invalid volume name '<name>': ..."
  driverNotSupported,   // unsupported "volume driver '<driver>' is not supported"
  storageError,         // internalError, the image or record could not be written or removed
};

constexpr std::string_view volumeErrorKindName(VolumeErrorKind kind) {
  switch (kind) {
    case VolumeErrorKind::volumeNotFound: return "volumeNotFound";
    case VolumeErrorKind::volumeAlreadyExists: return "volumeAlreadyExists";
    case VolumeErrorKind::volumeInUse: return "volumeInUse";
    case VolumeErrorKind::invalidVolumeName: return "invalidVolumeName";
    case VolumeErrorKind::driverNotSupported: return "driverNotSupported";
    case VolumeErrorKind::storageError: return "storageError";
  }
  return "storageError";
}

inline std::optional<VolumeErrorKind> volumeErrorKindFromName(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(VolumeErrorKind::storageError); ++i) {
    auto kind = static_cast<VolumeErrorKind>(i);
    if (volumeErrorKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

class VolumeError : public HostError {
 public:
  VolumeError(VolumeErrorKind kind, std::string message, std::shared_ptr<const HostError> cause = nullptr)
      : HostError(codeOf(kind), std::move(message), std::move(cause)), kind_(kind) {}
  VolumeErrorKind kind() const noexcept { return kind_; }

  static VolumeError notFound(const std::string& name) {
    return {VolumeErrorKind::volumeNotFound, "volume '" + name + "' not found"};
  }
  static VolumeError alreadyExists(const std::string& name) {
    return {VolumeErrorKind::volumeAlreadyExists, "volume '" + name + "' already exists"};
  }
  static VolumeError invalidName(const std::string& name) {
    return {VolumeErrorKind::invalidVolumeName,
            "invalid volume name '" + name + "': must match [a-zA-Z0-9][a-zA-Z0-9_.-]+"};
  }
  static VolumeError inUse(const std::string& name) {
    return {VolumeErrorKind::volumeInUse,
            "volume '" + name + "' is currently in use and cannot be accessed by another container, or deleted"};
  }

  static constexpr ErrorCode codeOf(VolumeErrorKind kind) {
    switch (kind) {
      case VolumeErrorKind::volumeNotFound: return ErrorCode::notFound;
      case VolumeErrorKind::volumeAlreadyExists: return ErrorCode::exists;
      case VolumeErrorKind::volumeInUse: return ErrorCode::invalidState;
      case VolumeErrorKind::invalidVolumeName: return ErrorCode::invalidArgument;
      case VolumeErrorKind::driverNotSupported: return ErrorCode::unsupported;
      case VolumeErrorKind::storageError: return ErrorCode::internalError;
    }
    return ErrorCode::internalError;
  }

 private:
  VolumeErrorKind kind_;
};

// Errors: VolumeError of the kinds above; HostError invalidArgument for a bad driver option or
// size.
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
