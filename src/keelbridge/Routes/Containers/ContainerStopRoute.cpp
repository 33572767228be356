#include "Routes/Containers/ContainerStopRoute.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "Clients/ClientContainerProtocol.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;

namespace {

// The event of a stop or kill, from the snapshot taken before it (the path's ID without one).
DockerEvent lifecycleEvent(const std::optional<hostservice::ContainerSnapshot>& snapshot, const std::string& id,
                           const std::string& action, const std::map<std::string, std::string>& extra = {}) {
  if (!snapshot) return DockerEvent::simpleEvent(id, "container", action, "", id, {}, extra);
  return DockerEvent::simpleEvent(DockerContainerID::hexId(*snapshot), "container", action,
                                  snapshot->configuration.image.reference, snapshot->configuration.id,
                                  LabelNormalization::restore(snapshot->configuration.labels), extra);
}

std::shared_ptr<EventBroadcaster> broadcasterOf(Http::Request& request) {
  if (!request.hasApplication()) return nullptr;
  return request.application().storage().get<EventBroadcasterKey>().value_or(nullptr);
}

// Whether the kill's signal is SIGKILL (also when the client named none).
bool killsOutright(const std::optional<std::string>& signal) {
  if (!signal || signal->empty()) return true;
  try {
    return parseSignal(*signal) == 9;
  } catch (const std::exception&) {
    return false;
  }
}

// Until the container has stopped with its exit recorded (or is gone), at most `bound`.
Http::awaitable<void> awaitExit(ClientContainerProtocol& client, std::string id, std::chrono::milliseconds bound) {
  constexpr auto poll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto current = co_await tryLookUp(client, id);
    if (!current) co_return;
    const bool ended = current->status != hostservice::RuntimeStatus::running &&
                       current->status != hostservice::RuntimeStatus::stopping;
    if (ended && ContainerExitCodeStore::shared().lastRun(*current)) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

RouteHandler ContainerStopRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const auto signal = request.query("signal");
    const auto timeout = queryTimeout(request);
    auto snapshot = co_await tryLookUp(*client, id);
    const bool stopped = snapshot && snapshot->status == hostservice::RuntimeStatus::stopped;
    if (stopped) {
      // Between two runs of its restart policy a container is stopped but not done: the stop
      // ends the policy's loop. A run that has just ended may not be pending yet: the mark
      // keeps its policy from starting it again.
      const auto& nativeId = snapshot->configuration.id;
      const bool pending = ContainerRestartState::shared().isPendingRestart(nativeId);
      if (pending || RestartPolicyManager::effectivePolicy(DockerContainerID::hexId(*snapshot),
                                                           snapshot->configuration.labels))
        ContainerRestartState::shared().markExplicitlyStopped(nativeId);
      if (!pending) co_return Http::Response(304);
    }
    auto services = LifecycleServices::from(request, client);
    // The stop answers once the container is stopped and stays stopped: a restart by its policy
    // that was under way is waited out and stopped too.
    std::function<Http::awaitable<void>()> stop = [&]() -> Http::awaitable<void> {
      if (!stopped) co_await client->stop(id, signal, timeout);
      if (!snapshot) co_return;
      const auto nativeId = snapshot->configuration.id;
      co_await ContainerLifecycle::markStoppedByClient(nativeId);
      co_await ContainerLifecycle::keepStopped(id, nativeId, services, signal, timeout);
    };
    // Named: GCC 12 destroys a conditional's temporary inside co_await twice.
    std::shared_ptr<spdlog::logger> logger = request.hasApplication() ? request.logger() : nullptr;
    co_await runBridgeCall(stop, id, "stop", logger);
    if (auto broadcaster = broadcasterOf(request)) broadcaster->broadcast(lifecycleEvent(snapshot, id, "stop"));
    co_return Http::Response(204);
  };
}

RouteHandler ContainerKillRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return handlerWaiting(std::move(client), exitWait);
}

RouteHandler ContainerKillRoute::handlerWaiting(std::shared_ptr<ClientContainerProtocol> client,
                                                std::chrono::milliseconds exitWait) {
  return [client, exitWait](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto signal = request.query("signal");
    const auto id = requiredId(request, "Container ID is required");
    auto snapshot = co_await tryLookUp(*client, id);
    std::exception_ptr failure;
    try {
      co_await client->kill(id, signal);
    } catch (const ClientContainerError& error) {
      if (error.kind() == ClientContainerError::Kind::notFound)
        co_return Http::Response(404, {}, "container " + id + " not found");
      if (error.kind() == ClientContainerError::Kind::notRunning)
        co_return Http::Response(409, {}, "container " + id + " is not running");
      if (error.kind() == ClientContainerError::Kind::ambiguousId)
        co_return Http::Response(400, {}, ambiguousReason(error));
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const auto text = errorText(failure);
      if (request.hasApplication()) request.logger()->error("Failed to kill container {}: {}", id, text);
      co_return Http::Response(500, {}, "Failed to kill container: " + text);
    }
    if (snapshot) co_await ContainerLifecycle::markStoppedByClient(snapshot->configuration.id);
    if (auto broadcaster = broadcasterOf(request)) {
      std::int32_t number = 9;
      try {
        number = parseSignal(signal.value_or("SIGKILL"));
      } catch (const std::exception&) {
      }
      broadcaster->broadcast(lifecycleEvent(snapshot, id, "kill", {{"signal", std::to_string(number)}}));
    }
    // A killed container is answered for once it has exited, so that a removal right after
    // finds it stopped.
    if (killsOutright(signal)) co_await awaitExit(*client, snapshot ? snapshot->configuration.id : id, exitWait);
    co_return Http::Response(204);
  };
}

}  // namespace keelbridge
