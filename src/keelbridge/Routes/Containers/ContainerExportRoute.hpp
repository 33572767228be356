#pragma once
// GET /containers/{id}/export: the container's whole root file system as a tar, streamed from a
// temporary file ("application/octet-stream"); "export" is published once every byte is sent.
// 404 for an unknown container or one without an image, 400 for an ambiguous reference, 500
// "Error exporting container ..." for other failures.

#include <memory>

#include "Clients/ClientArchiveService.hpp"
#include "Clients/ClientContainerProtocol.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct ContainerExportRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> containerClient,
                              std::shared_ptr<ClientArchiveProtocol> archiveClient);
};

}  // namespace keelbridge
