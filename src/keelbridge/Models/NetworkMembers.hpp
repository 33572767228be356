/*
 * Holds the small records that network answers and create bodies nest: address management,
 * attached containers and a reference to another network. NetworkIPAM carries a list of
 * NetworkIPAMConfig, one entry for each address pool. Each record lists its keys in fields and
 * compares by value.
 */
#pragma once
// Parts of a Docker network record and of the network-create body.

#include "Models/Codec.hpp"

namespace Models {

struct NetworkIPAMConfig {
  std::optional<std::string> Subnet;
  // The part of Subnet that container addresses are handed out from; both are CIDR text.
  std::optional<std::string> IPRange;
  std::optional<std::string> Gateway;
  std::optional<StringMap> AuxiliaryAddresses;

  bool operator==(const NetworkIPAMConfig&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Subnet", &NetworkIPAMConfig::Subnet),
      optional("IPRange", &NetworkIPAMConfig::IPRange),
      optional("Gateway", &NetworkIPAMConfig::Gateway),
      optional("AuxiliaryAddresses", &NetworkIPAMConfig::AuxiliaryAddresses),
  };
};

struct NetworkIPAM {
  std::string Driver;
  // Not optional, so a network without pools has an empty list here, never an absent one.
  std::vector<NetworkIPAMConfig> Config;

  bool operator==(const NetworkIPAM&) const = default;
  static constexpr auto fields = std::tuple{
      required("Driver", &NetworkIPAM::Driver),
      required("Config", &NetworkIPAM::Config),
  };
};

struct NetworkContainer {
  std::string Name;
  std::optional<std::string> EndpointID;
  std::optional<std::string> MacAddress;
  // ContainerEndpointSettings keeps address and prefix length in two fields, so strip the prefix
  // here before comparing the two.
  std::string IPv4Address;  // address "/" prefix length
  std::optional<std::string> IPv6Address;

  bool operator==(const NetworkContainer&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &NetworkContainer::Name),
      optional("EndpointID", &NetworkContainer::EndpointID),
      optional("MacAddress", &NetworkContainer::MacAddress),
      required("IPv4Address", &NetworkContainer::IPv4Address),
      optional("IPv6Address", &NetworkContainer::IPv6Address),
  };
};

struct NetworkConfigReference {
  std::string Network;

  bool operator==(const NetworkConfigReference&) const = default;
  static constexpr auto fields = std::tuple{
      required("Network", &NetworkConfigReference::Network),
  };
};

// RESTNetworkSummary keeps its labels in a StringMap, not in a list of this type.
struct NetworkLabel {
  std::string Name;

  bool operator==(const NetworkLabel&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &NetworkLabel::Name),
  };
};

}  // namespace Models
