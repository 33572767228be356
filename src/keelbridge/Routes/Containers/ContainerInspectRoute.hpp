#pragma once
// GET /containers/{id}/json (docker inspect): one container as Docker's inspect record, from
// the host service's snapshot and the server's own bookkeeping (Docker ID, exit code, restart
// count and state, effective restart policy, health). 404 for an unknown reference; an
// ambiguous prefix passes on as the bridge reports it.

#include <memory>
#include <optional>
#include <string>

#include <hostservice/Container.hpp>

#include "Models/ContainerRecords.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;
class HealthCheckManager;

struct ContainerInspectRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);

  // "uid:gid" for a numeric user, the name for a named one, none for an empty name.
  static std::optional<std::string> getUserString(const hostservice::ProcessUser& user);
  // The published ports by "port/proto", in configuration order; empty without any.
  static Models::PortBindings publishedPortMap(const hostservice::ContainerConfiguration& configuration);
  // The label `keelbridge.port-bindings`, else the published-port map; none when empty.
  static std::optional<Models::PortBindings> hostConfigPortBindings(const std::map<std::string, std::string>& labels,
                                                                    const Models::PortBindings& published);
  // Live attachments by network, else the configured networks by name; each with the aliases
  // the create asked for on that network and, on a network with container DNS, the short form
  // of `dockerId`. A container with no network is on "none".
  static std::map<std::string, Models::ContainerEndpointSettings> networkEndpoints(
      const hostservice::ContainerSnapshot& container, const std::string& dockerId);
  // The whole record; `health` may be null.
  static Models::RESTContainerInspect inspect(const hostservice::ContainerSnapshot& container,
                                              const HealthCheckManager* health);
};

}  // namespace keelbridge
