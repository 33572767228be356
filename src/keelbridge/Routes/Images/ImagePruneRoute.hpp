#pragma once
// POST /images/prune?filters=: removes the images that no container uses and that pass the
// filters ("dangling", "label", "until"; any other key fails with 400), and answers what went
// and the bytes freed, with an "untag" (and, when the content went, a "delete") event per
// removed image. Fails 500 "Failed to prune images: " when the image or container list fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Clients/ClientImageService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Images/ImageDeleteRoute.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct RESTImagePruneResponse {
  std::optional<std::vector<RESTImageDeletedItem>> ImagesDeleted;
  std::int64_t SpaceReclaimed = 0;

  static constexpr auto fields = std::tuple{
      Models::optional("ImagesDeleted", &RESTImagePruneResponse::ImagesDeleted),
      Models::required("SpaceReclaimed", &RESTImagePruneResponse::SpaceReclaimed),
  };
};

struct ImagePruneRoute {
  // Every result as "Untagged", followed by "Deleted" when its content went.
  static RESTImagePruneResponse answer(const ImagePruneResult& result);

  static RouteHandler handler(std::shared_ptr<ClientImageProtocol> client);
};

}  // namespace keelbridge
