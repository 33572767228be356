#pragma once
// A container's network view: its settings, its endpoint on each network and the address
// requests of an endpoint. Create bodies send the same shape as NetworkingConfig.

#include <array>

#include <hostservice/Container.hpp>

#include "Models/Codec.hpp"
#include "Models/RestartPolicy.hpp"

namespace Models {

struct ContainerIPAMConfig {
  std::optional<std::string> IPv4Address;
  std::optional<std::string> IPv6Address;
  std::optional<std::vector<std::string>> LinkLocalIPs;

  bool operator==(const ContainerIPAMConfig&) const = default;
  static constexpr auto fields = std::tuple{
      optional("IPv4Address", &ContainerIPAMConfig::IPv4Address),
      optional("IPv6Address", &ContainerIPAMConfig::IPv6Address),
      optional("LinkLocalIPs", &ContainerIPAMConfig::LinkLocalIPs),
  };
};

struct ContainerEndpointSettings {
  std::optional<ContainerIPAMConfig> IPAMConfig;
  std::optional<std::vector<std::string>> Links;
  std::optional<std::vector<std::string>> Aliases;
  std::optional<std::string> NetworkID;
  std::optional<std::string> EndpointID;
  std::optional<std::string> Gateway;
  std::optional<std::string> IPAddress;  // without prefix
  std::optional<std::int64_t> IPPrefixLen;
  std::optional<std::string> IPv6Gateway;
  std::optional<std::string> GlobalIPv6Address;  // without prefix
  std::optional<std::int64_t> GlobalIPv6PrefixLen;
  std::optional<std::string> MacAddress;
  std::optional<StringMap> DriverOpts;

  // The endpoint of a live attachment of a host-service container: network, IPv4 address,
  // prefix length and gateway, and the IPv6 address and prefix length when there is one;
  // every other field absent.
  static ContainerEndpointSettings live(const hostservice::Attachment& attachment);
  // The endpoint of a container with no network (its loopback alone), which Docker shows as
  // the network "none": that ID, and empty addresses.
  static ContainerEndpointSettings none();

  bool operator==(const ContainerEndpointSettings&) const = default;
  static constexpr auto fields = std::tuple{
      optional("IPAMConfig", &ContainerEndpointSettings::IPAMConfig),
      optional("Links", &ContainerEndpointSettings::Links),
      optional("Aliases", &ContainerEndpointSettings::Aliases),
      optional("NetworkID", &ContainerEndpointSettings::NetworkID),
      optional("EndpointID", &ContainerEndpointSettings::EndpointID),
      optional("Gateway", &ContainerEndpointSettings::Gateway),
      optional("IPAddress", &ContainerEndpointSettings::IPAddress),
      optional("IPPrefixLen", &ContainerEndpointSettings::IPPrefixLen),
      optional("IPv6Gateway", &ContainerEndpointSettings::IPv6Gateway),
      optional("GlobalIPv6Address", &ContainerEndpointSettings::GlobalIPv6Address),
      optional("GlobalIPv6PrefixLen", &ContainerEndpointSettings::GlobalIPv6PrefixLen),
      optional("MacAddress", &ContainerEndpointSettings::MacAddress),
      optional("DriverOpts", &ContainerEndpointSettings::DriverOpts),
  };
};

struct ContainerNetworkSettings {
  std::optional<std::string> Bridge;
  std::optional<std::string> SandboxID;
  std::optional<PortBindings> Ports;
  std::optional<std::string> SandboxKey;
  std::optional<std::map<std::string, ContainerEndpointSettings>> Networks;
  std::optional<std::map<std::string, ContainerEndpointSettings>> EndpointsConfig;

  bool operator==(const ContainerNetworkSettings&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Bridge", &ContainerNetworkSettings::Bridge),
      optional("SandboxID", &ContainerNetworkSettings::SandboxID),
      optional("Ports", &ContainerNetworkSettings::Ports),
      optional("SandboxKey", &ContainerNetworkSettings::SandboxKey),
      optional("Networks", &ContainerNetworkSettings::Networks),
      optional("EndpointsConfig", &ContainerNetworkSettings::EndpointsConfig),
  };
};

// Compressed IPv6 text: lower-case groups without leading zeros, the first longest run of two
// or more zero groups as "::", never a dotted-decimal tail.
std::string formatIPv6(const std::array<std::uint8_t, 16>& address);

}  // namespace Models
