#pragma once
// DELETE /networks/{id}: removes the network's DNS forwarder, then the network (by identifier or
// name), and publishes its "destroy" event; 404 when the host service does not know it.

#include <memory>

#include "Clients/ClientNetworkService.hpp"
#include "Http/Request.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct NetworkDeleteRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);
  // Removes the network's DNS forwarder when a network DNS manager is stored. Never fails.
  static Http::awaitable<void> removeDNSForwarder(Http::Request& request, const std::string& networkId);
};

}  // namespace keelbridge
