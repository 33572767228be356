#pragma once
// The server's 102 route registrations, in matching order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hostservice/SystemConfiguration.hpp>

#include "Clients/ClientServices.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

// The shared instances that configuration builds once; every route gets copies of these.
struct RouteServices {
  std::shared_ptr<ClientContainerService> containerService;
  std::shared_ptr<ClientImageService> imageService;
  std::shared_ptr<ClientNetworkService> networkService;
  std::shared_ptr<ClientVolumeService> volumeService;
  std::shared_ptr<ClientBuilderService> builderService;
  std::shared_ptr<ClientRegistryService> registryService;
  std::shared_ptr<ClientHealthCheckService> healthCheckService;
  std::shared_ptr<ClientArchiveService> archiveService;
  std::shared_ptr<const hostservice::SystemConfiguration> systemConfig;
};

struct RouteRegistration {
  const char* method;
  const char* pattern;
  const char* servedBy;  // the route type that serves the row
  // Builds the row's handler from the shared instances; empty while the handler is not built,
  // in which case the row gives the not-implemented answer for its pattern.
  std::function<RouteHandler(const RouteServices&)> make;
};

// All registrations, in order.
const std::vector<RouteRegistration>& routeTable();

// The handler a row is registered with.
RouteHandler handlerFor(const RouteRegistration& row, const RouteServices& services);

// Registers every row on the application's router, in order. Throws when a pattern does not
// compile.
void registerRoutes(Http::Application& app, const RouteServices& services);

}  // namespace keelbridge
