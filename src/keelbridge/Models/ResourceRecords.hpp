/*
 * Groups the value types for a container's I/O weights and rates, devices, process limits and
 * logging. They hold what they are given: ranges and the relation between members are not checked
 * here. The fields tuple of each type tells the codec which key belongs to which member.
 */
#pragma once
// Block-I/O, device, resource-limit and logging records of the host configuration.

#include "Models/Codec.hpp"

namespace Models {

struct BlkioWeightDevice {
  std::string Path;
  // A share relative to other weights, unlike the per-second Rate below.
  std::int64_t Weight;

  bool operator==(const BlkioWeightDevice&) const = default;
  static constexpr auto fields = std::tuple{
      required("Path", &BlkioWeightDevice::Path),
      required("Weight", &BlkioWeightDevice::Weight),
  };
};

// A per-second limit on one device; the list it sits in says bytes or operations.
struct BlkioDeviceRate {
  std::string Path;
  std::int64_t Rate;

  bool operator==(const BlkioDeviceRate&) const = default;
  static constexpr auto fields = std::tuple{
      required("Path", &BlkioDeviceRate::Path),
      required("Rate", &BlkioDeviceRate::Rate),
  };
};

struct Device {
  std::string PathOnHost;
  std::string PathInContainer;
  // Letters out of r, w and m, for reading, writing and making device nodes.
  std::string CgroupPermissions;

  bool operator==(const Device&) const = default;
  static constexpr auto fields = std::tuple{
      required("PathOnHost", &Device::PathOnHost),
      required("PathInContainer", &Device::PathInContainer),
      required("CgroupPermissions", &Device::CgroupPermissions),
  };
};

struct DeviceRequest {
  std::optional<std::string> Driver;
  // Docker takes -1 as all devices, so a negative count is not an error.
  std::optional<std::int64_t> Count;
  std::optional<std::vector<std::string>> DeviceIDs;
  // The outer list holds alternatives, and a device has to offer every name of one inner list:
  // [["gpu","compute"],["tpu"]] asks for both gpu and compute, or for tpu.
  std::optional<std::vector<std::vector<std::string>>> Capabilities;
  std::optional<StringMap> Options;

  bool operator==(const DeviceRequest&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Driver", &DeviceRequest::Driver),
      optional("Count", &DeviceRequest::Count),
      optional("DeviceIDs", &DeviceRequest::DeviceIDs),
      optional("Capabilities", &DeviceRequest::Capabilities),
      optional("Options", &DeviceRequest::Options),
  };
};

struct Ulimit {
  std::string Name;
  // Soft is the limit in force and Hard the ceiling up to which a process may raise it; -1 stands
  // for no limit.
  std::int64_t Soft;
  std::int64_t Hard;

  bool operator==(const Ulimit&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &Ulimit::Name),
      required("Soft", &Ulimit::Soft),
      required("Hard", &Ulimit::Hard),
  };
};

struct LogConfig {
  std::string Type;  // may be empty
  // Which keys make sense depends on the driver that Type names.
  std::optional<StringMap> Config;

  bool operator==(const LogConfig&) const = default;
  static constexpr auto fields = std::tuple{
      required("Type", &LogConfig::Type),
      optional("Config", &LogConfig::Config),
  };
};

}  // namespace Models
