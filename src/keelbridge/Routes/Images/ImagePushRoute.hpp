#pragma once
// POST /images/{name:.*}/push?tag=&platform=: uploads a stored image to its registry and
// streams status lines, then publishes a "push" event. Fails before streaming with 400 for a
// bad platform, 404 "No such image: <reference>" for an image not in the store and 500
// "Failed to push <reference>: ..." when the platform cannot be chosen.

#include <memory>
#include <optional>
#include <string>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientImageService;

struct ImagePushRoute {
  static RouteHandler handler(std::shared_ptr<ClientImageService> client);

  // The name unchanged without a tag; else the name given that tag (or "sha256:" digest).
  // Throws the reference parser's error.
  static std::string resolvedReference(const std::string& imageName, const std::optional<std::string>& tag);
  // Registry host and path of a reference (no tag, no digest); the fallback when it does not parse.
  static std::string repositoryName(const std::string& reference, const std::string& fallback);
};

}  // namespace keelbridge
