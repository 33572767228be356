#pragma once
// GET, HEAD and PUT /containers/{id}/archive?path=...: a path of the container as a tar with
// its stat in "X-Docker-Container-Path-Stat" (HEAD: the stat alone), or an uploaded tar
// written below a directory of the container. 404 for an unknown container, a missing path or
// image; 400 for an empty or unreadable upload and a refused entry name; 500 otherwise (a full
// disk among them).

#include <memory>
#include <string>

#include <hostservice/Container.hpp>

#include "Clients/ClientArchiveService.hpp"
#include "Clients/ClientContainerProtocol.hpp"
#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class EventBroadcaster;

struct ContainerArchiveRoute {
  static RouteHandler getHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                 std::shared_ptr<ClientArchiveProtocol> archiveClient);
  static RouteHandler putHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                 std::shared_ptr<ClientArchiveProtocol> archiveClient);
  static RouteHandler headHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                  std::shared_ptr<ClientArchiveProtocol> archiveClient);

  // The answer status of an archive failure for GET and HEAD, or for PUT.
  static unsigned statusFor(ClientArchiveError::Kind kind, bool put);
  // The answer to an upload that could not be spooled: 500 when the disk is full, else 400.
  static Http::HttpError uploadFailure(const std::exception& failure);
  // The request's event broadcaster; null when none is set.
  static std::shared_ptr<EventBroadcaster> broadcaster(const Http::Request& request);
  // Publishes a container event ("archive-path", "extract-to-dir", "export") when
  // `broadcaster` is set.
  static void publishEvent(EventBroadcaster* broadcaster, const hostservice::ContainerSnapshot& container,
                           const std::string& action);
};

}  // namespace keelbridge
