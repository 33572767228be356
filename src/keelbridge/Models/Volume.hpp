#pragma once
// Docker's volume records: the create body, the volume, the list entry and the usage member.

#include "Models/Codec.hpp"
#include "Models/EmptyObject.hpp"

namespace Models {

struct VolumeRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Driver;
  std::optional<StringMap> DriverOpts;
  std::optional<StringMap> Labels;
  std::optional<EmptyObject> ClusterVolumeSpec;  // only its presence matters

  bool operator==(const VolumeRequest&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Name", &VolumeRequest::Name),
      optional("Driver", &VolumeRequest::Driver),
      optional("DriverOpts", &VolumeRequest::DriverOpts),
      optional("Labels", &VolumeRequest::Labels),
      optional("ClusterVolumeSpec", &VolumeRequest::ClusterVolumeSpec),
  };
};

struct VolumeUsageData {
  std::int64_t Size;      // bytes; -1 when not measured
  std::int64_t RefCount;  // -1 when not counted

  bool operator==(const VolumeUsageData&) const = default;
  static constexpr auto fields = std::tuple{
      required("Size", &VolumeUsageData::Size),
      required("RefCount", &VolumeUsageData::RefCount),
  };
};

struct Volume {
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::optional<std::string> CreatedAt;
  std::optional<StringMap> Status;
  std::optional<StringMap> Labels;
  std::string Scope;
  std::optional<EmptyObject> ClusterVolume;
  StringMap Options;
  std::optional<VolumeUsageData> UsageData;

  bool operator==(const Volume&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &Volume::Name),
      required("Driver", &Volume::Driver),
      required("Mountpoint", &Volume::Mountpoint),
      optional("CreatedAt", &Volume::CreatedAt),
      optional("Status", &Volume::Status),
      optional("Labels", &Volume::Labels),
      required("Scope", &Volume::Scope),
      optional("ClusterVolume", &Volume::ClusterVolume),
      required("Options", &Volume::Options),
      optional("UsageData", &Volume::UsageData),
  };
};

// The volume handed to the volume service's create: the same keys and coding as Volume, and
// kept so by being the same type.
using RESTVolumeCreate = Volume;

// One entry of the volume list; keys in alphabetical order, no cluster member.
struct VolumeInfo {
  std::string CreatedAt;  // "" when the volume has none
  std::string Driver;
  std::optional<StringMap> Labels;
  std::string Mountpoint;
  std::string Name;
  StringMap Options;
  std::string Scope;
  std::optional<StringMap> Status;
  std::optional<VolumeUsageData> UsageData;

  // The list entry of a volume: the same values, CreatedAt "" when absent, no cluster member.
  static VolumeInfo from(const Volume& volume) {
    return VolumeInfo{
        .CreatedAt = volume.CreatedAt.value_or(""),
        .Driver = volume.Driver,
        .Labels = volume.Labels,
        .Mountpoint = volume.Mountpoint,
        .Name = volume.Name,
        .Options = volume.Options,
        .Scope = volume.Scope,
        .Status = volume.Status,
        .UsageData = volume.UsageData,
    };
  }

  bool operator==(const VolumeInfo&) const = default;
  static constexpr auto fields = std::tuple{
      required("CreatedAt", &VolumeInfo::CreatedAt),
      required("Driver", &VolumeInfo::Driver),
      optional("Labels", &VolumeInfo::Labels),
      required("Mountpoint", &VolumeInfo::Mountpoint),
      required("Name", &VolumeInfo::Name),
      required("Options", &VolumeInfo::Options),
      required("Scope", &VolumeInfo::Scope),
      optional("Status", &VolumeInfo::Status),
      optional("UsageData", &VolumeInfo::UsageData),
  };
};

}  // namespace Models
