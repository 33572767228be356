#pragma once
// POST /containers/{id}/start: starts a container (or finds it running) and sets the run up:
// DNS names, health check, info-cache entry, volume "mount" and container "start" events, the
// run's die-event reservation and its exit observer. 204 on success (also when it was running
// already); 404 for an unknown reference, 400 for an ambiguous prefix, 500 when the start fails
// (a container created with automatic removal is removed first).

#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include <hostservice/Container.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerStartRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);

  // The network whose DNS forwarder serves the container: none for a forwarder itself (role
  // "dns"), else the first configured network that gets DNS names.
  static std::optional<std::string> sidecarNetwork(const std::vector<std::string>& configuredNetworks,
                                                   const std::optional<std::string>& roleLabel);

  // Before a container that is not running starts: brings its network's DNS forwarder back if
  // it was removed meanwhile. Never fails; does nothing without a network DNS manager.
  static Http::awaitable<void> ensureDNSForwarder(const hostservice::ContainerSnapshot& container,
                                                  Http::Request& request);

  // Registers the names of a container found running at server start under its addresses on
  // DNS-served networks. Never fails.
  static void registerDNSAliasesOnResume(const hostservice::ContainerSnapshot& container,
                                         KeelbridgeDNSServer& dnsServer, spdlog::logger& logger);
};

}  // namespace keelbridge
