#pragma once
// GET /info: the `SystemInfo` document, filled from the host service (containers, images,
// health record, system configuration, default kernel), the host machine and fixed values.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <hostservice/Container.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/SystemRecords.hpp"
#include "Routes/Server/SystemSources.hpp"

namespace hostservice {
class ClientFactory;
}
namespace spdlog {
class logger;
}

namespace keelbridge {


struct InfoRoute {
  template <class T>
  using Task = Http::awaitable<T>;

  // Each source may be replaced; defaults() reads the host service through its client library.
  struct Dependencies {
    // Every container, running or not, without DNS forwarders and plugin containers.
    std::function<Task<std::vector<hostservice::ContainerSnapshot>>()> containers;
    // The images without the host service's own builder and init images.
    std::function<Task<std::vector<hostservice::ImageRecord>>()> images;
    std::function<Task<hostservice::SystemConfiguration>()> configLoader;
    // (dockerRootDir, serverVersion) from the health ping.
    std::function<Task<std::pair<std::string, std::string>>()> systemHealthProvider;
    std::function<Task<std::string>()> kernelNameProvider;
  };
  // The host's own values, replaceable in tests.
  struct HostValues {
    std::int64_t cpus = 0;
    std::int64_t memory = 0;
    std::string name;
    std::string time;
    std::optional<std::string> httpProxy, httpsProxy, noProxy;
    std::string architecture;  // of the container platform, before dockerInfoArchitecture()
  };

  static constexpr std::chrono::seconds healthTimeout{60};

  // The bridge services given (missing ones are made from `clients`) and the host service.
  static Dependencies defaults(std::shared_ptr<hostservice::ClientFactory> clients, SystemServices services = {});
  static HostValues currentHostValues();

  // The loader's configuration; on a failure other than a cancellation, a warning and the
  // defaults.
  static Task<hostservice::SystemConfiguration> loadSystemConfig(
      const std::function<Task<hostservice::SystemConfiguration>()>& loader, spdlog::logger& logger);
  static std::vector<std::string> systemPropertyLabels(const hostservice::SystemConfiguration& config);
  // The document from what the sources gave.
  static Models::SystemInfo systemInfo(const std::vector<hostservice::ContainerSnapshot>& containers,
                                       std::size_t images, const hostservice::SystemConfiguration& config,
                                       const std::pair<std::string, std::string>& health,
                                       const std::string& kernel, const HostValues& host);

  static std::function<Task<Http::Response>(Http::Request&)> handler(Dependencies dependencies);
  static void boot(Http::Application& app, Dependencies dependencies);
};

}  // namespace keelbridge
