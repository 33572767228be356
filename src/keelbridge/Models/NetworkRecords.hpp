/*
 * Gives the network record and the create answer as value types that the codec maps through their
 * fields tuples. RESTNetworkSummary nests the IPAM, container and reference records of
 * NetworkMembers.hpp. Plain members go with required keys and std::optional members with optional
 * ones, so changing a member's type means changing its entry too.
 */
#pragma once
// The network record of the network list and inspect answers, and the network-create answer.

#include "Models/Codec.hpp"
#include "Models/NetworkMembers.hpp"

namespace Models {

struct RESTNetworkSummary {
  std::string Name;
  std::string Id;
  std::string Created;  // ISO 8601 text
  std::string Scope;
  std::string Driver;
  // The five flags have no initializer: a record declared without braces leaves them
  // indeterminate, so create it with {} or set them all.
  bool EnableIPv4;
  bool EnableIPv6;
  bool Internal;
  bool Attachable;
  bool Ingress;
  NetworkIPAM IPAM;
  StringMap Options;
  // No value and an empty map are two states, and equality tells them apart.
  std::optional<std::map<std::string, NetworkContainer>> Containers;  // by container ID
  std::optional<NetworkConfigReference> ConfigFrom;
  StringMap Labels;
  // Separate from IPAM.Config, whose entries have a Subnet and Gateway of their own; nothing in
  // this type keeps the two in step.
  std::optional<std::string> Subnet;  // CIDR
  std::optional<std::string> Gateway;

  bool operator==(const RESTNetworkSummary&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &RESTNetworkSummary::Name),
      required("Id", &RESTNetworkSummary::Id),
      required("Created", &RESTNetworkSummary::Created),
      required("Scope", &RESTNetworkSummary::Scope),
      required("Driver", &RESTNetworkSummary::Driver),
      required("EnableIPv4", &RESTNetworkSummary::EnableIPv4),
      required("EnableIPv6", &RESTNetworkSummary::EnableIPv6),
      required("Internal", &RESTNetworkSummary::Internal),
      required("Attachable", &RESTNetworkSummary::Attachable),
      required("Ingress", &RESTNetworkSummary::Ingress),
      required("IPAM", &RESTNetworkSummary::IPAM),
      required("Options", &RESTNetworkSummary::Options),
      optional("Containers", &RESTNetworkSummary::Containers),
      optional("ConfigFrom", &RESTNetworkSummary::ConfigFrom),
      required("Labels", &RESTNetworkSummary::Labels),
      optional("Subnet", &RESTNetworkSummary::Subnet),
      optional("Gateway", &RESTNetworkSummary::Gateway),
  };
};

struct RESTNetworkCreate {
  std::string Id;
  std::string Warning;  // "" when there is none

  bool operator==(const RESTNetworkCreate&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTNetworkCreate::Id),
      required("Warning", &RESTNetworkCreate::Warning),
  };
};

}  // namespace Models
