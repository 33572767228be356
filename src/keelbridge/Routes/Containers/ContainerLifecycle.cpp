/*
 * Follows containers from start to exit and keeps events, DNS names, health checks, restarts and
 * caches in step. Each observed run has a detached coroutine that waits for the exit code, claims
 * the "die" event, and then cleans up a --rm container, lets the run end, or starts it again after
 * a backoff, which begins the next observer. The generation tells an observer that a newer
 * lifecycle has taken over; the run epoch settles who reports an exit. State sits in process-wide
 * stores keyed by native or Docker ID, and their file writes pass through a one-thread pool.
 */
#include "Routes/Containers/ContainerLifecycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>

#include <algorithm>
#include <set>

#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Utilities/Bridge/ExecManager.hpp"
#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/DieEventOwnership.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Events/VolumeMountEvents.hpp"
#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Models/Codec.hpp"
#include "Models/Healthcheck.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Create/ContainerAnonymousVolumes.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"
#include "Utilities/Server/HostServiceAccess.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

constexpr const char* roleLabel = "keelbridge.role";
constexpr const char* healthcheckLabel = "keelbridge.healthcheck";
// With 100 ms between tries, a volume still in use gets about 3 seconds to be released.
constexpr int autoRemoveVolumeRetries = 30;
// How long a stop waits for a restart by policy that was under way when it came.
constexpr std::chrono::seconds restartSettleLimit{60};
// At this pace the 60 second limit allows 1200 checks in one round of keepStopped.
constexpr std::chrono::milliseconds restartSettlePoll{50};
// Bounds keepStopped, so that a stop request ends even if the container keeps coming back.
constexpr int keepStoppedRounds = 3;

// The files of the restart bookkeeping and the hosts files are written here, one job at a time
// and in the order they were asked for, never on an event loop.
asio::thread_pool& fileWorkPool() {
  // The single thread is what keeps the order. With a second one, a later clear could overtake an
  // earlier mark and leave the wrong one on disk.
  static asio::thread_pool pool(1);
  return pool;
}

template <class Job>
asio::awaitable<void> fileWork(Job job) {
  // The caller goes on once the job is done. Code that need not wait posts to the pool directly,
  // as saveRestartCount does.
  co_await runOnPool(fileWorkPool(), std::move(job));
}

// Keeps the container's restart count as it stands when the job runs: of jobs that overtake a
// start's reset, the last one writes what the reset left.
void saveRestartCount(const std::string& nativeId) {
  asio::post(fileWorkPool(), [nativeId] {
    ManualStopStore::shared().setRestartCount(nativeId, ContainerRestartState::shared().count(nativeId));
  });
}

// Can return early without telling the caller, so whoever relies on state that may change during
// the pause has to check it again afterwards.
asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    // An interrupted pause is not an error here.
  }
}

// A missing label and an empty one look the same to callers, which test just for an empty string.
std::string labelValue(const Labels& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

std::string errorText(std::exception_ptr error) { return exceptionText(error); }

}  // namespace

std::vector<std::string> ContainerLifecycle::anonymousVolumeNames(const Labels& labels) {
  return ContainerAnonymousVolumes::names(labels);
}

namespace {

// Deletes each named volume that carries the anonymous marker, one at a time; a volume in use
// is tried again up to `retries` times, 100 ms apart. Never fails.
asio::awaitable<void> removeAnonymousVolumes(std::vector<std::string> names, std::shared_ptr<spdlog::logger> logger,
                                             int retries) {
  auto deleteVolume = ContainerAnonymousVolumes::deleteIfAnonymous(hostServiceClients()->volumes());
  // A null logger is accepted here and replaced, so the log reference passed on is valid.
  if (!logger) logger = namedLogger("keelbridge.autoremove");
  co_await ContainerAnonymousVolumes::remove(std::move(names), *logger, retries, 100'000'000, std::move(deleteVolume));
}

// Events and DNS names need the keys the client wrote; the snapshot holds the normalised ones.
Labels restoredLabels(const ContainerSnapshot& snapshot) {
  return LabelNormalization::restore(snapshot.configuration.labels);
}

// Without a broadcaster the event is dropped, so callers need not check for one.
void publish(EventBroadcaster* broadcaster, DockerEvent event) {
  if (broadcaster) broadcaster->broadcast(std::move(event));
}

// Each failure becomes nullopt, whether the container is unknown or the host service did not
// answer. Callers cannot tell these apart and treat both as "no snapshot".
asio::awaitable<std::optional<ContainerSnapshot>> lookUp(ClientContainerProtocol& client, const std::string& id) {
  try {
    co_return co_await client.getContainer(id);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

// ---- services

LifecycleServices LifecycleServices::from(Http::Request& request, std::shared_ptr<ClientContainerProtocol> client) {
  LifecycleServices services;
  services.client = std::move(client);
  // Without an application the pointers stay null, which switches off events, DNS and health
  // checks; log() then uses its fallback.
  if (request.hasApplication()) {
    auto& storage = request.application().storage();
    services.broadcaster = storage.get<EventBroadcasterKey>().value_or(nullptr);
    services.dnsServer = storage.get<KeelbridgeDNSServerKey>().value_or(nullptr);
    services.healthManager = storage.get<HealthCheckManagerKey>().value_or(nullptr);
    services.logger = request.logger();
  }
  return services;
}

spdlog::logger& LifecycleServices::log() const {
  if (logger) return *logger;
  // Static, so the reference handed out stays valid after the call.
  static const auto fallback = namedLogger("keelbridge.lifecycle");
  return *fallback;
}

// ---- post-start work

bool ContainerLifecycle::isDNSServedNetwork(const std::string& network) {
  // Docker's built-in networks have no container DNS, so names are served on the others alone.
  // Inspect uses the same test before it adds the short ID as an alias.
  return !network.empty() && network != "default" && network != "bridge" && network != "host" && network != "none";
}

// Addresses keep the form the attachment gives them, prefix length included, because registration
// takes them so; dnsAttachmentIP is the one that cuts it off.
std::vector<std::string> ContainerLifecycle::dnsAttachmentCIDRs(const std::optional<ContainerSnapshot>& snapshot) {
  std::vector<std::string> out;
  if (!snapshot) return out;
  for (const auto& attachment : snapshot->networks)
    if (isDNSServedNetwork(attachment.network) && !attachment.ipv4Address.empty()) out.push_back(attachment.ipv4Address);
  return out;
}

std::optional<std::string> ContainerLifecycle::dnsAttachmentIP(const std::optional<ContainerSnapshot>& snapshot) {
  auto cidrs = dnsAttachmentCIDRs(snapshot);
  if (cidrs.empty()) return std::nullopt;
  return cidrs.front().substr(0, cidrs.front().find('/'));
}

// Used both to register and to unregister, so the two cover the same names as long as they get the
// same IDs and labels. It expects the client's label keys, hence the restored labels at the
// callers.
std::vector<std::string> ContainerLifecycle::dnsNames(const std::string& nativeId, const std::string& dockerId,
                                                      const Labels& labels) {
  std::vector<std::string> names;
  if (!nativeId.empty()) names.push_back(nativeId);
  if (!dockerId.empty()) names.push_back(dockerId.substr(0, 12));
  if (auto it = labels.find("keelbridge.dns.names"); it != labels.end()) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      // Splits at commas and skips empty pieces: "db,,cache" gives "db", then an empty piece that
      // is passed over, then "cache", where no comma is left and the loop ends.
      auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      if (!piece.empty()) names.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // Service "web" in project "shop" answers to "web" and "web.shop". A project without a service
  // adds nothing.
  auto service = labelValue(labels, "com.docker.compose.service");
  if (!service.empty()) {
    names.push_back(service);
    auto project = labelValue(labels, "com.docker.compose.project");
    if (!project.empty()) names.push_back(service + "." + project);
  }
  return names;
}

void ContainerLifecycle::unregisterAllAliases(const std::string& nativeId, const std::string& dockerId,
                                              const Labels& labels, const std::optional<std::string>& ip,
                                              KeelbridgeDNSServer* dnsServer) {
  // The address goes along with each name so that an entry another container has taken over can be
  // told apart. With no known address nothing is unregistered.
  if (!dnsServer || !ip) return;
  for (const auto& name : dnsNames(nativeId, dockerId, labels)) dnsServer->unregisterIfOwned(name, *ip);
}

asio::awaitable<std::optional<ContainerSnapshot>> ContainerLifecycle::performPostStartSetup(std::string id,
                                                                                           LifecycleServices services) {
  // The result is the snapshot as it stands after the wait for the network, or none if the
  // container cannot be looked up. Callers take the address for the cache from it.
  auto snapshot = co_await lookUp(*services.client, id);
  // A container on no network (network none) gets no attachment to wait for.
  if (snapshot && snapshot->networks.empty() && !snapshot->configuration.networks.empty()) {
    // The first snapshot after a start can come before the network attachment. A failed lookup
    // counts as one more try, and when the tries run out the first snapshot is kept; it has no
    // address, so the DNS step below is skipped.
    for (int attempt = 0; attempt < services.attachmentPolls; ++attempt) {
      co_await sleepFor(services.attachmentPoll);
      auto again = co_await lookUp(*services.client, id);
      if (again && !again->networks.empty()) {
        snapshot = std::move(again);
        break;
      }
    }
  }
  if (!snapshot) co_return snapshot;

  // These refer into the snapshot, so it must not be replaced from here on.
  const auto& stored = snapshot->configuration.labels;
  const std::string& nativeId = snapshot->configuration.id;
  // The container that serves DNS itself is left out of the name table.
  if (services.dnsServer && labelValue(stored, roleLabel) != "dns") {
    auto cidrs = dnsAttachmentCIDRs(snapshot);
    if (!cidrs.empty()) {
      auto labels = LabelNormalization::restore(stored);
      for (const auto& name : dnsNames(nativeId, DockerContainerID::hexId(*snapshot), labels))
        services.dnsServer->registerName(name, cidrs);
      if (!nativeId.empty())
        services.log().info("[dns] registered container name '{}' → {}", nativeId, fmt::join(cidrs, ", "));
      auto service = labelValue(labels, "com.docker.compose.service");
      auto project = labelValue(labels, "com.docker.compose.project");
      if (!service.empty() && !project.empty())
        services.log().info("[dns] registered compose aliases '{}' and '{}.{}' → {}", service, service, project,
                            fmt::join(cidrs, ", "));
      else if (!service.empty())
        services.log().info("[dns] registered compose alias '{}' → {}", service, fmt::join(cidrs, ", "));
    }
  }
  // Probes run under the native ID, which is also the key inspect uses to read the health back.
  if (services.healthManager) {
    if (auto label = stored.find(healthcheckLabel); label != stored.end()) {
      try {
        auto config = Models::decode<Models::HealthcheckConfig>(label->second);
        services.healthManager->start(nativeId, config);
      } catch (const std::exception&) {
        // An unreadable health-check label starts nothing.
      }
    }
  }
  co_return snapshot;
}

// ---- restart policy

bool ContainerLifecycle::shouldRestart(const std::optional<Models::RestartPolicy>& policy, bool explicitlyStopped,
                                       std::int32_t exitCode, std::int64_t nextAttempt) {
  // A stop by the client outranks every policy, "always" included.
  if (!policy || explicitlyStopped) return false;
  if (policy->Name == "always" || policy->Name == "unless-stopped") return true;
  if (policy->Name != "on-failure" || exitCode == 0) return false;
  auto maximum = policy->MaximumRetryCount.value_or(0);
  // Zero or no maximum means no limit. With a maximum of 3, attempt 3 is still allowed and attempt
  // 4 is not.
  return maximum <= 0 || maximum >= nextAttempt;
}

// ---- exit observer

namespace {

// The start of a committed restart (ContainerRestartState::beginRestart); ends the restart and
// the pending mark whatever the outcome. The failure, if any.
asio::awaitable<std::exception_ptr> startByPolicy(const LifecycleServices& services, const std::string& nativeId) {
  // The failure is kept and returned instead of thrown, so that the bookkeeping after the start
  // runs on both outcomes.
  std::exception_ptr failure;
  try {
    co_await services.client->start(nativeId, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // keepStopped waits while a restart is marked as under way; if this were skipped, a later stop
  // would sit out its full 60 seconds.
  ContainerRestartState::shared().endRestart(nativeId);
  ContainerRestartState::shared().clearPendingRestart(nativeId);
  co_return failure;
}

}  // namespace

// The new run of a restart by policy: its run number, post-start work, cache entry, its own
// observer, the mount events and "start".
asio::awaitable<void> ContainerLifecycle::followRestart(LifecycleServices services, ExitObservation o,
                                                        std::optional<ContainerSnapshot> fallback) {
  // This number goes into both the reservation and the next observation, so the new observer can
  // claim the "die" of the new run and not of the old one.
  const auto epoch = DieEventOwnership::shared().beginRestartedRun(o.nativeId);
  auto post = co_await performPostStartSetup(o.nativeId, services);
  // If the container could not be looked up, the cache keeps the entry of the previous run.
  if (post) ContainerInfoCache::shared().set(o.eventId, o.nativeId, o.image, o.labels, dnsAttachmentIP(post));
  // A stop that arrived since the restart stays marked: it applies to the new run.
  DieEventOwnership::shared().reserveForStart(o.nativeId, epoch, o.generation);
  // The generation is carried over unchanged: a restart by policy belongs to the same lifecycle,
  // and the chain of observers goes on until something else moves the generation.
  auto nextObservation = o;
  nextObservation.runEpoch = epoch;
  observeExit(co_await asio::this_coro::executor, services, std::move(nextObservation));
  // Mount events go out before "start". The snapshot from before the restart serves if the new one
  // could not be read.
  if (services.broadcaster) {
    if (post) VolumeMountEvents::broadcastMounts(*post, o.eventId, *services.broadcaster);
    else if (fallback) VolumeMountEvents::broadcastMounts(*fallback, o.eventId, *services.broadcaster);
  }
  publish(services.broadcaster.get(), DockerEvent::simpleEvent(o.eventId, "container", "start", o.image, o.name, o.labels));
}

void ContainerLifecycle::observeExit(asio::any_io_executor executor, LifecycleServices services,
                                     ExitObservation observation) {
  // The observer outlives the caller, so it owns what it needs; runObserver takes both by value
  // again into its own frame.
  auto body = [services = std::move(services), observation = std::move(observation)]() mutable -> asio::awaitable<void> {
    co_await runObserver(std::move(services), std::move(observation));
  };
  // Nobody awaits the observer, so this handler is where an escaped exception is reported.
  asio::co_spawn(executor, std::move(body), [](std::exception_ptr error) {
    if (error) spdlog::error("exit observer failed: {}", errorText(error));
  });
}

asio::awaitable<void> ContainerLifecycle::runObserver(LifecycleServices services, ExitObservation o) {
  auto& restartState = ContainerRestartState::shared();
  // Time is counted from the start of the observer. For a container found running at server start,
  // the earlier part of its run is therefore not included.
  const auto startedAt = std::chrono::steady_clock::now();
  const std::int32_t exitCode = co_await ContainerExitCodeStore::shared().waitForCode(o.nativeId);
  // A changed generation means another start, restart or removal has taken over, so this observer
  // leaves without an event or any clean-up.
  if (restartState.currentGeneration(o.nativeId) != o.generation) co_return;
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();

  // Read before the claim and the clean-up, and kept: it feeds the unmount events and the "oom"
  // check here, and the mount events if a restart cannot get a newer snapshot.
  auto exitSnapshot = co_await lookUp(*services.client, o.nativeId);
  if (exitSnapshot && services.broadcaster)
    VolumeMountEvents::broadcastUnmounts(*exitSnapshot, o.eventId, *services.broadcaster);

  // An observer that loses the claim sends neither "oom" nor "die" and skips the --rm clean-up,
  // but still goes on to the restart decision.
  const bool claimed = DieEventOwnership::shared().claimForStart(o.nativeId, o.runEpoch, o.generation);
  if (claimed) {
    // As Docker Engine: a run the kernel killed for its memory limit tells so before it dies.
    if (exitSnapshot && exitSnapshot->oomKilled)
      publish(services.broadcaster.get(), DockerEvent::simpleEvent(o.eventId, "container", "oom", o.image, o.name, o.labels));
    auto attributes = o.labels;
    attributes["exitCode"] = std::to_string(exitCode);
    // Whole seconds, cut and not rounded: a run of 12.9 s is reported as "12".
    attributes["execDuration"] = std::to_string(static_cast<std::int64_t>(duration));
    publish(services.broadcaster.get(),
            DockerEvent::simpleEvent(o.eventId, "container", "die", o.image, o.name, attributes));
    // Taking the mark away as it is read keeps the clean-up from running twice. Such a container
    // returns here, so its restart policy is not consulted.
    if (ContainerInfoCache::shared().consumeAutoRemove(o.nativeId)) {
      co_await autoRemoveCleanup(o.eventId, o.nativeId, o.image, o.labels, services);
      restartState.reset(o.nativeId);
      co_return;
    }
  }

  // Reading the mark also clears it, so a client's stop counts for this exit and not for a later
  // one.
  bool stopped = restartState.consumeExplicitlyStopped(o.nativeId);
  // The attempt a restart would be: with a count of 2 this is 3, which is compared with the
  // policy's maximum.
  const std::int64_t next = restartState.count(o.nativeId) + 1;
  // Worked out anew on each call, once before and once after the backoff, so a policy changed
  // while waiting takes effect. An override wins over the policy the run began with.
  auto effective = [&] {
    auto override = RestartPolicyOverrideStore::shared().get(o.eventId);
    return override ? override : o.restartPolicy;
  };
  // Names are dropped when the container stays down. During a backoff they remain registered.
  if (!shouldRestart(effective(), stopped, exitCode, next)) {
    if (services.dnsServer) {
      // The cache knows the address the names were registered with. Without an entry there is no
      // address, and the call below does nothing.
      auto info = ContainerInfoCache::shared().get(o.nativeId);
      unregisterAllAliases(o.nativeId, o.eventId, info ? info->labels : o.labels, info ? info->ip : std::nullopt,
                           services.dnsServer.get());
    }
    co_return;
  }

  // Set before the pause, so that inspect says "restarting" throughout the backoff.
  restartState.markPendingRestart(o.nativeId);
  // The flag tells the backoff whether the run lasted at least 10 seconds; one of 9.9 s passes
  // false.
  auto delay = restartState.nextBackoffDelayNanoseconds(o.nativeId, duration >= 10.0);
  co_await sleepFor(std::chrono::nanoseconds(delay));
  // The wait may have been long. If a client started, restarted or removed the container
  // meanwhile, going on would start it a second time.
  if (restartState.currentGeneration(o.nativeId) != o.generation) {
    restartState.clearPendingRestart(o.nativeId);
    services.log().info("restart-policy: aborting stale restart for {} — a newer lifecycle has taken over", o.nativeId);
    co_return;
  }
  // The commit and a stop's mark exclude each other (see keepStopped).
  const bool allowed = shouldRestart(effective(), false, exitCode, next);
  // When the policy forbids the restart, beginRestart is not asked. A stop mark set during the
  // backoff is taken away here so that it does not count against a later run.
  if (!allowed) restartState.consumeExplicitlyStopped(o.nativeId);
  // The policy check was told "not stopped" on purpose: whether a stop came is settled by
  // beginRestart, in the same step as the commit.
  if (!allowed || !restartState.beginRestart(o.nativeId)) {
    restartState.clearPendingRestart(o.nativeId);
    services.log().info("restart-policy: aborting restart for {} — policy or stop state changed during backoff",
                        o.nativeId);
    co_return;
  }
  // Counted and queued for saving before the start, so an attempt that fails is counted too.
  const auto attempt = restartState.nextAttempt(o.nativeId);
  saveRestartCount(o.nativeId);
  auto failure = co_await startByPolicy(services, o.nativeId);
  if (failure) {
    services.log().warn("restart-policy: failed to restart {} (attempt {}): {}", o.nativeId, attempt,
                        errorText(failure));
    co_return;
  }
  co_await followRestart(services, std::move(o), std::move(exitSnapshot));
}

asio::awaitable<void> ContainerLifecycle::autoRemoveCleanup(std::string hexId, std::string nativeId,
                                                            std::string fallbackImage, Labels fallbackLabels,
                                                            LifecycleServices services) {
  // Read before the cache entries are dropped at the end. The fallbacks serve when the cache has
  // no entry.
  auto info = ContainerInfoCache::shared().get(hexId);
  const Labels labels = info ? info->labels : fallbackLabels;
  // The volume label is stored under its normalised key, which equals the client's key here.
  auto names = anonymousVolumeNames(labels);
  if (!names.empty()) {
    auto logger = namedLogger("keelbridge.autoremove");
    auto remover = volumeRemover(services);
    // Volumes and the hosts file go before "destroy" is sent, so a client that waits for that
    // event does not find the clean-up still to come.
    co_await remover(names, logger, autoRemoveVolumeRetries);
  }
  auto removeHosts = [labels] { ExtraHostsFile::remove(labels); };
  co_await fileWork(removeHosts);
  unregisterAllAliases(nativeId, hexId, labels, info ? info->ip : std::nullopt, services.dnsServer.get());
  const std::string native = info ? info->nativeId : nativeId;
  // The container is gone: its probe loop ends with it, so a later container of that name
  // starts afresh.
  if (services.healthManager) services.healthManager->stop(native);
  publish(services.broadcaster.get(),
          DockerEvent::simpleEvent(hexId, "container", "destroy", info ? info->image : fallbackImage, native, labels));
  // The entry is kept under both IDs, so both keys have to go.
  ContainerInfoCache::shared().remove(hexId);
  ContainerInfoCache::shared().remove(native);
  // Overrides are stored by Docker ID, on file as well, hence the detour through the file pool.
  auto dropOverride = [hexId] { RestartPolicyOverrideStore::shared().remove(hexId); };
  co_await fileWork(dropOverride);
  ExecManager::shared().forgetContainer(native);
  DieEventOwnership::shared().forget(native);
}

asio::awaitable<void> ContainerLifecycle::removeAfterFailedStart(ContainerSnapshot snapshot,
                                                                 LifecycleServices services) {
  const std::string nativeId = snapshot.configuration.id;
  // Containers without the --rm mark stay as they are after a failed start. The mark is used up
  // here whatever becomes of the delete.
  if (!ContainerInfoCache::shared().consumeAutoRemove(nativeId)) co_return;
  // Worked out before the delete: the creation date may go with the container's directory.
  const auto hexId = DockerContainerID::hexId(snapshot);
  std::exception_ptr failure;
  bool gone = false;
  try {
    co_await services.client->deleteContainer(nativeId);
    gone = true;
  } catch (const ClientContainerError& error) {
    // A container that no longer exists counts as deleted, so its clean-up still runs.
    gone = error.kind() == ClientContainerError::Kind::notFound;
    if (!gone) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!gone) {
    // The container is still there: no "destroy", and its bookkeeping stays with it.
    services.log().warn("Failed to remove --rm container {} after a failed start: {}", nativeId, errorText(failure));
    co_return;
  }
  // The labels are restored because the clean-up puts them into the "destroy" event and derives
  // DNS names from them when the cache has no entry.
  co_await autoRemoveCleanup(hexId, nativeId, snapshot.configuration.image.reference,
                             restoredLabels(snapshot), services);
}

AnonymousVolumeRemover ContainerLifecycle::volumeRemover(const LifecycleServices& services) {
  // A remover set in the services replaces the built-in one.
  return services.removeVolumes ? services.removeVolumes : AnonymousVolumeRemover(removeAnonymousVolumes);
}

// Drops the bookkeeping alone; events, volumes and DNS names are not touched here. It returns
// before the files are changed, but a mark asked for later still lands after this clear, because
// the pool keeps the order.
void ContainerLifecycle::forgetContainer(const std::string& hexId, const std::string& nativeId,
                                         const LifecycleServices& services) {
  if (services.healthManager) services.healthManager->stop(nativeId);
  ContainerInfoCache::shared().remove(hexId);
  ContainerInfoCache::shared().remove(nativeId);
  // Ends a pending restart as well: the observer or queued start that waits on it finds the state
  // changed and gives up.
  ContainerRestartState::shared().reset(nativeId);
  // Its files are rewritten off the loop, in order with every other change to them.
  asio::post(fileWorkPool(), [hexId, nativeId] {
    RestartPolicyOverrideStore::shared().remove(hexId);
    ManualStopStore::shared().clear(nativeId);
  });
  ExecManager::shared().forgetContainer(nativeId);
  DieEventOwnership::shared().forget(nativeId);
}

// ---- containers found running at server start

ExitObservation ContainerLifecycle::observationOf(const ContainerSnapshot& snapshot) {
  ExitObservation observation;
  observation.nativeId = snapshot.configuration.id;
  observation.eventId = DockerContainerID::hexId(snapshot);
  observation.image = snapshot.configuration.image.reference;
  observation.name = observation.nativeId;
  observation.labels = restoredLabels(snapshot);
  // The policy as it was at create. An override is not merged in, because runObserver looks it up
  // at the time of the exit.
  observation.restartPolicy = RestartPolicyManager::decode(snapshot.configuration.labels);
  // Taken before any waiting, since later comparisons tell by this number whether the observation
  // is out of date. The run epoch is left for the caller to set.
  observation.generation = ContainerRestartState::shared().currentGeneration(observation.nativeId);
  return observation;
}

asio::awaitable<void> ContainerLifecycle::adoptRunning(ContainerSnapshot snapshot, LifecycleServices services) {
  auto observation = observationOf(snapshot);
  const std::string nativeId = observation.nativeId;
  const std::string hexId = observation.eventId;
  ContainerInfoCache::shared().set(hexId, nativeId, observation.image, observation.labels, dnsAttachmentIP(snapshot));
  // The mark lives in the cache, so after a server restart it has to be set again from the
  // snapshot; otherwise the exit would not lead to the clean-up.
  if (snapshot.autoRemove) ContainerInfoCache::shared().markAutoRemove(hexId, nativeId);
  // The exit has to be watched before the observer waits for its code.
  co_await services.client->watchExitOf(nativeId);
  if (!services.broadcaster) co_return;
  // The run is opened and reserved before the observer is spawned, because its claim at exit
  // refers to both numbers.
  observation.runEpoch = DieEventOwnership::shared().beginRun(nativeId);
  DieEventOwnership::shared().reserveForStart(nativeId, observation.runEpoch, observation.generation);
  observeExit(co_await asio::this_coro::executor, std::move(services), std::move(observation));
}

// ---- restart policies across a server restart, stops that keep a container stopped

bool ContainerLifecycle::restartsWhenServerStarts(const std::optional<Models::RestartPolicy>& policy, bool hasRun,
                                                  bool stoppedByClient, std::optional<std::int32_t> exitCode,
                                                  std::int64_t restartCount) {
  // A container that was created but has not run is left alone, whatever its policy.
  if (!policy || !hasRun) return false;
  // This is where the two policies differ: "always" brings back a container the client had
  // stopped, "unless-stopped" does not.
  if (policy->Name == "unless-stopped" && stoppedByClient) return false;
  // Without a known exit code a failure cannot be shown, so nothing is restarted. The other
  // policies do not look at the code.
  if (policy->Name == "on-failure" && !exitCode) return false;
  // A saved count of 2 makes this attempt 3, which a maximum of 3 still allows; a count of 3 makes
  // it attempt 4, which is refused.
  return shouldRestart(policy, false, exitCode.value_or(0), restartCount + 1);
}

// The caller must have set the pending mark when it queued this start; without the mark the call
// does nothing.
asio::awaitable<void> ContainerLifecycle::restartWhenServerStarts(ContainerSnapshot snapshot,
                                                                  LifecycleServices services) {
  auto observation = observationOf(snapshot);
  const std::string nativeId = observation.nativeId;
  auto& restartState = ContainerRestartState::shared();
  // Pending since it was queued, like a restart by policy: inspect says "restarting" and a stop
  // that came meanwhile wins. A client's start, restart or removal has ended it (reset).
  if (!restartState.isPendingRestart(nativeId)) co_return;
  // Refused when a stop came while the start was queued. The pending mark then has to go, or
  // inspect would keep saying "restarting".
  if (!restartState.beginRestart(nativeId)) {
    restartState.clearPendingRestart(nativeId);
    co_return;
  }
  const auto attempt = restartState.nextAttempt(nativeId);
  saveRestartCount(nativeId);
  auto failure = co_await startByPolicy(services, nativeId);
  if (failure) {
    services.log().warn("restart-policy: failed to restart {} after the server started (attempt {}): {}", nativeId,
                        attempt, errorText(failure));
    co_return;
  }
  // The observation has no run epoch yet; followRestart gives the new run its own. The snapshot
  // stands in for the mount events if no newer one can be read.
  co_await followRestart(services, std::move(observation), std::move(snapshot));
}

// Expects the client's stop to be marked already. A restart committed just before that mark can
// still bring the container up after the first stop, so each round waits for it to settle, looks
// again, and stops what it finds running.
asio::awaitable<void> ContainerLifecycle::keepStopped(std::string id, std::string nativeId, LifecycleServices services,
                                                      std::optional<std::string> signal,
                                                      std::optional<std::int64_t> timeout) {
  auto& restartState = ContainerRestartState::shared();
  for (int round = 0; round < keepStoppedRounds; ++round) {
    // The stop's mark makes every later commit give up; one committed before it is waited out.
    auto waited = std::chrono::milliseconds(0);
    // The limit holds for each round and counts the pauses alone. Once it is reached, the round
    // goes on with the restart still under way.
    while (restartState.isRestarting(nativeId) && waited < restartSettleLimit) {
      co_await sleepFor(restartSettlePoll);
      waited += restartSettlePoll;
    }
    // A container that cannot be looked up ends the loop, as does one that is neither running nor
    // stopping.
    auto now = co_await lookUp(*services.client, nativeId);
    if (!now || (now->status != hostservice::RuntimeStatus::running &&
                 now->status != hostservice::RuntimeStatus::stopping))
      co_return;
    // A failure of this stop is passed on to the caller.
    co_await services.client->stop(id, signal, timeout);
  }
}

// Comes back once the mark has been handed to the store on the file pool, so the caller can rely
// on it when the server starts again and "unless-stopped" is judged.
asio::awaitable<void> ContainerLifecycle::markStoppedByClient(std::string nativeId) {
  auto mark = [nativeId] { ManualStopStore::shared().mark(nativeId); };
  co_await fileWork(mark);
}

// The counterpart of the mark: without it, "unless-stopped" would keep a container down at the
// next server start although the client had started it again.
asio::awaitable<void> ContainerLifecycle::clearStoppedByClient(std::string nativeId) {
  auto clear = [nativeId] { ManualStopStore::shared().clear(nativeId); };
  co_await fileWork(clear);
}

// Stored by Docker ID, the key runObserver reads it by, so an observer already waiting applies the
// new policy at the exit or at the end of its backoff.
asio::awaitable<void> ContainerLifecycle::saveRestartPolicyOverride(std::string hexId, Models::RestartPolicy policy) {
  auto save = [hexId, policy] { RestartPolicyOverrideStore::shared().set(hexId, policy); };
  co_await fileWork(save);
}

}  // namespace keelbridge
