#pragma once
// DELETE /networks/{id}: removes the network (by identifier or name) and publishes its "destroy"
// event; 404 when the host service does not know it.

#include <memory>

#include "Clients/ClientNetworkService.hpp"
#include "Utilities/RegexRouter.hpp"

namespace keelbridge {

struct NetworkDeleteRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);
};

}  // namespace keelbridge
