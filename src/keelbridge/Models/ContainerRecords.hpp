/*
 * Defines the two top-level container answers, the short list entry and the full inspect record,
 * along with the state nested in the latter. Both are assembled from the member records, and
 * decoding descends through their tables, so one bad value at any depth rejects the whole answer.
 * Several keys occur in both answers with different types, so the two structs can't stand in for
 * each other.
 */
#pragma once
// The container list entry, the container inspect answer and its State.

#include "Models/Codec.hpp"
#include "Models/ContainerConfig.hpp"
#include "Models/ContainerMembers.hpp"
#include "Models/Healthcheck.hpp"
#include "Models/HostConfig.hpp"
#include "Models/ImageOCIDescriptor.hpp"
#include "Models/NetworkSettings.hpp"

namespace Models {

struct RESTContainerSummary {
  std::string Id;
  // An empty list is valid here, but null is not: the required string lists and maps of this
  // record must arrive as real arrays and objects.
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::optional<ImageOCIDescriptor> ImageManifestDescriptor;
  std::string Command;
  // A number here, whereas RESTContainerInspect carries Created as optional text; comparing the
  // two needs a conversion.
  std::int64_t Created;  // seconds since 1970
  std::vector<ContainerPort> Ports;
  // Docker reports the two sizes only when asked to, so absent means not computed rather than zero
  // bytes.
  std::optional<std::int64_t> SizeRw;
  std::optional<std::int64_t> SizeRootFs;
  StringMap Labels;
  // Plain text here, but a ContainerState object under the same key of the inspect answer.
  std::string State;
  std::string Status;
  ContainerHostConfig HostConfig;
  ContainerNetworkSummary NetworkSettings;
  std::vector<ContainerMountPoint> Mounts;
  // Required in each entry. When a list of summaries is decoded and the second one lacks this key,
  // the error path gets "Platform" first and then index 1 in front of it, and no part of the list
  // is returned.
  std::string Platform;

  bool operator==(const RESTContainerSummary&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTContainerSummary::Id),
      required("Names", &RESTContainerSummary::Names),
      required("Image", &RESTContainerSummary::Image),
      required("ImageID", &RESTContainerSummary::ImageID),
      optional("ImageManifestDescriptor", &RESTContainerSummary::ImageManifestDescriptor),
      required("Command", &RESTContainerSummary::Command),
      required("Created", &RESTContainerSummary::Created),
      required("Ports", &RESTContainerSummary::Ports),
      optional("SizeRw", &RESTContainerSummary::SizeRw),
      optional("SizeRootFs", &RESTContainerSummary::SizeRootFs),
      required("Labels", &RESTContainerSummary::Labels),
      required("State", &RESTContainerSummary::State),
      required("Status", &RESTContainerSummary::Status),
      required("HostConfig", &RESTContainerSummary::HostConfig),
      required("NetworkSettings", &RESTContainerSummary::NetworkSettings),
      required("Mounts", &RESTContainerSummary::Mounts),
      required("Platform", &RESTContainerSummary::Platform),
  };
};

// The codec checks each member by itself and does not compare Status with the flags, so code that
// sets Running by hand must keep Status in step.
struct ContainerState {
  std::string Status;
  bool Running;
  bool Paused;
  bool Restarting;
  bool OOMKilled;
  bool Dead;
  std::int64_t Pid;
  std::int64_t ExitCode;
  std::string Error;
  // Both times stay as text, so they are written back just as they were read, with no loss of
  // fractional seconds or time zone.
  std::string StartedAt;   // ISO 8601 text, may be empty
  std::string FinishedAt;  // ISO 8601 text, may be empty
  // Absent stays distinct from a present health record, so test it before reading; on output an
  // absent one leaves no key.
  std::optional<ContainerHealth> Health;

  bool operator==(const ContainerState&) const = default;
  static constexpr auto fields = std::tuple{
      required("Status", &ContainerState::Status),
      required("Running", &ContainerState::Running),
      required("Paused", &ContainerState::Paused),
      required("Restarting", &ContainerState::Restarting),
      required("OOMKilled", &ContainerState::OOMKilled),
      required("Dead", &ContainerState::Dead),
      required("Pid", &ContainerState::Pid),
      required("ExitCode", &ContainerState::ExitCode),
      required("Error", &ContainerState::Error),
      required("StartedAt", &ContainerState::StartedAt),
      required("FinishedAt", &ContainerState::FinishedAt),
      optional("Health", &ContainerState::Health),
  };
};

// Its table has 26 fields, so the key lookup doubles from 16 slots until it reaches at least 26 *
// 8 = 208, which gives 256. The lookup is built once, on the first text decode, and then shared.
struct RESTContainerInspect {
  std::string Id;
  std::optional<std::string> Created;  // ISO 8601 text
  std::string Path;
  std::vector<std::string> Args;
  // Errors inside gain this key in front: if Running is missing, checkOne prepends "Running" and
  // readField then prepends "State".
  ContainerState State;
  std::string Image;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  std::optional<std::string> LogPath;
  std::string Name;
  std::int64_t RestartCount;
  std::string Driver;
  std::string Platform;
  std::optional<ImageOCIDescriptor> ImageManifestDescriptor;
  std::string MountLabel;
  std::string ProcessLabel;
  std::string AppArmorProfile;
  // A null reads as absent, and encoding then drops the key instead of writing null; `nullable` in
  // the table would keep the null.
  std::optional<std::vector<std::string>> ExecIDs;
  // The Models:: prefix is needed because the member has the same name as its type; unqualified,
  // the name would change meaning inside the class.
  Models::HostConfig HostConfig;
  ContainerDriverData GraphDriver;
  std::optional<std::int64_t> SizeRw;
  std::optional<std::int64_t> SizeRootFs;
  std::vector<ContainerMountPoint> Mounts;
  // Required, and so is its Image: a Config of {} fails with a path of Config, then Image.
  ContainerConfig Config;
  // The inspect answer's own network type, not the ContainerNetworkSummary that the list entry
  // stores under the same key.
  ContainerNetworkSettings NetworkSettings;

  bool operator==(const RESTContainerInspect&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTContainerInspect::Id),
      optional("Created", &RESTContainerInspect::Created),
      required("Path", &RESTContainerInspect::Path),
      required("Args", &RESTContainerInspect::Args),
      required("State", &RESTContainerInspect::State),
      required("Image", &RESTContainerInspect::Image),
      required("ResolvConfPath", &RESTContainerInspect::ResolvConfPath),
      required("HostnamePath", &RESTContainerInspect::HostnamePath),
      required("HostsPath", &RESTContainerInspect::HostsPath),
      optional("LogPath", &RESTContainerInspect::LogPath),
      required("Name", &RESTContainerInspect::Name),
      required("RestartCount", &RESTContainerInspect::RestartCount),
      required("Driver", &RESTContainerInspect::Driver),
      required("Platform", &RESTContainerInspect::Platform),
      optional("ImageManifestDescriptor", &RESTContainerInspect::ImageManifestDescriptor),
      required("MountLabel", &RESTContainerInspect::MountLabel),
      required("ProcessLabel", &RESTContainerInspect::ProcessLabel),
      required("AppArmorProfile", &RESTContainerInspect::AppArmorProfile),
      optional("ExecIDs", &RESTContainerInspect::ExecIDs),
      required("HostConfig", &RESTContainerInspect::HostConfig),
      required("GraphDriver", &RESTContainerInspect::GraphDriver),
      optional("SizeRw", &RESTContainerInspect::SizeRw),
      optional("SizeRootFs", &RESTContainerInspect::SizeRootFs),
      required("Mounts", &RESTContainerInspect::Mounts),
      required("Config", &RESTContainerInspect::Config),
      required("NetworkSettings", &RESTContainerInspect::NetworkSettings),
  };
};

}  // namespace Models
