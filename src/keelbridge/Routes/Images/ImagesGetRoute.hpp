#pragma once
// GET /images/get?names=... and GET /images/{name}/get (docker save): a Docker save archive of
// the images as an "application/x-tar" stream, then one "save" event per name once the whole
// archive went out. The working directory goes when the transfer ends, however it ends.
// Fails 400 without names, 404 with the reference for a missing image, 500 without the host
// service's data directory.

#include <memory>
#include <string>
#include <vector>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientImageProtocol;

struct ImagesGetRoute {
  static RouteHandler handlerMultiple(std::shared_ptr<ClientImageProtocol> client);
  static RouteHandler handlerSingle(std::shared_ptr<ClientImageProtocol> client);
  static Http::awaitable<Http::Response> saveImages(std::vector<std::string> references, Http::Request& request,
                                                    std::shared_ptr<ClientImageProtocol> client);
  // The "names" values of a query target: each split at every unencoded "," and "|", empty
  // pieces kept; none when the key is absent.
  static std::optional<std::vector<std::string>> names(const std::string& target);
};

}  // namespace keelbridge
