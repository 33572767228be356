#pragma once
// POST /containers/prune: removes the stopped containers that pass the `until` and `label`
// filters, forgets what the server kept about each, publishes "destroy" (with the Docker ID)
// for each and one "prune", and answers {"ContainersDeleted": [Docker IDs], "SpaceReclaimed": 0}.
// 400 for another filter key; 500 when the host service cannot list its containers.

#include <memory>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerPruneRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
};

}  // namespace keelbridge
