#pragma once
// POST /images/load?quiet=&platform= (docker load): the body is a Docker save archive or an
// archive of an OCI image layout, plain or compressed. Answers 200 with progress lines: "Loading
// images from tarball", then per loaded image "Loaded image <n>" and the stream line "Loaded
// image: <n>", or an error line; publishes a "load" event per image. The upload goes to disk as
// it arrives, up to 8 GiB. Fails before answering only for a bad query or platform (400).

#include <memory>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientImageProtocol;

struct ImagesLoadRoute {
  static RouteHandler handler(std::shared_ptr<ClientImageProtocol> client);
};

}  // namespace keelbridge
