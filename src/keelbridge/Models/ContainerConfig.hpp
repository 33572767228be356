/*
 * Describes a container's configuration as a record in which only Image is required. The other
 * members are optional, so a key that was missing or null stays distinct from one that held an
 * empty string, list or map. RESTContainerInspect embeds this record under its Config key.
 */
#pragma once
// Docker's container configuration: the Config of an inspect answer.

#include "Models/Codec.hpp"
#include "Models/EmptyObject.hpp"
#include "Models/Healthcheck.hpp"

namespace Models {

struct ContainerConfig {
  std::optional<std::string> Hostname;
  std::optional<std::string> Domainname;
  std::optional<std::string> User;
  // Testing an optional flag directly asks whether the key was there, not whether it is true: a
  // present false is engaged, and is written back as false.
  std::optional<bool> AttachStdin;
  std::optional<bool> AttachStdout;
  std::optional<bool> AttachStderr;
  // Works as a set, since the keys carry the information. The map sorts them by bytes, so
  // "443/tcp" is written before "80/tcp" whatever the input order.
  std::optional<std::map<std::string, EmptyObject>> ExposedPorts;  // "80/tcp" -> {}
  std::optional<bool> Tty;
  std::optional<bool> OpenStdin;
  std::optional<bool> StdinOnce;
  std::optional<std::vector<std::string>> Env;
  // An input of [] gives an engaged empty list and is written as [], while null gives an absent
  // one and the key is left out on output.
  std::optional<std::vector<std::string>> Cmd;
  // Optional covers only a missing or null key; a malformed object here still fails the whole
  // configuration.
  std::optional<HealthcheckConfig> Healthcheck;
  std::optional<bool> ArgsEscaped;
  std::string Image;
  std::optional<std::map<std::string, EmptyObject>> Volumes;  // container path -> {}
  std::optional<std::string> WorkingDir;
  std::optional<std::vector<std::string>> Entrypoint;
  std::optional<bool> NetworkDisabled;
  std::optional<std::string> MacAddress;
  std::optional<std::vector<std::string>> OnBuild;
  std::optional<StringMap> Labels;
  std::optional<std::string> StopSignal;
  std::optional<std::int64_t> StopTimeout;
  std::optional<std::vector<std::string>> Shell;

  bool operator==(const ContainerConfig&) const = default;
  // This table alone ties keys to members and sets the output order. A member left out of it would
  // be neither read nor written, yet the defaulted operator== would still compare it.
  static constexpr auto fields = std::tuple{
      optional("Hostname", &ContainerConfig::Hostname),
      optional("Domainname", &ContainerConfig::Domainname),
      optional("User", &ContainerConfig::User),
      optional("AttachStdin", &ContainerConfig::AttachStdin),
      optional("AttachStdout", &ContainerConfig::AttachStdout),
      optional("AttachStderr", &ContainerConfig::AttachStderr),
      optional("ExposedPorts", &ContainerConfig::ExposedPorts),
      optional("Tty", &ContainerConfig::Tty),
      optional("OpenStdin", &ContainerConfig::OpenStdin),
      optional("StdinOnce", &ContainerConfig::StdinOnce),
      optional("Env", &ContainerConfig::Env),
      optional("Cmd", &ContainerConfig::Cmd),
      optional("Healthcheck", &ContainerConfig::Healthcheck),
      optional("ArgsEscaped", &ContainerConfig::ArgsEscaped),
      required("Image", &ContainerConfig::Image),
      optional("Volumes", &ContainerConfig::Volumes),
      optional("WorkingDir", &ContainerConfig::WorkingDir),
      optional("Entrypoint", &ContainerConfig::Entrypoint),
      optional("NetworkDisabled", &ContainerConfig::NetworkDisabled),
      optional("MacAddress", &ContainerConfig::MacAddress),
      optional("OnBuild", &ContainerConfig::OnBuild),
      optional("Labels", &ContainerConfig::Labels),
      optional("StopSignal", &ContainerConfig::StopSignal),
      optional("StopTimeout", &ContainerConfig::StopTimeout),
      optional("Shell", &ContainerConfig::Shell),
  };
};

}  // namespace Models
