/*
 * Removes containers through the client and reports each one by its Docker ID. The prune result
 * carries native IDs, so the handler first lists the containers and indexes their details by
 * native ID. After the prune it goes through the removed IDs, takes the details from that index,
 * drops the server's own records and broadcasts an event for each. One closing event and the JSON
 * answer follow.
 */
#include "Routes/Containers/ContainerPruneRoute.hpp"

#include <nlohmann/json.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ClientContainerService.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;

namespace {

// A failed listing counts as an empty one, so it can't stop the prune; it only costs the events
// their details. The filters are taken by value, so the coroutine keeps its own copy while
// suspended.
boost::asio::awaitable<std::vector<hostservice::ContainerSnapshot>> listQuietly(ClientContainerProtocol& client,
                                                                                DockerFilters filters) {
  try {
    co_return co_await client.list(true, filters);
  } catch (...) {
    co_return std::vector<hostservice::ContainerSnapshot>{};
  }
}

}  // namespace

RouteHandler ContainerPruneRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto services = LifecycleServices::from(request, client);
    // Parsed first, so that a refused filter ends the request before anything is removed.
    auto filters = DockerContainerFilterUtility::parseContainerPruneFilters(request.query("filters"), services.logger.get());

    // Listed beforehand, so the events can name what went.
    auto listed = co_await listQuietly(*client, DockerFilters{});
    // When the label filter names the plugin label, the containers carrying that label are listed
    // as well, so that the index can describe them too.
    auto labelFilters = filters.find("label");
    if (labelFilters != filters.end() && ClientContainerService::namesPluginLabel(labelFilters->second)) {
      DockerFilters plugins{{"label", {ClientContainerService::pluginLabel}}};
      auto more = co_await listQuietly(*client, plugins);
      listed.insert(listed.end(), more.begin(), more.end());
    }
    // Docker IDs are worked out now: a removed container's directory (its creation date) goes.
    struct Known {
      std::string hexId, image;
      Labels labels;
    };
    // Keyed by native ID, the form the prune result uses. emplace keeps the first entry, so a
    // container that appears in both listings is indexed once.
    std::map<std::string, Known> index;
    for (const auto& container : listed)
      index.emplace(container.configuration.id,
                    Known{DockerContainerID::hexId(container), container.configuration.image.reference,
                          LabelNormalization::restore(container.configuration.labels)});

    ContainerPruneResult result;
    try {
      result = co_await client->prune(filters);
    } catch (const std::exception& error) {
      // Nothing has been forgotten or broadcast at this point, so a failed prune leaves no events
      // behind.
      services.log().error("Failed to prune containers: {}", error.what());
      throw Http::HttpError(500, std::string("Failed to prune containers: ") + error.what());
    }

    // Answered by Docker ID, as the "destroy" events name them.
    std::vector<std::string> deleted;
    for (const auto& nativeId : result.deletedContainers) {
      // An ID that isn't in the index, for example because the listing failed, is reported under
      // its native ID with an empty image and no labels.
      auto found = index.find(nativeId);
      std::string hexId = nativeId, image;
      Labels labels;
      if (found != index.end()) {
        hexId = found->second.hexId;
        image = found->second.image;
        labels = found->second.labels;
      }
      deleted.push_back(hexId);
      ContainerLifecycle::forgetContainer(hexId, nativeId, services);
      if (services.broadcaster)
        services.broadcaster->broadcast(DockerEvent::simpleEvent(hexId, "container", "destroy", image, nativeId, labels));
    }
    if (services.broadcaster) {
      // Sent once per request, even when no container was removed, and with an empty ID because it
      // stands for the whole prune.
      auto prune = DockerEvent::make("", "container", "prune", {{"reclaimed", std::to_string(result.spaceReclaimed)}});
      prune.status = "prune";
      services.broadcaster->broadcast(std::move(prune));
    }
    nlohmann::ordered_json answer;
    answer["ContainersDeleted"] = deleted;
    answer["SpaceReclaimed"] = result.spaceReclaimed;
    co_return Http::Response::json(200, answer);
  };
}

}  // namespace keelbridge
