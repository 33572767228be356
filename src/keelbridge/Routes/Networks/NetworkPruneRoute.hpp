#pragma once
// POST /networks/prune?filters=: removes the networks that pass the filters (without filters,
// the unused ones), never "default", one after another; failures land in "Errors".

#include <memory>

#include "Clients/ClientNetworkService.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct NetworkPruneRoute {
  static RouteHandler handler(std::shared_ptr<ClientNetworkProtocol> client);
};

}  // namespace keelbridge
