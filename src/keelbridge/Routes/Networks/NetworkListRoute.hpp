#pragma once
// GET /networks?filters=: the networks that pass the network filters (no dangling default).

#include <memory>

#include "Clients/ClientNetworkService.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct NetworkListRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);
};

}  // namespace keelbridge
