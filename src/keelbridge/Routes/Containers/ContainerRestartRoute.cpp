/*
 * Restarts a container through the client and then sets up the tracking of its new run. The state
 * of the container is read before the restart, to clear old marks and describe the event, and
 * again afterwards for the cache and the exit observer. The run number taken after the restart
 * links the reservation of the die event with the observer. Without a broadcaster the work ends
 * after the cache update, and no observer is started.
 */
#include "Routes/Containers/ContainerRestartRoute.hpp"

#include <boost/asio/this_coro.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace ContainerRouteSupport;

RouteHandler ContainerRestartRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const auto signal = request.query("signal");
    const auto timeout = queryTimeout(request);
    auto services = LifecycleServices::from(request, client);
    // A failed look-up is not an error here: the restart call below decides what is answered for a
    // bad reference.
    const auto old = co_await tryLookUp(*client, id);
    auto& restartState = ContainerRestartState::shared();
    if (old) {
      restartState.reset(old->configuration.id);
      co_await ContainerLifecycle::clearStoppedByClient(old->configuration.id);
    }

    // Captures the locals by reference, which holds because runBridgeCall is awaited in this same
    // frame.
    std::function<Http::awaitable<void>()> restart = [&] { return client->restart(id, signal, timeout); };
    co_await runBridgeCall(restart, id, "restart", services.logger);
    // Without the earlier look-up the client's reference has to stand in for the native ID, and
    // the event below carries no image or labels.
    const std::string oldNative = old ? old->configuration.id : id;
    // The bridge marked the stop it made itself; a stop that comes from now on keeps its mark.
    restartState.consumeExplicitlyStopped(oldNative);
    const auto runEpoch = DieEventOwnership::shared().beginRestartedRun(oldNative);
    if (services.broadcaster) {
      if (old)
        services.broadcaster->broadcast(DockerEvent::simpleEvent(DockerContainerID::hexId(*old), "container", "restart",
                                                                 old->configuration.image.reference, oldNative,
                                                                 LabelNormalization::restore(old->configuration.labels)));
      else
        services.broadcaster->broadcast(DockerEvent::simpleEvent(id, "container", "restart", "", id));
    }

    auto fresh = co_await ContainerLifecycle::performPostStartSetup(id, services);
    // The restart itself has succeeded, so a missing refreshed state still answers 204, but
    // nothing is cached or observed.
    if (!fresh) co_return Http::Response(204);
    auto observation = ContainerLifecycle::observationOf(*fresh);
    observation.runEpoch = runEpoch;
    ContainerInfoCache::shared().set(observation.eventId, observation.nativeId, observation.image, observation.labels,
                                     ContainerLifecycle::dnsAttachmentIP(fresh));
    if (!services.broadcaster) co_return Http::Response(204);
    // The run is reserved before the observer starts, and before the observation is moved into it,
    // as its fields are still read here.
    DieEventOwnership::shared().reserveForStart(observation.nativeId, runEpoch, observation.generation);
    ContainerLifecycle::observeExit(co_await asio::this_coro::executor, std::move(services), std::move(observation));
    co_return Http::Response(204);
  };
}

}  // namespace keelbridge
