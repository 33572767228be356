#pragma once
// GET /networks/{id}: the network's record by identifier or name; 404 "Network not found".

#include <memory>

#include "Clients/ClientNetworkService.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct NetworkInspectRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);
};

}  // namespace keelbridge
