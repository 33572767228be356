#include "configure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <map>
#include <set>
#include <hostservice/Error.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "Clients/ClientArchiveService.hpp"
#include "DNS/DNSUpstream.hpp"
#include "DNS/KeelbridgeDNSServer.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include "DNS/SystemDNSResolverWatcher.hpp"
#include "Models/Codec.hpp"
#include "Models/Healthcheck.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Events/ExternalEventWatcher.hpp"
#include "Utilities/Server/HostServiceAccess.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Routes/RouteTable.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Networks/OrphanedNetworkReaper.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"
#include "Utilities/Server/StartupHousekeeping.hpp"


namespace asio = boost::asio;

namespace keelbridge {
namespace {

constexpr std::uint64_t maxRequestBodySize = 64ull * 1024 * 1024;
constexpr int dnsPortAttempts = 10;
constexpr std::chrono::seconds gatewayLookupBound{5};
constexpr std::chrono::seconds cleanupBound{30};

// The IPv4 gateway of the host network "default". Throws when it cannot be read.
asio::awaitable<std::string> fetchDefaultGateway() {
  auto networks = hostServiceClients()->networks();
  auto network = co_await networks->get("default");
  if (network.status.ipv4Gateway.empty()) throw std::runtime_error("the default network has no IPv4 gateway");
  co_return network.status.ipv4Gateway;
}

// The default gateway within the look-up bound; none on time-out or error. The look-up is
// not cancelled at the bound.
asio::awaitable<std::optional<std::string>> defaultGatewayAddress() {
  auto result = std::make_shared<std::optional<std::string>>();
  // Named, not a temporary: GCC 12 destroys closure temporaries of a co_await expression twice.
  StartupHousekeeping::Operation lookup = [result]() -> asio::awaitable<void> {
    try {
      *result = co_await fetchDefaultGateway();
    } catch (...) {
    }
  };
  co_await StartupHousekeeping::runBounded(gatewayLookupBound, lookup);
  co_return *result;
}

// Points the DNS server's upstream host at the default gateway, or logs the fallback.
asio::awaitable<void> useGatewayUpstream(std::shared_ptr<KeelbridgeDNSServer> dns,
                                         std::shared_ptr<spdlog::logger> log) {
  auto failure = std::make_shared<std::optional<std::string>>();
  StartupHousekeeping::Operation lookup = [=]() -> asio::awaitable<void> {
    try {
      std::string gateway = co_await fetchDefaultGateway();
      dns->setUpstream(gateway, dns->upstream().port);
      log->info("DNS upstream: {}", gateway);
    } catch (const std::exception& e) {
      *failure = e.what();
    }
  };
  bool finished = co_await StartupHousekeeping::runBounded(gatewayLookupBound, lookup);
  if (!finished)
    log->warn("Default network gateway lookup timed out — DNS upstream falls back to {}", dns->upstream().host);
  else if (*failure)
    log->warn("Could not read default network gateway ({}) — DNS upstream falls back to {}", **failure,
              dns->upstream().host);
}

// Keeps an explicit upstream unless it points back at this server (step 21).
void checkExplicitUpstream(KeelbridgeDNSServer& dns, const DNSUpstream& explicitUpstream, int boundPort,
                           const std::optional<std::string>& gateway, spdlog::logger& log) {
  auto own = DNSUpstream::localIPv4Addresses();
  if (gateway) own.insert(*gateway);
  if (!explicitUpstream.pointsAtSelf(boundPort, own)) {
    log.info("DNS upstream {}:{} (configured)", explicitUpstream.host, explicitUpstream.port);
    return;
  }
  log.error("DNS upstream {}:{} points at keelbridge's own DNS server — ignoring it and using the default network "
            "gateway",
            explicitUpstream.host, explicitUpstream.port);
  if (gateway && !DNSUpstream{*gateway, 53}.pointsAtSelf(boundPort, own)) {
    dns.setUpstream(*gateway, 53);
    log.info("DNS upstream: {}", *gateway);
    return;
  }
  dns.setUpstream(fallbackUpstreamHost, 53);
  log.warn("Default network gateway {} — DNS upstream falls back to {}",
           gateway ? "also points at keelbridge's own DNS server" : "could not be read", fallbackUpstreamHost);
}

// Follows the host's resolvers in the automatic upstream mode.
void systemResolversChanged(KeelbridgeDNSServer& dns, spdlog::logger& log, const std::vector<DNSUpstream>& resolvers) {
  dns.setSystemResolvers(resolvers);
  if (resolvers.empty()) {
    log.warn("No usable system DNS resolver found — DNS upstream falls back to {}", dns.upstream().host);
    return;
  }
  std::vector<std::string> texts;
  for (const auto& r : resolvers) texts.push_back(r.host + ":" + std::to_string(r.port));
  log.info("DNS upstream (system resolvers): {}", fmt::join(texts, ", "));
}

std::shared_ptr<spdlog::logger> namedLogger(const spdlog::logger& base, const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, base.sinks().begin(), base.sinks().end());
  logger->set_level(base.level());
  return logger;
}

// What the host service kept of the containers that stopped while no server watched them: the
// last run's exit code, and a restart by policy as a server that had watched would have made
// (in the background, one after another).
void resumeStoppedContainers(const std::vector<hostservice::ContainerSnapshot>& containers, LifecycleServices services,
                             asio::any_io_executor executor) {
  std::set<std::string> existing;
  std::vector<hostservice::ContainerSnapshot> restarts;
  for (const auto& container : containers) {
    const auto& nativeId = container.configuration.id;
    existing.insert(nativeId);
    if (container.status != hostservice::RuntimeStatus::stopped || container.deadReason) continue;
    const auto& labels = container.configuration.labels;
    if (auto role = labels.find("keelbridge.role"); role != labels.end() && role->second == "dns") continue;
    if (container.lastExitStatus)
      ContainerExitCodeStore::shared().seed(nativeId, *container.lastExitStatus, container.finishedDate);
    auto policy = RestartPolicyManager::effectivePolicy(DockerContainerID::hexId(container), labels);
    if (ContainerLifecycle::restartsWhenServerStarts(policy, container.startedDate.has_value(),
                                                     ManualStopStore::shared().contains(nativeId),
                                                     container.lastExitStatus,
                                                     ContainerRestartState::shared().count(nativeId)))
      restarts.push_back(container);
  }
  ManualStopStore::shared().retain(existing);
  if (restarts.empty()) return;
  // Pending from now on, each while it waits its turn: a stop meanwhile keeps it stopped, for
  // good (as a client's stop of a pending restart).
  for (const auto& container : restarts) ContainerRestartState::shared().markPendingRestart(container.configuration.id);
  auto restartAll = [restarts = std::move(restarts), services]() -> asio::awaitable<void> {
    for (const auto& container : restarts) co_await ContainerLifecycle::restartWhenServerStarts(container, services);
  };
  asio::co_spawn(executor, std::move(restartAll), asio::detached);
}

// Names, health checks and exit observers of the containers that already run, one after the
// other; then the stopped ones (resumeStoppedContainers). A failed listing skips the resume.
asio::awaitable<void> resumeRunningContainers(KeelbridgeDNSServer& dns, HealthCheckManager& healthChecks,
                                              LifecycleServices services, spdlog::logger& log) {
  std::vector<hostservice::ContainerSnapshot> containers;
  try {
    auto client = hostServiceClients()->containers();
    containers = co_await client->list();
  } catch (const hostservice::HostError& e) {
    // A hung host service is worth a line: start-up waited for it.
    if (e.code() == hostservice::ErrorCode::timeout)
      log.warn("[startup] {} — running containers are not resumed", e.message());
    co_return;
  } catch (const std::exception&) {
    co_return;
  }
  // The restart counts kept across the restart, before any exit is observed.
  for (const auto& container : containers) {
    const auto& nativeId = container.configuration.id;
    ContainerRestartState::shared().seedCount(nativeId, ManualStopStore::shared().restartCount(nativeId));
  }
  for (const auto& container : containers) {
    if (container.status != hostservice::RuntimeStatus::running) continue;
    const auto& labels = container.configuration.labels;
    if (auto role = labels.find("keelbridge.role"); role != labels.end() && role->second == "dns") continue;
    ContainerStartRoute::registerDNSAliasesOnResume(container, dns, log);
    co_await ContainerLifecycle::adoptRunning(container, services);
    auto label = labels.find("keelbridge.healthcheck");
    if (label == labels.end()) continue;
    Models::HealthcheckConfig config;
    try {
      config = Models::decode<Models::HealthcheckConfig>(label->second);
    } catch (const std::exception&) {
      continue;
    }
    if (!HealthCheckManager::parseTest(config.Test)) continue;
    healthChecks.start(container.configuration.id, config);
    log.info("Resumed healthcheck for {}", container.configuration.id);
  }
  resumeStoppedContainers(containers, services, co_await asio::this_coro::executor);
}

}  // namespace

std::filesystem::path hostServiceDataDirectory() { return hostservice::defaultDataDirectory(); }

asio::awaitable<void> configure(Http::Application& app, std::optional<std::string> dnsUpstreamCLI) {
  auto log = app.logger();

  app.setMaxBodySize(maxRequestBodySize);
  app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
  const auto dataDirectory = hostServiceDataDirectory();

  hostservice::SystemConfiguration systemConfig;
  try {
    systemConfig = hostservice::loadSystemConfiguration(dataDirectory);
  } catch (const hostservice::HostError& e) {
    log->error("System config is malformed — falling back to defaults. Fix your config.toml: {}", e.what());
  } catch (const std::exception& e) {
    log->warn("Failed to load system config at startup, using defaults: {}", e.what());
  }

  RestartPolicyOverrideStore::shared().configure(dataDirectory);
  ManualStopStore::shared().configure(dataDirectory);
  PreStartInjectionStore::shared().configure(dataDirectory, log);
  for (const auto& id : ClientArchiveService::restoreImageBackups(dataDirectory))
    log->warn("Container {}: its root file system image was put back from the copy an interrupted rewrite left", id);

  const auto clients = hostServiceClients();
  RouteServices services;
  services.systemConfig = std::make_shared<const hostservice::SystemConfiguration>(systemConfig);
  services.containerService = std::make_shared<ClientContainerService>(clients);
  services.networkService = std::make_shared<ClientNetworkService>(clients);
  services.imageService = std::make_shared<ClientImageService>(clients, services.systemConfig);
  services.volumeService = std::make_shared<ClientVolumeService>(clients);
  services.healthCheckService = std::make_shared<ClientHealthCheckService>();
  services.registryService = std::make_shared<ClientRegistryService>();
  services.registryService->internalDnsDomain = systemConfig.dns.domain;
  services.archiveService =
      std::make_shared<ClientArchiveService>(services.containerService->containerClient(), dataDirectory);
  services.builderService = std::make_shared<ClientBuilderService>(clients, systemConfig, ClientBuilderService::hostHooks(clients));

  setRegexRouter(app);
  registerRoutes(app, services);

  auto broadcaster = std::make_shared<EventBroadcaster>();
  app.storage().set<EventBroadcasterKey>(broadcaster);
  auto imageService = services.imageService;
  ExternalEventWatcher::ImageLister listImages = [imageService]() { return imageService->list(false); };
  auto watcher = std::make_shared<ExternalEventWatcher>(broadcaster, clients, listImages, log);
  boost::asio::co_spawn(
      app.executor(), [watcher]() -> boost::asio::awaitable<void> { co_await watcher->run(); },
      boost::asio::detached);
  app.storage().set<AppleContainerAppSupportUrlKey>(dataDirectory);

  const int dnsPort = dnsPortFromEnvironment(std::getenv("KEELBRIDGE_DNS_PORT"));
  auto dns = std::make_shared<KeelbridgeDNSServer>(namedLogger(*log, "keelbridge.dns"));
  auto choice = DNSUpstream::resolve(dnsUpstreamCLI, processEnvironment());
  if (choice.warning) log->warn("{}", *choice.warning);

  std::optional<std::string> gateway;
  if (choice.upstream) {
    gateway = co_await defaultGatewayAddress();
    dns->setUpstream(choice.upstream->host, choice.upstream->port);
  } else {
    co_await useGatewayUpstream(dns, log);
  }
  dns->setHasConfiguredUpstream(choice.upstream.has_value() || choice.followSystemResolvers);

  auto bound = dns->start(dnsPort, dnsPortAttempts);
  if (!bound) {
    log->error("Could not bind DNS server on any port near {} — inter-container DNS disabled", dnsPort);
    co_return;
  }
  log->info("DNS server listening on port {}", *bound);
  if (choice.upstream) checkExplicitUpstream(*dns, *choice.upstream, *bound, gateway, *log);

  if (choice.followSystemResolvers) {
    auto watcher = std::make_shared<SystemDNSResolverWatcher>(
        [dns, log](const std::vector<DNSUpstream>& resolvers) { systemResolversChanged(*dns, *log, resolvers); });
    watcher->start();
    app.storage().set<SystemDNSResolverWatcherKey>(watcher);
  }
  app.storage().set<KeelbridgeDNSServerKey>(dns);
  auto dnsManager = std::make_shared<NetworkDNSManager>(dataDirectory.string(), *bound, hostServiceClients(),
                                                        namedLogger(*log, "keelbridge.dns.manager"), dns);
  app.storage().set<NetworkDNSManagerKey>(dnsManager);
  auto healthChecks = std::make_shared<HealthCheckManager>(HealthCheckManager::execProbe(clients), 1'000'000'000ull,
                                                           broadcaster, app.executor());
  app.storage().set<HealthCheckManagerKey>(healthChecks);

  LifecycleServices lifecycle;
  lifecycle.client = services.containerService;
  lifecycle.broadcaster = broadcaster;
  lifecycle.dnsServer = dns;
  lifecycle.healthManager = healthChecks;
  lifecycle.logger = log;
  co_await resumeRunningContainers(*dns, *healthChecks, lifecycle, *log);

  StartupHousekeeping::Operation cleanup = [dnsManager, log]() -> asio::awaitable<void> {
    co_await dnsManager->adoptOrRemoveSidecarsFromPreviousRun();
    ClientNetworkService networks(hostServiceClients());
    co_await OrphanedNetworkReaper::reap(networks, *log);
  };
  bool finished = co_await StartupHousekeeping::runBounded(cleanupBound, cleanup);
  if (!finished)
    log->warn(
        "[startup] DNS-sidecar adoption / orphaned-network reaping did not finish within 30s — continuing startup "
        "without it. The container runtime may be unhealthy (see apple/container#1884).");
}

}  // namespace keelbridge
