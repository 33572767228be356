#pragma once
// POST /containers/{id}/resize?h=&w=: the new terminal size for the container's process that an
// attach stream started (rows and columns capped at 65535), and a "resize" event. 200 and
// nothing else when no such process is registered or the resize fails; 400 for a missing or
// bad h or w; 404 for an unknown container.

#include <memory>

#include "Clients/ClientContainerProtocol.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct ContainerResizeRoute {
  static RouteHandler resize(std::shared_ptr<ClientContainerProtocol> client);
};

}  // namespace keelbridge
