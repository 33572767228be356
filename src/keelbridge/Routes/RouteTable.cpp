#include "Routes/RouteTable.hpp"

#include <nlohmann/json.hpp>

#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ContainerCreateRoute.hpp"
#include "Routes/Containers/ContainerDeleteRoute.hpp"
#include "Routes/Containers/ContainerInspectRoute.hpp"
#include "Routes/Containers/ContainerListRoute.hpp"
#include "Routes/Containers/ContainerPruneRoute.hpp"
#include "Routes/Containers/ContainerRenameRoute.hpp"
#include "Routes/Containers/ContainerRestartRoute.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Routes/Containers/ContainerStopRoute.hpp"
#include "Routes/Containers/ContainerUpdateRoute.hpp"
#include "Routes/Containers/ContainerWaitRoute.hpp"
#include "Routes/Server/EventsRoute.hpp"
#include "Routes/Server/InfoRoute.hpp"
#include "Routes/Server/PingRoute.hpp"
#include "Routes/Server/SystemDFRoute.hpp"
#include "Utilities/DockerErrorResponse.hpp"
#include "Utilities/HostServiceAccess.hpp"

namespace keelbridge {
namespace {

using Make = std::function<RouteHandler(const RouteServices&)>;

Make notImplemented(const char* pattern) {
  return [pattern](const RouteServices&) -> RouteHandler {
    return [pattern](Http::Request& request) -> Http::awaitable<Http::Response> {
      co_return NotImplemented::respond(pattern, request.method());
    };
  };
}

Make notSupported(const char* feature) {
  return [feature](const RouteServices&) -> RouteHandler {
    return [feature](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return AppleContainerNotSupported::respond(feature);
    };
  };
}

// Networks cannot be attached to or detached from an existing container.
Make networkAttachmentNotSupported(const char* action) {
  return [action](const RouteServices&) -> RouteHandler {
    return [action](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::json(
          501, nlohmann::json{{"message", std::string("network connect/disconnect is not supported by Apple "
                                                      "container: cannot ") +
                                              action + " after it was created"}});
    };
  };
}

Make pluginNotFound() {
  return [](const RouteServices&) -> RouteHandler {
    return [](Http::Request& request) -> Http::awaitable<Http::Response> {
      throw Http::HttpError(404, "plugin \"" + request.parameter("name").value_or("") + "\" not found");
      co_return Http::Response(404);
    };
  };
}

Make ping(bool head) {
  return [head](const RouteServices&) -> RouteHandler { return HealthCheckPingRoute::handler(hostServiceClients(), head); };
}

SystemServices systemServices(const RouteServices& services) {
  SystemServices shared;
  shared.containers = services.containerService;
  shared.images = services.imageService;
  shared.volumes = services.volumeService;
  shared.builder = services.builderService;
  return shared;
}

Make info() {
  return [](const RouteServices& services) -> RouteHandler {
    return InfoRoute::handler(InfoRoute::defaults(hostServiceClients(), systemServices(services)));
  };
}

Make systemDF() {
  return [](const RouteServices& services) -> RouteHandler {
    return SystemDFRoute::handler(SystemDFRoute::defaults(hostServiceClients(), systemServices(services)));
  };
}

Make fixedHandler(Http::awaitable<Http::Response> (*handler)(Http::Request&)) {
  return [handler](const RouteServices&) -> RouteHandler { return handler; };
}

Make containerCreate() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerCreateRoute::handler(
        std::make_shared<ClientContainerCreateService>(hostServiceClients(), services.systemConfig));
  };
}

// Without a container service (tables built for tests) a container route answers 500.
RouteHandler noContainerService() {
  return [](Http::Request&) -> Http::awaitable<Http::Response> {
    throw Http::HttpError(500, "the container service is not configured");
    co_return Http::Response(500);
  };
}

// A container route over the shared container service.
template <class Handler>
Make containerRoute(Handler handler) {
  return [handler](const RouteServices& services) -> RouteHandler {
    return services.containerService ? handler(services.containerService) : noContainerService();
  };
}

// The delete route with its default volume remover.
Make containerRoute(RouteHandler (*handler)(std::shared_ptr<ClientContainerProtocol>, AnonymousVolumeRemover)) {
  return [handler](const RouteServices& services) -> RouteHandler {
    return services.containerService ? handler(services.containerService, {}) : noContainerService();
  };
}

const Make pending{};  // handler of a later subsystem, not built yet
const char* const swarm = "Swarm";

std::vector<RouteRegistration> buildTable() {
  return {
      {"GET", "/_ping", "HealthCheckPingRoute", ping(false)},
      {"HEAD", "/_ping", "HealthCheckPingRoute", ping(true)},
      {"GET", "/info", "InfoRoute", info()},
      {"GET", "/events", "EventsRoute", fixedHandler(&EventsRoute::handler)},
      {"POST", "/containers/{id}/exec", "ExecRoute", pending},
      {"GET", "/exec/{id}/json", "ExecRoute", pending},
      {"POST", "/exec/{id}/start", "ExecRoute", pending},
      {"POST", "/exec/{id}/resize", "ExecRoute", pending},
      {"GET", "/containers/{id:.*}/archive", "ContainerArchiveRoute", pending},
      {"PUT", "/containers/{id:.*}/archive", "ContainerArchiveRoute", pending},
      {"HEAD", "/containers/{id:.*}/archive", "ContainerArchiveRoute", pending},
      {"POST", "/containers/{id}/attach", "ContainerAttachRoute", pending},
      {"GET", "/containers/{id}/attach/ws", "ContainerAttachWSRoute", pending},
      {"GET", "/containers/{id}/changes", "ContainerChangesRoute", notImplemented("/containers/{id}/changes")},
      {"POST", "/containers/create", "ContainerCreateRoute", containerCreate()},
      {"DELETE", "/containers/{id}", "ContainerDeleteRoute", containerRoute(&ContainerDeleteRoute::handler)},
      {"GET", "/containers/{id}/export", "ContainerExportRoute", pending},
      {"GET", "/containers/{id}/json", "ContainerInspectRoute", containerRoute(&ContainerInspectRoute::handler)},
      {"POST", "/containers/{id}/kill", "ContainerKillRoute", containerRoute(&ContainerKillRoute::handler)},
      {"GET", "/containers/json", "ContainerListRoute", containerRoute(&ContainerListRoute::handler)},
      {"GET", "/containers/{id}/logs", "ContainerLogsRoute", pending},
      {"POST", "/containers/{id}/pause", "ContainerPauseRoute", notSupported("Pausing container")},
      {"POST", "/containers/prune", "ContainerPruneRoute", containerRoute(&ContainerPruneRoute::handler)},
      {"POST", "/containers/{id}/rename", "ContainerRenameRoute", containerRoute(&ContainerRenameRoute::handler)},
      {"POST", "/containers/{id}/resize", "ContainerResizeRoute", pending},
      {"POST", "/containers/{id}/restart", "ContainerRestartRoute", containerRoute(&ContainerRestartRoute::handler)},
      {"POST", "/containers/{id}/start", "ContainerStartRoute", containerRoute(&ContainerStartRoute::handler)},
      {"GET", "/containers/{id}/stats", "ContainerStatsRoute", pending},
      {"POST", "/containers/{id}/stop", "ContainerStopRoute", containerRoute(&ContainerStopRoute::handler)},
      {"GET", "/containers/{id}/top", "ContainerTopRoute", pending},
      {"POST", "/containers/{id}/unpause", "ContainerUnpauseRoute", notImplemented("/containers/{id}/unpause")},
      {"POST", "/containers/{id}/update", "ContainerUpdateRoute", containerRoute(&ContainerUpdateRoute::handler)},
      {"POST", "/containers/{id}/wait", "ContainerWaitRoute", containerRoute(&ContainerWaitRoute::handler)},
      {"DELETE", "/images/{name:.*}", "ImageDeleteRoute", pending},
      {"GET", "/images/{name:.*}/history", "ImageHistoryRoute", pending},
      {"GET", "/images/json", "ImageListRoute", pending},
      {"POST", "/images/prune", "ImagePruneRoute", pending},
      {"POST", "/images/create", "ImageCreateRoute", pending},
      {"POST", "/images/{name:.*}/push", "ImagePushRoute", pending},
      {"GET", "/images/search", "ImageSearchRoute", pending},
      {"GET", "/images/{name:.*}/json", "ImageInspectRoute", pending},
      {"POST", "/images/{name:.*}/tag", "ImageTagRoute", pending},
      {"GET", "/images/get", "ImagesGetRoute", pending},
      {"GET", "/images/{name:.*}/get", "ImagesGetRoute", pending},
      {"POST", "/images/load", "ImagesLoadRoute", pending},
      {"POST", "/volumes/create", "VolumeCreateRoute", pending},
      {"DELETE", "/volumes/{name}", "VolumeDeleteRoute", pending},
      {"GET", "/volumes/{name}", "VolumeInspectRoute", pending},
      {"GET", "/volumes", "VolumeListRoute", pending},
      {"POST", "/volumes/prune", "VolumePruneRoute", pending},
      {"POST", "/swarm/init", "SwarmInitRoute", notSupported(swarm)},
      {"POST", "/swarm/join", "SwarmJoinRoute", notSupported(swarm)},
      {"POST", "/swarm/leave", "SwarmLeaveRoute", notSupported(swarm)},
      {"GET", "/swarm", "SwarmRoute", notSupported(swarm)},
      {"GET", "/swarm/unlockkey", "SwarmUnlockKeyRoute", notSupported(swarm)},
      {"POST", "/swarm/unlock", "SwarmUnlockRoute", notSupported(swarm)},
      {"POST", "/swarm/update", "SwarmUpdateRoute", notSupported(swarm)},
      {"POST", "/networks/{id}/connect", "NetworkConnectRoute",
       networkAttachmentNotSupported("attach a network to a container")},
      {"POST", "/networks/create", "NetworkCreateRoute", pending},
      {"POST", "/networks/{id}/disconnect", "NetworkDisconnectRoute",
       networkAttachmentNotSupported("detach a network from a container")},
      {"GET", "/networks/{id}", "NetworkInspectRoute", pending},
      {"GET", "/networks", "NetworkListRoute", pending},
      {"POST", "/networks/prune", "NetworkPruneRoute", pending},
      {"DELETE", "/networks/{id}", "NetworkDeleteRoute", pending},
      {"POST", "/build/prune", "BuildPruneRoute", pending},
      {"POST", "/build", "BuildRoute", pending},
      {"GET", "/distribution/{name:.*}/json", "DistributionJsonRoute", pending},
      {"POST", "/plugins/create", "PluginsCreateRoute", notImplemented("/plugins/create")},
      {"POST", "/plugins/{name}/disable", "PluginsNameDisableRoute", notImplemented("/plugins/{name}/disable")},
      {"POST", "/plugins/{name}/enable", "PluginsNameEnableRoute", notImplemented("/plugins/{name}/enable")},
      {"GET", "/plugins/{name}/json", "PluginsNameJsonRoute", pluginNotFound()},
      {"POST", "/plugins/{name}/push", "PluginsNamePushRoute", notImplemented("/plugins/{name}/push")},
      {"DELETE", "/plugins/{name}", "PluginsNameRoute", notImplemented("/plugins/{name}")},
      {"POST", "/plugins/{name}/set", "PluginsNameSetRoute", notImplemented("/plugins/{name}/set")},
      {"POST", "/plugins/{name}/upgrade", "PluginsNameUpgradeRoute", notImplemented("/plugins/{name}/upgrade")},
      {"GET", "/plugins/privileges", "PluginsPrivilegesRoute", notImplemented("/plugins/privileges")},
      {"POST", "/plugins/pull", "PluginsPullRoute", notImplemented("/plugins/pull")},
      {"GET", "/plugins", "PluginsRoute", notImplemented("/plugins")},
      {"GET", "/nodes/{id}", "NodesIdRoute", notSupported(swarm)},
      {"POST", "/nodes/{id}/update", "NodesIdUpdateRoute", notSupported(swarm)},
      {"GET", "/nodes", "NodesRoute", notSupported(swarm)},
      {"POST", "/services/create", "ServicesCreateRoute", notSupported(swarm)},
      {"GET", "/services/{id}/logs", "ServicesIdLogsRoute", notSupported(swarm)},
      {"GET", "/services/{id}", "ServicesIdRoute", notSupported(swarm)},
      {"POST", "/services/{id}/update", "ServicesIdUpdateRoute", notSupported(swarm)},
      {"GET", "/services", "ServicesRoute", notSupported(swarm)},
      {"GET", "/tasks/{id}/logs", "TasksIdLogsRoute", notSupported(swarm)},
      {"GET", "/tasks/{id}", "TasksIdRoute", notSupported(swarm)},
      {"GET", "/tasks", "TasksRoute", notSupported(swarm)},
      {"POST", "/secrets/create", "SecretsCreateRoute", notSupported(swarm)},
      {"GET", "/secrets/{id}", "SecretsIdRoute", notSupported(swarm)},
      {"POST", "/secrets/{id}/update", "SecretsIdUpdateRoute", notSupported(swarm)},
      {"GET", "/secrets", "SecretsRoute", notSupported(swarm)},
      {"POST", "/configs/create", "ConfigsCreateRoute", notSupported(swarm)},
      {"GET", "/configs/{id}", "ConfigsIdRoute", notSupported(swarm)},
      {"POST", "/configs/{id}/update", "ConfigsIdUpdateRoute", notSupported(swarm)},
      {"GET", "/configs", "ConfigsRoute", notSupported(swarm)},
      {"POST", "/session", "SessionRoute", notSupported("Interactive session")},
      {"POST", "/auth", "AuthRoute", pending},
      {"POST", "/commit", "CommitRoute", notImplemented("/commit")},
      {"GET", "/system/df", "SystemDFRoute", systemDF()},
      {"GET", "/version", "VersionRoute", fixedHandler(&VersionRoute::handler)},
  };
}

}  // namespace

const std::vector<RouteRegistration>& routeTable() {
  static const std::vector<RouteRegistration> table = buildTable();
  return table;
}

RouteHandler handlerFor(const RouteRegistration& row, const RouteServices& services) {
  return row.make ? row.make(services) : notImplemented(row.pattern)(services);
}

void registerRoutes(Http::Application& app, const RouteServices& services) {
  for (const auto& row : routeTable()) registerVersionedRoute(app, row.method, row.pattern, handlerFor(row, services));
}

}  // namespace keelbridge
