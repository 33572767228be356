/*
 * Starts a container and sets up what follows a start: DNS, the info cache, events and the exit
 * observer. The handler clears old stop marks and takes a run number, makes sure of the DNS
 * sidecar, starts the container, then reads its state again and builds the events and the
 * observation from it. The shared restart state and die-event ownership tie the run together, so
 * the number taken before the start is the one reserved and observed later. The last function
 * covers containers that already run and need their DNS names registered again.
 */
#include "Routes/Containers/ContainerStartRoute.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Clients/ClientContainerProtocol.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Events/VolumeMountEvents.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace ContainerRouteSupport;

namespace {

// Starts the container unless it runs; true when it runs afterwards. A failed start counts as
// a start only when the host service then reports the container running.
asio::awaitable<void> startUnlessRunning(const hostservice::ContainerSnapshot& snapshot, const std::string& id,
                                         std::optional<std::string> detachKeys, const LifecycleServices& services) {
  if (snapshot.status == hostservice::RuntimeStatus::running) {
    services.log().debug("Container {} is already running", id);
    co_return;
  }
  // co_await is not allowed inside a catch handler, so the failure is stored and the follow-up
  // calls run after it.
  std::exception_ptr failure;
  try {
    co_await services.client->start(id, detachKeys);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    services.log().debug("Started container {}", id);
    co_return;
  }
  // Asks again by native ID, because the start may have failed only since something else had
  // started the container meanwhile. A look-up that fails here counts as not running.
  auto now = co_await tryLookUp(*services.client, snapshot.configuration.id);
  if (now && now->status == hostservice::RuntimeStatus::running) {
    services.log().debug("Container {} was already running or bootstrapped", id);
    co_return;
  }
  const auto text = errorText(failure);
  services.log().error("Failed to start container {}: {}", id, text);
  // The clean-up runs before the error is thrown, and the error text was taken from the original
  // failure beforehand.
  co_await ContainerLifecycle::removeAfterFailedStart(snapshot, services);
  throw Http::HttpError(500, "Failed to start container: " + text);
}

}  // namespace

std::optional<std::string> ContainerStartRoute::sidecarNetwork(const std::vector<std::string>& configuredNetworks,
                                                               const std::optional<std::string>& roleLabel) {
  // The DNS container itself is left out; otherwise starting it would ask for a DNS container on
  // its own network again.
  if (roleLabel && *roleLabel == "dns") return std::nullopt;
  // The first served network in configuration order wins, so at most one sidecar is ensured per
  // start.
  for (const auto& network : configuredNetworks)
    if (ContainerLifecycle::isDNSServedNetwork(network)) return network;
  return std::nullopt;
}

Http::awaitable<void> ContainerStartRoute::ensureDNSForwarder(const hostservice::ContainerSnapshot& container,
                                                              Http::Request& request) {
  // A running container needs no sidecar prepared for a start, and without an application there is
  // no storage to take the manager from.
  if (container.status == hostservice::RuntimeStatus::running || !request.hasApplication()) co_return;
  auto manager = request.application().storage().get<NetworkDNSManagerKey>().value_or(nullptr);
  if (!manager) co_return;
  std::vector<std::string> networks;
  for (const auto& attachment : container.configuration.networks) networks.push_back(attachment.network);
  const auto& labels = container.configuration.labels;
  auto role = labels.find("keelbridge.role");
  auto network = sidecarNetwork(networks, role == labels.end() ? std::nullopt : std::optional<std::string>(role->second));
  if (!network) co_return;
  try {
    co_await manager->ensureDNSContainer(*network);
  } catch (const std::exception& e) {
    // DNS is best effort: a standard exception is logged and the container still starts, without a
    // sidecar being assured.
    request.logger()->warn("Could not ensure DNS sidecar for {} on start: {}", *network, e.what());
  }
}

RouteHandler ContainerStartRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const auto detachKeys = request.query("detachKeys");
    auto services = LifecycleServices::from(request, client);
    // An unknown or ambiguous reference throws here, before any shared state is touched.
    const auto snapshot = co_await lookUp(*client, id);
    std::string nativeId = snapshot.configuration.id;
    // Old marks are cleared before the start, not after it, so that a stop arriving while the
    // start is under way is not wiped out.
    ContainerRestartState::shared().reset(nativeId);
    co_await ContainerLifecycle::clearStoppedByClient(nativeId);

    // The run number is taken before the start, so an attached client's exit monitor that sees
    // a quick exit claims this same run and the observer below stands back.
    const auto runEpoch = DieEventOwnership::shared().beginRun(nativeId);
    // Comes before the start, so that the sidecar is asked for before the container's own
    // processes can send queries.
    co_await ensureDNSForwarder(snapshot, request);
    co_await startUnlessRunning(snapshot, id, detachKeys, services);

    auto refreshed = co_await ContainerLifecycle::performPostStartSetup(id, services);
    // When the refreshed state is missing, the snapshot from before the start serves for the
    // events and the observer, but it is not written to the cache below. The references to current
    // stay valid because both objects live to the end of the handler.
    const auto& current = refreshed ? *refreshed : snapshot;
    const auto eventId = DockerContainerID::hexId(current);
    nativeId = current.configuration.id;
    const auto labels = LabelNormalization::restore(current.configuration.labels);
    const auto& image = current.configuration.image.reference;
    if (refreshed)
      ContainerInfoCache::shared().set(eventId, nativeId, image, labels, ContainerLifecycle::dnsAttachmentIP(refreshed));
    // The observer is set up only when there is a broadcaster, so everything that must happen
    // without one belongs above this line.
    if (!services.broadcaster) co_return Http::Response(204);

    // The mount events go out before the "start" event, so a listener sees them in that order.
    VolumeMountEvents::broadcastMounts(current, eventId, *services.broadcaster);
    services.broadcaster->broadcast(DockerEvent::simpleEvent(eventId, "container", "start", image, nativeId, labels));

    ExitObservation observation;
    observation.nativeId = nativeId;
    observation.eventId = eventId;
    observation.image = image;
    observation.name = nativeId;
    observation.labels = labels;
    observation.restartPolicy = RestartPolicyManager::decode(current.configuration.labels);
    // The generation is read after the reset above and stored with the run number, so the
    // reservation and the observer refer to the same start.
    observation.generation = ContainerRestartState::shared().currentGeneration(nativeId);
    observation.runEpoch = runEpoch;
    // A stop that arrived during the post-start work keeps its mark: the observer honours it.
    DieEventOwnership::shared().reserveForStart(nativeId, runEpoch, observation.generation);
    // The reservation has to stand before the observer begins. Services and observation are moved
    // away here, so neither may be used afterwards.
    ContainerLifecycle::observeExit(co_await asio::this_coro::executor, std::move(services), std::move(observation));
    co_return Http::Response(204);
  };
}

void ContainerStartRoute::registerDNSAliasesOnResume(const hostservice::ContainerSnapshot& container,
                                                     KeelbridgeDNSServer& dnsServer, spdlog::logger& logger) {
  auto cidrs = ContainerLifecycle::dnsAttachmentCIDRs(container);
  // Without an attachment address there is nothing a name could point to, so no name is registered
  // and nothing is logged.
  if (cidrs.empty()) return;
  auto labels = LabelNormalization::restore(container.configuration.labels);
  // Each name is registered with the full list of addresses, so a container on two networks has
  // both behind every one of its names.
  for (const auto& name :
       ContainerLifecycle::dnsNames(container.configuration.id, DockerContainerID::hexId(container), labels))
    dnsServer.registerName(name, cidrs);
  logger.info("[dns] re-registered '{}' → {} on resume", container.configuration.id, fmt::join(cidrs, ", "));
}

}  // namespace keelbridge
