#pragma once
// The container-create body as the Docker CLI sends it: the container configuration's keys
// plus HostConfig and NetworkingConfig. Used by the fixture tests and the benchmark.

#include "Models/Models.hpp"

struct CreateBody : Models::ContainerConfig {
  std::optional<Models::HostConfig> HostConfig;
  std::optional<Models::ContainerNetworkSettings> NetworkingConfig;

  bool operator==(const CreateBody&) const = default;
  static constexpr auto fields =
      std::tuple_cat(Models::ContainerConfig::fields,
                     std::tuple{
                         Models::optional("HostConfig", &CreateBody::HostConfig),
                         Models::optional("NetworkingConfig", &CreateBody::NetworkingConfig),
                     });
};
