/*
 * Small records that the container list entry and the inspect answer nest inside themselves.
 * ContainerMountPoint serves both; ContainerPort, ContainerHostConfig and ContainerNetworkSummary
 * belong to the list entry, and ContainerDriverData to the inspect answer.
 */
#pragma once
// Members of the container list entries and of the container inspect answer.

#include "Models/Codec.hpp"
#include "Models/NetworkSettings.hpp"

namespace Models {

struct ContainerPort {
  std::optional<std::string> IP;
  std::int64_t PrivatePort;
  // Absent when the port is exposed but not published on the host, so check it before use.
  std::optional<std::int64_t> PublicPort;
  std::string type;  // key "Type": "tcp" or "udp"

  bool operator==(const ContainerPort&) const = default;
  static constexpr auto fields = std::tuple{
      optional("IP", &ContainerPort::IP),
      required("PrivatePort", &ContainerPort::PrivatePort),
      optional("PublicPort", &ContainerPort::PublicPort),
      required("Type", &ContainerPort::type),
  };
};

// The lower-case member names never reach the JSON: the table maps them to keys such as "RW",
// which must match exactly, case included.
struct ContainerMountPoint {
  std::string type;  // "bind", "volume", "tmpfs"
  std::optional<std::string> name;
  std::string source;
  std::string destination;
  std::optional<std::string> driver;
  std::string mode;  // "rw", "ro", ...
  bool rw;
  // Required concerns presence, not content: "" is accepted, while null or a missing key fails.
  std::string propagation;  // may be empty

  bool operator==(const ContainerMountPoint&) const = default;
  static constexpr auto fields = std::tuple{
      required("Type", &ContainerMountPoint::type),
      optional("Name", &ContainerMountPoint::name),
      required("Source", &ContainerMountPoint::source),
      required("Destination", &ContainerMountPoint::destination),
      optional("Driver", &ContainerMountPoint::driver),
      required("Mode", &ContainerMountPoint::mode),
      required("RW", &ContainerMountPoint::rw),
      required("Propagation", &ContainerMountPoint::propagation),
  };
};

// A short form with just two keys; others in the object are skipped. The inspect answer uses the
// separate Models::HostConfig.
struct ContainerHostConfig {
  std::string NetworkMode;
  std::optional<StringMap> Annotations;

  bool operator==(const ContainerHostConfig&) const = default;
  static constexpr auto fields = std::tuple{
      required("NetworkMode", &ContainerHostConfig::NetworkMode),
      optional("Annotations", &ContainerHostConfig::Annotations),
  };
};

struct ContainerNetworkSummary {
  std::optional<std::map<std::string, ContainerEndpointSettings>> Networks;

  bool operator==(const ContainerNetworkSummary&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Networks", &ContainerNetworkSummary::Networks),
  };
};

struct ContainerDriverData {
  std::string Name;
  // Must be an object whose values are all strings; {} passes, but null or a numeric value fails
  // the record.
  StringMap Data;

  bool operator==(const ContainerDriverData&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &ContainerDriverData::Name),
      required("Data", &ContainerDriverData::Data),
  };
};

}  // namespace Models
