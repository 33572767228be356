/*
 * Handles a request to prune the build cache: it decodes the query, parses the filters, asks the
 * builder client to prune and answers with the deleted caches and the space reclaimed. The handler
 * builds the client's request with pruneRequest and its reply with answer, both plain conversions
 * without side effects. A prune event is broadcast after success, before the reply is returned.
 */
#include "Routes/Images/BuildPruneRoute.hpp"

#include <spdlog/spdlog.h>

#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "configure.hpp"

namespace keelbridge {

RESTBuildPruneQuery RESTBuildPruneQuery::decode(const Http::Request& request) {
  using namespace FormQueryDecoding;
  RESTBuildPruneQuery q;
  q.filters = text(request, "filters");
  q.all = boolean(request, "all");
  q.keepStorage = integer(request, "keep-storage");
  q.reservedSpace = integer(request, "reserved-space");
  q.maxUsedSpace = integer(request, "max-used-space");
  q.minFreeSpace = integer(request, "min-free-space");
  return q;
}

BuilderPruneRequest BuildPruneRoute::pruneRequest(const RESTBuildPruneQuery& query,
                                                  std::map<std::string, std::vector<std::string>> filters) {
  BuilderPruneRequest request;
  // Only the missing "all" gets a default; the four size limits stay unset when absent, so the
  // builder client can tell "not given" from 0.
  request.all = query.all.value_or(false);
  request.filters = std::move(filters);
  request.keepStorage = query.keepStorage;
  request.reservedSpace = query.reservedSpace;
  request.maxUsedSpace = query.maxUsedSpace;
  request.minFreeSpace = query.minFreeSpace;
  return request;
}

RESTBuildPruneResponse BuildPruneRoute::answer(const BuilderPruneResult& result) {
  RESTBuildPruneResponse response;
  // With nothing deleted the field stays unset instead of holding an empty list.
  if (!result.cachesDeleted.empty()) response.CachesDeleted = result.cachesDeleted;
  response.SpaceReclaimed = result.spaceReclaimed;
  return response;
}

RouteHandler BuildPruneRoute::handler(std::shared_ptr<ClientBuilderProtocol> builderClient) {
  return [builderClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto query = RESTBuildPruneQuery::decode(request);
    // Parsing stays outside the try block, so an error in the filters keeps its own status and is
    // not reported as a failed prune.
    auto filters = DockerBuildFilterUtility::parseBuildPruneFilters(query.filters, logger.get());
    auto pruning = pruneRequest(query, std::move(filters));
    std::optional<BuilderPruneResult> result;
    std::optional<std::string> failure;
    try {
      result = co_await builderClient->prune(std::move(pruning), *logger);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      logger->error("Failed to prune build cache via buildctl: {}", *failure);
      throw Http::HttpError(500, "Failed to prune build cache: " + *failure);
    }
    if (request.hasApplication()) {
      // Both the storage entry and the pointer in it may be empty; the prune then succeeds without
      // an event.
      if (auto broadcaster = request.application().storage().get<EventBroadcasterKey>(); broadcaster && *broadcaster)
        (*broadcaster)->broadcast(
            DockerEvent::make("", "builder", "prune", {{"reclaimed", std::to_string(result->spaceReclaimed)}}));
    }
    co_return Http::Response::jsonText(200, Models::encode(answer(*result)));
  };
}

}  // namespace keelbridge
