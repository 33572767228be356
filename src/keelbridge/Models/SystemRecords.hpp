/*
 * Holds the answers to the two system queries as value types that the codec maps through their
 * fields tuples. SystemInfo is flat, while VersionInfo nests a platform record and a list of
 * component records. Members that a host may have no value for are std::optional; the others have
 * no absent state, so whoever fills an answer must set each of them. The numbers and flags have no
 * initializers, so start from a value made with {}.
 */
#pragma once
// Answers of /info and /version.

#include "Models/Codec.hpp"

namespace Models {

struct SystemInfo {
  // The type does not derive this total from the three state counts below. Take all four from one
  // view of the containers, or the sum may not match.
  std::int64_t Containers;
  std::int64_t ContainersRunning;
  std::int64_t ContainersPaused;
  std::int64_t ContainersStopped;
  std::int64_t Images;
  std::string DockerRootDir;
  bool Debug;
  std::string KernelVersion;
  std::optional<std::string> OSVersion;
  std::string OSType;
  std::string Architecture;
  std::int64_t NCPU;
  std::int64_t MemTotal;  // bytes
  // Optional, so an unset proxy can be told apart from an empty setting.
  std::optional<std::string> HttpProxy;
  std::optional<std::string> HttpsProxy;
  std::optional<std::string> NoProxy;
  std::string Name;
  std::optional<std::vector<std::string>> Labels;
  bool ExperimentalBuild;
  std::string ServerVersion;
  // A plain string has no absent state: with nothing to report it holds "".
  std::string ProductLicense;
  std::string SystemTime;
  // Labels may be absent but this list may not: no warnings means an empty list.
  std::vector<std::string> Warnings;

  bool operator==(const SystemInfo&) const = default;
  static constexpr auto fields = std::tuple{
      required("Containers", &SystemInfo::Containers),
      required("ContainersRunning", &SystemInfo::ContainersRunning),
      required("ContainersPaused", &SystemInfo::ContainersPaused),
      required("ContainersStopped", &SystemInfo::ContainersStopped),
      required("Images", &SystemInfo::Images),
      required("DockerRootDir", &SystemInfo::DockerRootDir),
      required("Debug", &SystemInfo::Debug),
      required("KernelVersion", &SystemInfo::KernelVersion),
      optional("OSVersion", &SystemInfo::OSVersion),
      required("OSType", &SystemInfo::OSType),
      required("Architecture", &SystemInfo::Architecture),
      required("NCPU", &SystemInfo::NCPU),
      required("MemTotal", &SystemInfo::MemTotal),
      optional("HttpProxy", &SystemInfo::HttpProxy),
      optional("HttpsProxy", &SystemInfo::HttpsProxy),
      optional("NoProxy", &SystemInfo::NoProxy),
      required("Name", &SystemInfo::Name),
      optional("Labels", &SystemInfo::Labels),
      required("ExperimentalBuild", &SystemInfo::ExperimentalBuild),
      required("ServerVersion", &SystemInfo::ServerVersion),
      required("ProductLicense", &SystemInfo::ProductLicense),
      required("SystemTime", &SystemInfo::SystemTime),
      required("Warnings", &SystemInfo::Warnings),
  };
};

// The nested records come first because the members below need them as complete types.
struct VersionInfo {
  struct ServerPlatform {
    std::string Name;

    bool operator==(const ServerPlatform&) const = default;
    static constexpr auto fields = std::tuple{
        required("Name", &ServerPlatform::Name),
    };
  };
  // Its Version is a value of its own and need not equal VersionInfo::Version.
  struct Component {
    std::string Name;
    std::string Version;

    bool operator==(const Component&) const = default;
    static constexpr auto fields = std::tuple{
        required("Name", &Component::Name),
        required("Version", &Component::Version),
    };
  };

  ServerPlatform Platform;
  std::vector<Component> Components;
  std::string Version;
  // The newest API version the server speaks, with the oldest in MinAPIVersion. Both are text, so
  // compare them by their number parts: as strings, "1.9" sorts after "1.10".
  std::string ApiVersion;
  std::string MinAPIVersion;
  std::string GitCommit;
  std::string Os;
  std::string Arch;
  std::string KernelVersion;
  // SystemInfo has its counterpart under another key, ExperimentalBuild.
  bool Experimental;
  std::string BuildTime;

  bool operator==(const VersionInfo&) const = default;
  static constexpr auto fields = std::tuple{
      required("Platform", &VersionInfo::Platform),
      required("Components", &VersionInfo::Components),
      required("Version", &VersionInfo::Version),
      required("ApiVersion", &VersionInfo::ApiVersion),
      required("MinAPIVersion", &VersionInfo::MinAPIVersion),
      required("GitCommit", &VersionInfo::GitCommit),
      required("Os", &VersionInfo::Os),
      required("Arch", &VersionInfo::Arch),
      required("KernelVersion", &VersionInfo::KernelVersion),
      required("Experimental", &VersionInfo::Experimental),
      required("BuildTime", &VersionInfo::BuildTime),
  };
};

}  // namespace Models
