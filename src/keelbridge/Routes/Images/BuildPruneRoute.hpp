#pragma once
// POST /build/prune?filters=&all=&keep-storage=&reserved-space=&max-used-space=&min-free-space=:
// clears the builder's cache through buildctl in the builder container and answers the deleted
// record IDs and the bytes freed, with one "builder" "prune" event. Fails 400 for a bad query
// or a filter key outside the build-prune set, 500 "Failed to prune build cache: " when the
// builder's prune fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Clients/ClientBuilderService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Codec.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct RESTBuildPruneQuery {
  std::optional<std::string> filters;
  std::optional<bool> all;
  std::optional<std::int64_t> keepStorage, reservedSpace, maxUsedSpace, minFreeSpace;

  // Throws HttpError 400 for a malformed boolean or integer.
  static RESTBuildPruneQuery decode(const Http::Request& request);
};

struct RESTBuildPruneResponse {
  std::optional<std::vector<std::string>> CachesDeleted;
  std::int64_t SpaceReclaimed = 0;

  static constexpr auto fields = std::tuple{
      Models::optional("CachesDeleted", &RESTBuildPruneResponse::CachesDeleted),
      Models::required("SpaceReclaimed", &RESTBuildPruneResponse::SpaceReclaimed),
  };
};

struct BuildPruneRoute {
  static BuilderPruneRequest pruneRequest(const RESTBuildPruneQuery& query,
                                          std::map<std::string, std::vector<std::string>> filters);
  static RESTBuildPruneResponse answer(const BuilderPruneResult& result);
  static RouteHandler handler(std::shared_ptr<ClientBuilderProtocol> builderClient);
};

}  // namespace keelbridge
