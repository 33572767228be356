#pragma once
// POST /containers/{id}/restart: stops a running container (signal, `t` seconds, default 5) and
// starts it again, or just starts a stopped one; publishes "restart" and sets the new run up
// as a start does (DNS names, health check, info cache, die-event run, exit observer with the
// restart policy). 204; 404 / 400 for unknown or ambiguous references; 500 when it fails.

#include <memory>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerRestartRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
};

}  // namespace keelbridge
