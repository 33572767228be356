#pragma once
// DELETE /images/{name:.*}: removes one reference (by name, short ID or digest) and answers the
// Docker list of "Untagged" and "Deleted" entries, with matching "untag" and "delete" events.
// Unnamed images ("untagged@..." or "<none>" references) are not reported as untagged. With
// force, an ID of an image that several references name removes them all (noprune is not
// read). Fails 404 "No such image: <name>", 409 for an ID of an image that several references
// name unless forced, and 409 for a forced one while a running container uses the image.

#include <memory>
#include <optional>
#include <string>

#include "Clients/ClientImageService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Codec.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

// One element of a delete or prune answer; exactly one key is set.
struct RESTImageDeletedItem {
  std::optional<std::string> Deleted;
  std::optional<std::string> Untagged;

  bool operator==(const RESTImageDeletedItem&) const = default;
  static constexpr auto fields = std::tuple{
      Models::optional("Deleted", &RESTImageDeletedItem::Deleted),
      Models::optional("Untagged", &RESTImageDeletedItem::Untagged),
  };
};

struct ImageDeleteRoute {
  // A name that stands for an image without a name of its own.
  static bool isPlaceholderReference(const std::string& reference);
  // The answer's elements: "Untagged" (unless a placeholder), then "Deleted" when the content went.
  static std::vector<RESTImageDeletedItem> answer(const ImageDeletionResult& result);
  // The 12-digit form of an ID-shaped name; any other name as it stands.
  static std::string shortID(const std::string& id);

  static RouteHandler handler(std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
