#pragma once
// POST /containers/{id}/stop and POST /containers/{id}/kill. Stop: 304 for a stopped
// container (unless its restart policy is about to start it again), else the bridge's stop
// (signal, `t` seconds, default 5), a "stop" event and 204 once the container is stopped and a
// restart by policy under way has been stopped too. Kill: the signal (SIGKILL by default) to a
// running container, a "kill" event with the signal number and 204 (for SIGKILL once the
// container has exited, waiting at most 10 s); 409 when it does not run.
// Both mark the run as explicitly stopped, so no restart policy applies to it, and record the
// client's stop for "unless-stopped"; 404 / 400 for unknown or ambiguous references.

#include <chrono>
#include <memory>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerStopRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
};

struct ContainerKillRoute {
  static constexpr std::chrono::milliseconds exitWait{10'000};
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
  // The same with its own bound on the wait for a SIGKILL's exit.
  static RouteHandler handlerWaiting(std::shared_ptr<ClientContainerProtocol> client,
                                     std::chrono::milliseconds exitWait);
};

}  // namespace keelbridge
