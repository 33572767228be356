/*
 * Removes a container and what the server remembers of it. The handler first fixes the container's
 * identity, then looks it up again to check its state, unregister its names, kill it if needed,
 * delete it and optionally remove its anonymous volumes. An exception in that sequence is stored
 * and turned into an HTTP answer afterwards. Both a completed removal and a known container found
 * missing pass through announce, which needs the identity taken at the start because the snapshot
 * may be gone by then.
 */
#include "Routes/Containers/ContainerDeleteRoute.hpp"

#include "Clients/ClientContainerProtocol.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;
using hostservice::RuntimeStatus;

namespace {

// Who the container is, fixed before anything changes: from the snapshot, else the info cache,
// else the path's ID.
struct Identity {
  std::string hexId;
  std::string nativeId;
  std::string image;
  Labels labels;
  bool known = false;  // the snapshot or the cache knew it
};

Identity identify(const std::optional<hostservice::ContainerSnapshot>& snapshot,
                  const std::optional<ContainerInfoCache::Info>& info, const std::string& id) {
  // The snapshot wins over the cache. Its labels go through restore, while cached labels are used
  // as they are.
  if (snapshot)
    return {DockerContainerID::hexId(*snapshot), snapshot->configuration.id, snapshot->configuration.image.reference,
            LabelNormalization::restore(snapshot->configuration.labels), true};
  if (info) return {info->hexId, info->nativeId, info->image, info->labels, true};
  // Nothing knows the container, so the path's ID stands in for both IDs and known stays false,
  // which later keeps a "destroy" from being published for a mistyped name.
  return {id, id, "", {}, false};
}

void announce(const LifecycleServices& services, const Identity& who) {
  ContainerLifecycle::forgetContainer(who.hexId, who.nativeId, services);
  if (services.broadcaster)
    services.broadcaster->broadcast(
        DockerEvent::simpleEvent(who.hexId, "container", "destroy", who.image, who.nativeId, who.labels));
}

}  // namespace

RouteHandler ContainerDeleteRoute::handler(std::shared_ptr<ClientContainerProtocol> client,
                                           AnonymousVolumeRemover removeVolumes) {
  return [client, removeVolumes](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const bool force = queryFlag(request, "force").value_or(false);
    const bool volumes = queryFlag(request, "v").value_or(false);
    auto services = LifecycleServices::from(request, client);
    services.removeVolumes = removeVolumes;

    const auto first = co_await tryLookUp(*client, id);
    // With a snapshot the cache is asked by native ID, since the path may hold a name or a prefix;
    // without one the path's text is all there is.
    auto info = ContainerInfoCache::shared().get(first ? first->configuration.id : id);
    const auto who = identify(first, info, id);

    std::exception_ptr failure;
    try {
      // The state is judged on this fresh snapshot, not on the first, which serves just the
      // identity.
      auto second = co_await client->getContainer(id);
      if (second && !force &&
          (second->status == RuntimeStatus::running || second->status == RuntimeStatus::stopping))
        throw Http::HttpError(409, "cannot remove container \"" + id +
                                       "\": container is running: stop the container before removing or force remove");
      if (!second) throw ClientContainerError::notFound(id);
      const auto& nativeId = second->configuration.id;
      // Health checks end before the container is stopped, so none runs against a container being
      // removed.
      if (services.healthManager) services.healthManager->stop(nativeId);
      // Labels and address come from the cache when it has them, else from the snapshot; the two
      // are chosen separately, so a cached entry without an address still supplies its labels.
      ContainerLifecycle::unregisterAllAliases(nativeId, DockerContainerID::hexId(*second),
                                               info ? info->labels : LabelNormalization::restore(second->configuration.labels),
                                               info && info->ip ? info->ip : ContainerLifecycle::dnsAttachmentIP(second),
                                               services.dnsServer.get());
      if (second->status == RuntimeStatus::running) co_await client->stop(id, std::string("SIGKILL"), 0);
      co_await client->deleteContainer(nativeId);
      // Volumes go after the container that used them. Their names come from the labels of the
      // snapshot in memory, which outlives the deletion.
      if (volumes) {
        auto names = ContainerLifecycle::anonymousVolumeNames(second->configuration.labels);
        if (!names.empty()) {
          auto remover = ContainerLifecycle::volumeRemover(services);
          co_await remover(names, services.logger, 0);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      announce(services, who);
      co_return Http::Response(204);
    }
    try {
      // Rethrown to sort by type: a missing container gives 404 and an ambiguous prefix 400, the
      // 409 from above passes unchanged, and everything else, other client errors included, falls
      // through to the 500 below.
      std::rethrow_exception(failure);
    } catch (const ClientContainerError& error) {
      if (error.kind() == ClientContainerError::Kind::notFound) {
        // Gone from the host service: forget what the server still kept about it.
        if (who.known) announce(services, who);
        throw Http::HttpError(404, "No such container: " + id);
      }
      if (error.kind() == ClientContainerError::Kind::ambiguousId) throw Http::HttpError(400, ambiguousReason(error));
    } catch (const Http::HttpError&) {
      throw;
    } catch (...) {
    }
    const auto text = errorText(failure);
    services.log().error("Failed to delete container {}: {}", id, text);
    throw Http::HttpError(500, "Failed to delete container: " + text);
  };
}

}  // namespace keelbridge
