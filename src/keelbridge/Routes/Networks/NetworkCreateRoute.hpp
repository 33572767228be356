#pragma once
// POST /networks/create: a NAT (or, with "Internal", host-only) network of the host service
// under the requested name, on the requested subnet or on a pinned 192.168.X.0/24 that no
// other network uses (five tries, then the host service's choice). A create of an existing
// name answers that network, or 409 when its Internal setting differs.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Clients/ClientNetworkService.hpp"
#include "Models/NetworkRecords.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

// The create body; undeclared keys (among them "Scope" and "Ingress") are ignored.
struct NetworksCreateQuery {
  std::string Name;
  std::optional<std::string> Driver;
  std::optional<std::string> scope;
  std::optional<bool> Internal;
  std::optional<bool> Attachable;
  std::optional<bool> ingress;
  std::optional<bool> ConfigOnly;
  std::optional<Models::NetworkConfigReference> ConfigFrom;
  std::optional<Models::NetworkIPAM> IPAM;
  std::optional<bool> EnableIPv4;
  std::optional<bool> EnableIPv6;
  std::optional<Models::StringMap> Options;
  std::optional<Models::StringMap> Labels;

  static constexpr auto fields = std::tuple{
      Models::required("Name", &NetworksCreateQuery::Name),
      Models::optional("Driver", &NetworksCreateQuery::Driver),
      Models::optional("scope", &NetworksCreateQuery::scope),
      Models::optional("Internal", &NetworksCreateQuery::Internal),
      Models::optional("Attachable", &NetworksCreateQuery::Attachable),
      Models::optional("ingress", &NetworksCreateQuery::ingress),
      Models::optional("ConfigOnly", &NetworksCreateQuery::ConfigOnly),
      Models::optional("ConfigFrom", &NetworksCreateQuery::ConfigFrom),
      Models::optional("IPAM", &NetworksCreateQuery::IPAM),
      Models::optional("EnableIPv4", &NetworksCreateQuery::EnableIPv4),
      Models::optional("EnableIPv6", &NetworksCreateQuery::EnableIPv6),
      Models::optional("Options", &NetworksCreateQuery::Options),
      Models::optional("Labels", &NetworksCreateQuery::Labels),
  };
};

struct NetworkCreateRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);

  // The requested subnet when IPAM names one, else pinned subnets, else the host's choice.
  static boost::asio::awaitable<Models::RESTNetworkCreate> createPinned(ClientNetworkProtocol& client, std::string name,
                                                                        std::map<std::string, std::string> labels,
                                                                        std::optional<Models::NetworkIPAM> ipam,
                                                                        hostservice::NetworkMode mode,
                                                                        spdlog::logger& logger);
  // "AuxiliaryAddresses", "Gateway", "IPRange" when some config entry sets them, sorted.
  static std::vector<std::string> unsupportedIPAMFields(const std::optional<Models::NetworkIPAM>& ipam);
  // A refusal of the subnet, never a name clash.
  static bool isSubnetConflict(const std::exception_ptr& error);
};

}  // namespace keelbridge
