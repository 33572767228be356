#pragma once
// POST /containers/{id}/rename?name=NEW: renames a container that has never run, keeping its
// Docker ID. 204; 400 for an empty or invalid name, 404 unknown, 409 for a taken name or a
// container that has run, 500 when the host service fails.

#include <memory>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerRenameRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
};

}  // namespace keelbridge
