#pragma once
// The body and query of POST /containers/create: the container configuration's keys plus
// PortSpecs, HostConfig and NetworkingConfig. Only Image is required.

#include "Models/ContainerConfig.hpp"
#include "Models/HostConfig.hpp"
#include "Models/NetworkSettings.hpp"

namespace Models {

struct CreateContainerRequest : ContainerConfig {
  std::optional<std::vector<std::string>> PortSpecs;
  std::optional<Models::HostConfig> HostConfig;
  std::optional<ContainerNetworkSettings> NetworkingConfig;

  bool operator==(const CreateContainerRequest&) const = default;
  static constexpr auto fields =
      std::tuple_cat(ContainerConfig::fields,
                     std::tuple{
                         optional("PortSpecs", &CreateContainerRequest::PortSpecs),
                         optional("HostConfig", &CreateContainerRequest::HostConfig),
                         optional("NetworkingConfig", &CreateContainerRequest::NetworkingConfig),
                     });
};

struct ContainerCreateQuery {
  std::optional<std::string> name;
  std::optional<std::string> platform;
};

}  // namespace Models
