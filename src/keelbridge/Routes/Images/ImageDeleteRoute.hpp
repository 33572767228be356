#pragma once
// DELETE /images/{name:.*}: removes one reference (by name, short ID or digest) and answers the
// Docker list of "Untagged" and "Deleted" entries, with matching "untag" and "delete" events.
// Unnamed images ("untagged@..." or "<none>" references) are not reported as untagged. The
// query (force, noprune) is not read. Fails 404 "No such image: <name>" and 409 for an ID of
// an image that several references name.

#include <memory>
#include <optional>
#include <string>

#include "Clients/ClientImageService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Codec.hpp"
#include "Utilities/RegexRouter.hpp"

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

  static RouteHandler handler(std::shared_ptr<hostservice::ClientFactory> clients);
};

}  // namespace keelbridge
