#pragma once
// POST /images/{name:.*}/tag?repo=&tag=: gives a stored image (by reference, short ID or
// digest) one more reference, normalised by the host service, and publishes a "tag" event.
// Answers 201 with no body. Fails 400 without `repo`, with the normalisation's error for a bad
// target (checked before the source), 404 "No such image: <name>", 500 "Failed to tag image: ".

#include <memory>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

class ClientImageService;

struct ImageTagRoute {
  static RouteHandler handler(std::shared_ptr<ClientImageService> client,
                              std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
