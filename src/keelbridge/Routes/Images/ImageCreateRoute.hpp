#pragma once
// POST /images/create: with fromImage, pulls the image (tag or "sha256:" digest in "tag", the
// platform in "platform") and streams progress lines, then publishes a "pull" event; without
// it, imports the body (docker import). Fails 500 {"message": "Failed to parse platform"} for
// a bad platform and with the reference error for a bad name, before anything is streamed.

#include <memory>
#include <string>

#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientImageService;

struct ImageCreateRoute {
  static RouteHandler handler(std::shared_ptr<ClientImageService> client);

  // fromImage, then ":" and the tag when there is one ("library/alpine:3.20").
  static std::string displayName(const std::string& fromImage, const std::string& tag);
  // The last non-empty "/"-separated component of the display name, else the whole name.
  static std::string progressId(const std::string& displayName);
};

}  // namespace keelbridge
