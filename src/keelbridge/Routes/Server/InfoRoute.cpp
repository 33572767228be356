/*
 * Answers the info request by awaiting five sources one after another, adding values of the host
 * machine and encoding the result as JSON. The default sources wrap the bridge services and the
 * host service client, and the handler keeps one set of them for all its requests. A configuration
 * that cannot be loaded falls back to defaults, whereas a failure of another source turns the
 * whole answer into a 500. Cancellations are neither replaced by defaults nor answered, but thrown
 * on.
 */
#include "Routes/Server/InfoRoute.hpp"

#include <hostservice/Client.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "Http/Middleware.hpp"
#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ClientImageService.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Server/HostServiceAccess.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Server/PlatformSelection.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

namespace {

// A variable that is unset gives none, while one set to nothing gives an empty string, so the two
// stay distinct in the document. The text is copied because a later change of the environment may
// invalidate the pointer getenv returns.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The sources are coroutine lambdas that read their captures from the closure itself, so the
// returned Dependencies must stay alive while a call to one of them is being awaited. The handler
// ensures this by holding them in a shared pointer.
InfoRoute::Dependencies InfoRoute::defaults(std::shared_ptr<hostservice::ClientFactory> clients,
                                            SystemServices services) {
  auto bridge = services.withDefaults(clients);
  Dependencies d;
  d.containers = [containers = bridge.containers]() -> Task<std::vector<hostservice::ContainerSnapshot>> {
    co_return co_await containers->list(true, DockerFilters{});
  };
  d.images = [images = bridge.images]() -> Task<std::vector<hostservice::ImageRecord>> {
    co_return co_await images->list(false);
  };
  d.configLoader = []() -> Task<hostservice::SystemConfiguration> {
    co_return hostservice::loadSystemConfiguration(hostservice::defaultDataDirectory());
  };
  d.systemHealthProvider = [health = clients->health()]() -> Task<std::pair<std::string, std::string>> {
    auto status = co_await health->ping(std::chrono::duration_cast<std::chrono::milliseconds>(healthTimeout));
    // The order matters: systemInfo() takes the first element as DockerRootDir and the second as
    // ServerVersion.
    co_return std::pair{status.appRoot.string(), status.version};
  };
  d.kernelNameProvider = [clients]() -> Task<std::string> { co_return co_await getLinuxDefaultKernelName(clients); };
  return d;
}

InfoRoute::HostValues InfoRoute::currentHostValues() {
  HostValues v;
  v.cpus = hostCPUCoreCount();
  // The clamp comes before the cast because an unsigned count above INT64_MAX would otherwise turn
  // negative.
  v.memory = static_cast<std::int64_t>(std::min<std::uint64_t>(hostPhysicalMemory(), INT64_MAX));
  v.name = hostName();
  v.time = currentTime();
  v.httpProxy = environmentValue("HTTP_PROXY");
  v.httpsProxy = environmentValue("HTTPS_PROXY");
  v.noProxy = environmentValue("NO_PROXY");
  v.architecture = hostservice::Platform::current().architecture;
  return v;
}

InfoRoute::Task<hostservice::SystemConfiguration> InfoRoute::loadSystemConfig(
    const std::function<Task<hostservice::SystemConfiguration>()>& loader, spdlog::logger& logger) {
  try {
    co_return co_await loader();
  } catch (...) {
    auto error = std::current_exception();
    // Cancellation is sorted out first, since replacing it with defaults would let a request that
    // is being torn down carry on.
    if (Http::isCancellation(error)) throw;
    try {
      // Throws the same exception again just to learn whether it carries a text for the log.
      throw;
    } catch (const std::exception& e) {
      logger.warn("Failed to load system config, using defaults: {}", e.what());
    } catch (...) {
      logger.warn("Failed to load system config, using defaults: unknown error");
    }
  }
  co_return hostservice::SystemConfiguration{};
}

// Each label is "name=value". A missing DNS domain and an empty subnet are written out, as in
// "dns.domain=*undefined*"; the other texts go in as they are, even when empty.
std::vector<std::string> InfoRoute::systemPropertyLabels(const hostservice::SystemConfiguration& config) {
  const std::string undefined = "*undefined*";
  return {
      "build.rosetta=" + std::string(config.build.rosetta ? "true" : "false"),
      "dns.domain=" + config.dns.domain.value_or(undefined),
      "image.builder=" + config.build.image,
      "image.init=" + config.init.image,
      "kernel.binaryPath=" + config.kernel.binaryPath,
      "kernel.url=" + config.kernel.url,
      "network.subnet=" + (config.network.subnet.empty() ? undefined : config.network.subnet),
      "registry.domain=" + config.registry.domain,
  };
}

// Works only on its arguments and makes no host call, so fixed inputs give a fixed document.
Models::SystemInfo InfoRoute::systemInfo(const std::vector<hostservice::ContainerSnapshot>& containers,
                                         std::size_t images, const hostservice::SystemConfiguration& config,
                                         const std::pair<std::string, std::string>& health,
                                         const std::string& kernel, const HostValues& host) {
  Models::SystemInfo info{};
  info.Containers = static_cast<std::int64_t>(containers.size());
  for (const auto& c : containers) {
    // A status other than these two counts in the total alone: one running, one stopped and one
    // stopping container give Containers 3, ContainersRunning 1 and ContainersStopped 1.
    if (c.status == hostservice::RuntimeStatus::running) ++info.ContainersRunning;
    if (c.status == hostservice::RuntimeStatus::stopped) ++info.ContainersStopped;
  }
  info.ContainersPaused = 0;
  info.Images = static_cast<std::int64_t>(images);
  info.DockerRootDir = health.first;
  info.Debug = false;
  info.KernelVersion = kernel;
  info.OSType = "linux";
  info.Architecture = dockerInfoArchitecture(host.architecture);
  info.NCPU = host.cpus;
  info.MemTotal = host.memory;
  info.HttpProxy = host.httpProxy;
  info.HttpsProxy = host.httpsProxy;
  info.NoProxy = host.noProxy;
  info.Name = host.name;
  info.Labels = systemPropertyLabels(config);
  info.ExperimentalBuild = true;
  info.ServerVersion = health.second;
  info.SystemTime = host.time;
  return info;
}

std::function<InfoRoute::Task<Http::Response>(Http::Request&)> InfoRoute::handler(Dependencies dependencies) {
  // Shared and const, so copies of the returned function and requests running side by side use the
  // same sources.
  auto deps = std::make_shared<const Dependencies>(std::move(dependencies));
  return [deps](Http::Request& request) -> Task<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : nullptr;
    if (!logger) logger = namedLogger("keelbridge");
    std::exception_ptr failure;
    try {
      // The calls run in sequence, so the first one that throws keeps the later ones from being
      // made.
      auto containers = co_await deps->containers();
      auto config = co_await loadSystemConfig(deps->configLoader, *logger);
      auto health = co_await deps->systemHealthProvider();
      auto images = co_await deps->images();
      auto kernel = co_await deps->kernelNameProvider();
      auto info = systemInfo(containers, images.size(), config, health, kernel, currentHostValues());
      co_return Http::Response::jsonText(200, Models::encode(info));
    } catch (...) {
      failure = std::current_exception();
    }
    // Has to precede the logging below, which would otherwise report a cancelled request as an
    // error and answer it.
    if (Http::isCancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger->error("InfoRoute handler failed: {}", e.what());
    } catch (...) {
      logger->error("InfoRoute handler failed: unknown error");
    }
    // The client gets a fixed text; the cause goes to the log only.
    co_return Http::Response::jsonText(500, "{\"message\": \"Failed to generate system information\"}\n");
  };
}

void InfoRoute::boot(Http::Application& app, Dependencies dependencies) {
  registerVersionedRoute(app, "GET", "/info", handler(std::move(dependencies)));
}

}  // namespace keelbridge
