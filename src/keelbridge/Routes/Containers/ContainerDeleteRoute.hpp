#pragma once
// DELETE /containers/{id} (docker rm): removes a container (`force` kills a running one
// first), its anonymous volumes with `v`, and everything the server keeps about it, then
// publishes "destroy" with its Docker ID. 204; 409 for a running container without `force`;
// 404 for an unknown reference (a container gone from the host but still known to the server
// is forgotten and announced first); 400 for an ambiguous prefix or a malformed flag.

#include <memory>

#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerDeleteRoute {
  // `removeVolumes` empty: the default remover.
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client, AnonymousVolumeRemover removeVolumes = {});
};

}  // namespace keelbridge
