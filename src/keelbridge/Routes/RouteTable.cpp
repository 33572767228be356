/*
 * Maps Docker Engine endpoints to handlers and installs them on the application's router. The work
 * has two stages: a small factory returns a `Make`, which does nothing until it is called with the
 * shared services, and that call yields the handler that runs per request. The table holds only
 * `Make` values, so it is built once and can be used with different sets of services. At
 * registration each row is turned into its handler and passed to the router in table order. The
 * factories differ mainly in which services they pass on and in what they do when one is absent:
 * make a substitute, or answer 500.
 */
#include "Routes/RouteTable.hpp"

#include <nlohmann/json.hpp>

#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ContainerArchiveRoute.hpp"
#include "Routes/Containers/ContainerCreateRoute.hpp"
#include "Routes/Containers/ContainerDeleteRoute.hpp"
#include "Routes/Containers/ContainerExportRoute.hpp"
#include "Routes/Containers/ContainerInspectRoute.hpp"
#include "Routes/Containers/ContainerListRoute.hpp"
#include "Routes/Containers/ContainerPruneRoute.hpp"
#include "Routes/Containers/ContainerRenameRoute.hpp"
#include "Routes/Containers/ContainerRestartRoute.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Routes/Containers/ContainerStopRoute.hpp"
#include "Routes/Containers/ContainerUpdateRoute.hpp"
#include "Routes/Containers/ContainerWaitRoute.hpp"
#include "Routes/Containers/ContainerAttachRoute.hpp"
#include "Routes/Containers/ContainerAttachWSRoute.hpp"
#include "Routes/Containers/ContainerResizeRoute.hpp"
#include "Routes/Containers/ContainerLogsRoute.hpp"
#include "Routes/Containers/ContainerStatsRoute.hpp"
#include "Routes/Containers/ContainerTopRoute.hpp"
#include "Routes/Containers/ExecRoutes.hpp"
#include "Routes/Images/ImageCreateRoute.hpp"
#include "Routes/Images/BuildPruneRoute.hpp"
#include "Routes/Images/BuildRoute.hpp"
#include "Routes/Images/ImageDeleteRoute.hpp"
#include "Routes/Images/ImageHistoryRoute.hpp"
#include "Routes/Images/ImageInspectRoute.hpp"
#include "Routes/Images/ImageListRoute.hpp"
#include "Routes/Images/ImagePruneRoute.hpp"
#include "Routes/Images/ImagePushRoute.hpp"
#include "Routes/Images/ImageSearchRoute.hpp"
#include "Routes/Images/ImageTagRoute.hpp"
#include "Routes/Images/ImagesGetRoute.hpp"
#include "Routes/Images/ImagesLoadRoute.hpp"
#include "Routes/Networks/NetworkCreateRoute.hpp"
#include "Routes/Networks/NetworkDeleteRoute.hpp"
#include "Routes/Networks/NetworkInspectRoute.hpp"
#include "Routes/Networks/NetworkListRoute.hpp"
#include "Routes/Networks/NetworkPruneRoute.hpp"
#include "Routes/Registry/AuthRoute.hpp"
#include "Routes/Registry/DistributionJsonRoute.hpp"
#include "Routes/Server/EventsRoute.hpp"
#include "Routes/Server/InfoRoute.hpp"
#include "Routes/Server/PingRoute.hpp"
#include "Routes/Server/SystemDFRoute.hpp"
#include "Routes/Volumes/VolumeRoutes.hpp"
#include "Utilities/Server/DockerErrorResponse.hpp"
#include "Utilities/Server/HostServiceAccess.hpp"
#include "Clients/RegistryDistributionProvider.hpp"

namespace keelbridge {
namespace {

using Make = std::function<RouteHandler(const RouteServices&)>;

// `pattern` is captured as a pointer, not as a copy of the text, so it must outlive the handler;
// the string literals in the table do. The method is read from the request, so the factory needs
// no argument for it.
Make notImplemented(const char* pattern) {
  return [pattern](const RouteServices&) -> RouteHandler {
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the stored handler has to stay alive until the awaitable finishes. The same goes for the
    // other capturing coroutine lambdas here.
    return [pattern](Http::Request& request) -> Http::awaitable<Http::Response> {
      co_return NotImplemented::respond(pattern, request.method());
    };
  };
}

// Same shape as notImplemented, but the reply is built from a feature name, and neither the path
// nor the method plays a part. Rows that belong to one feature can therefore share one string, as
// the swarm rows do.
Make notSupported(const char* feature) {
  return [feature](const RouteServices&) -> RouteHandler {
    return [feature](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return AppleContainerNotSupported::respond(feature);
    };
  };
}

// Networks cannot be attached to or detached from an existing container.
Make networkAttachmentNotSupported(const char* action) {
  // `action` is spliced into the middle of a sentence, so it has to be a bare verb phrase: "attach
  // a network to a container" makes the message end in "cannot attach a network to a container
  // after it was created". The explicit std::string lets `+` join text, since two character
  // pointers cannot be added.
  return [action](const RouteServices&) -> RouteHandler {
    return [action](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::json(
          501, nlohmann::json{{"message", std::string("network connect/disconnect is not supported by Apple "
                                                      "container: cannot ") +
                                              action + " after it was created"}});
    };
  };
}

// Gives every plugin name the same 404, without a lookup: for the name "foo" the text is `plugin
// "foo" not found`. A missing path parameter becomes an empty name instead of a second error.
Make pluginNotFound() {
  return [](const RouteServices&) -> RouteHandler {
    return [](Http::Request& request) -> Http::awaitable<Http::Response> {
      throw Http::HttpError(404, "plugin \"" + request.parameter("name").value_or("") + "\" not found");
      // Never reached, but a co_return in the body is what makes this lambda a coroutine. Without
      // it the exception would leave the call itself instead of arriving through the awaitable.
      // The two 500 fallbacks further down use the same form.
      co_return Http::Response(404);
    };
  };
}

// GET and HEAD share one route type; the flag is fixed when the table is built, so the two rows
// have to pass different values.
Make ping(bool head) {
  return [head](const RouteServices&) -> RouteHandler { return HealthCheckPingRoute::handler(hostServiceClients(), head); };
}

// Copies pointers only, so the result shares its instances with the route services, and a service
// that was not configured stays null in it. Filling such gaps is left to the receiver;
// imageService, for one, calls withDefaults on the result.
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
    // The defaults are put together once, when the handler is built at registration, and not again
    // for each request.
    return InfoRoute::handler(InfoRoute::defaults(hostServiceClients(), systemServices(services)));
  };
}

Make systemDF() {
  return [](const RouteServices& services) -> RouteHandler {
    // Gets the same service bundle as the info route, so both work on the same container, image,
    // volume and builder instances when these are configured.
    return SystemDFRoute::handler(SystemDFRoute::defaults(hostServiceClients(), systemServices(services)));
  };
}

// For handlers that are plain functions and need none of the shared services. The pointer converts
// directly to a RouteHandler, so no wrapping lambda is added around the call.
Make fixedHandler(Http::awaitable<Http::Response> (*handler)(Http::Request&)) {
  return [handler](const RouteServices&) -> RouteHandler { return handler; };
}

// Makes a creation service of its own from the host clients and the configuration instead of using
// the shared container service. That is why it has no 500 fallback, unlike containerRoute.
Make containerCreate() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerCreateRoute::handler(
        std::make_shared<ClientContainerCreateService>(
            hostServiceClients(), services.systemConfig,
            ClientContainerCreateOptions::withVolumeImages(hostservice::defaultDataDirectory())));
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
  // The template parameter lets a handler take either the concrete service pointer or a pointer to
  // one of its bases, as the shared_ptr converts at the call. The null check runs once, when the
  // handler is built: a service missing at that moment means 500 for as long as the handler is
  // registered.
  return [handler](const RouteServices& services) -> RouteHandler {
    return services.containerService ? handler(services.containerService) : noContainerService();
  };
}

// The delete route with its default volume remover.
Make containerRoute(RouteHandler (*handler)(std::shared_ptr<ClientContainerProtocol>, AnonymousVolumeRemover)) {
  // A function pointer carries no default arguments, so the second argument has to be spelled out;
  // `{}` passes a value-initialized remover. For a handler with exactly this signature, overload
  // resolution prefers this function to the template above, whose one-argument call would not
  // compile.
  return [handler](const RouteServices& services) -> RouteHandler {
    return services.containerService ? handler(services.containerService, {}) : noContainerService();
  };
}

// Both attach routes, plain and WebSocket, take their services from here, so a change to the
// bundle reaches the two together.
AttachServices attachServices(const RouteServices& services) {
  AttachServices attach;
  attach.client = services.containerService;
  attach.hostClients = hostServiceClients();
  // Uses the start route's own DNS function, so attach and start share a single implementation of
  // that step.
  attach.ensureDNSSidecarBeforeStart = &ContainerStartRoute::ensureDNSForwarder;
  return attach;
}

Make containerAttach() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerAttachRoute::handler(attachServices(services));
  };
}

Make containerAttachWS() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerAttachWSRoute::handler(attachServices(services));
  };
}

// Resizing a container needs the container service, while the exec counterpart takes nothing from
// the shared services and is registered through fixedHandler.
Make containerResize() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerResizeRoute::resize(services.containerService);
  };
}

// Create, inspect and start are separate rows but receive the same container service instance. Of
// the three, only start is also given the host clients.
Make execCreate() {
  return [](const RouteServices& services) -> RouteHandler { return ExecRoute::createExec(services.containerService); };
}

Make execInspect() {
  return [](const RouteServices& services) -> RouteHandler { return ExecRoute::inspectExec(services.containerService); };
}

Make execStart() {
  return [](const RouteServices& services) -> RouteHandler {
    return ExecRoute::startExec(services.containerService, hostServiceClients());
  };
}

Make containerLogs() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerLogsRoute::handler(services.containerService, hostServiceClients());
  };
}

// The sampler is made once from the host clients and then belongs to the handler, so requests to
// this row share it. The one-second duration is fixed here and does not come from configuration.
Make containerStats() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerStatsRoute::handler(services.containerService, ContainerStatsRoute::defaultSample(hostServiceClients()),
                                        std::chrono::seconds(1));
  };
}

// The process listing is passed in as a separate object made from the host clients, which keeps
// its source replaceable without touching the route.
Make containerTop() {
  return [](const RouteServices& services) -> RouteHandler {
    return ContainerTopRoute::handler(services.containerService, ContainerTopRoute::execPS(hostServiceClients()));
  };
}

// Image catalog routes over the host service's clients.
Make imageRoute(RouteHandler (*handler)(std::shared_ptr<hostservice::ClientFactory>)) {
  // These routes work on the host clients alone: an image service set in the configuration has no
  // effect on the rows registered this way.
  return [handler](const RouteServices&) -> RouteHandler { return handler(hostServiceClients()); };
}

// The shared image service, or one made for the host service when configuration gave none.
std::shared_ptr<ClientImageService> imageService(const RouteServices& services) {
  // A configured service wins, and in that case no host clients are requested.
  if (services.imageService) return services.imageService;
  // The bundle holds its image service under another type, so the pointer is cast back to the
  // concrete class. The cast gives null if the default is some other class. This path runs on each
  // call, so without a configured service every image row asks for its own default.
  auto made = std::dynamic_pointer_cast<ClientImageService>(systemServices(services).withDefaults(hostServiceClients()).images);
  return made;
}

// Listing and tagging need both sides: the image service and the host clients.
Make imageList() {
  return [](const RouteServices& services) -> RouteHandler {
    return ImageListRoute::handler(imageService(services), hostServiceClients());
  };
}

Make imageTag() {
  return [](const RouteServices& services) -> RouteHandler {
    return ImageTagRoute::handler(imageService(services), hostServiceClients());
  };
}

Make imagePrune() {
  return [](const RouteServices& services) -> RouteHandler { return ImagePruneRoute::handler(imageService(services)); };
}

// Pull, push, save and load over the shared image service.
template <class Client>
Make imageTransfer(RouteHandler (*handler)(std::shared_ptr<Client>)) {
  // `Client` is deduced from the handler's signature, so each transfer route can ask for just the
  // interface it uses. The image service pointer must convert to it, which means a handler with an
  // unrelated client type fails to compile.
  return [handler](const RouteServices& services) -> RouteHandler { return handler(imageService(services)); };
}

Make imageSearch() {
  return [](const RouteServices&) -> RouteHandler {
    // The provider is created when the handler is built, at registration, and is then shared by
    // all searches.
    return ImageSearchRoute::handler(DockerHubSearchProvider::fromEnvironment());
  };
}

// Network routes over the shared network service (one made for the host service when
// configuration gave none).
Make networkRoute(RouteHandler (*handler)(std::shared_ptr<ClientNetworkProtocol>)) {
  return [handler](const RouteServices& services) -> RouteHandler {
    // Declared with the interface type so that the configured service and the substitute can both
    // be held in the one variable passed to the handler.
    std::shared_ptr<ClientNetworkProtocol> client = services.networkService;
    // The substitute is made per row, not per table: with no configured service, the five rows
    // that use networkRoute end up with five separate instances. Only a configured service is
    // shared between them.
    if (!client) client = std::make_shared<ClientNetworkService>(hostServiceClients());
    return handler(client);
  };
}

// Volume routes over the shared volume service, likewise.
Make volumeRoute(RouteHandler (*handler)(std::shared_ptr<ClientVolumeProtocol>)) {
  return [handler](const RouteServices& services) -> RouteHandler {
    std::shared_ptr<ClientVolumeProtocol> client = services.volumeService;
    // As with networks, each of the five volume rows makes its own instance here, so any state
    // kept inside a service object would not be common to them.
    if (!client) client = std::make_shared<ClientVolumeService>(hostServiceClients());
    return handler(client);
  };
}

Make auth() {
  return [](const RouteServices& services) -> RouteHandler {
    std::shared_ptr<ClientRegistryProtocol> client = services.registryService;
    // Unlike the network and volume substitutes, this one is default-constructed and is not given
    // the host clients.
    if (!client) client = std::make_shared<ClientRegistryService>();
    return AuthRoute::handler(client);
  };
}

Make distributionInspect() {
  return [](const RouteServices& services) -> RouteHandler {
    // Both arms of the conditional have to be the same type, hence make_shared with a const
    // element, matching the pointer in RouteServices. Without a configuration the provider gets a
    // default-constructed one instead of null.
    auto config = services.systemConfig ? services.systemConfig : std::make_shared<const hostservice::SystemConfiguration>();
    return DistributionJsonRoute::handler(
        std::make_shared<RegistryDistributionProvider>(config, hostservice::defaultDataDirectory()));
  };
}

// Archive and export routes over the shared container and archive services.
Make archiveRoute(RouteHandler (*handler)(std::shared_ptr<ClientContainerProtocol>, std::shared_ptr<ClientArchiveProtocol>)) {
  return [handler](const RouteServices& services) -> RouteHandler {
    // Both services are required, and lacking either one leads to the same 500. With a container
    // service but no archive service, the reply still carries the container service text.
    if (!services.containerService || !services.archiveService) return noContainerService();
    return handler(services.containerService, services.archiveService);
  };
}

// Without a builder service (tables built for tests) a build route answers 500.
template <class MakeHandler>
Make builderRoute(MakeHandler make) {
  // `make` receives the whole set of services instead of only the builder, because build also
  // needs the system configuration while prune does not. It is called only with a non-null builder
  // service, so the lambdas passed in need no check of their own.
  return [make](const RouteServices& services) -> RouteHandler {
    if (services.builderService) return make(services);
    return [](Http::Request&) -> Http::awaitable<Http::Response> {
      throw Http::HttpError(500, "the image builder is not configured");
      co_return Http::Response(500);
    };
  };
}

// Only the builder is checked beforehand; the system configuration is passed on as it is, null
// included.
Make build() {
  return builderRoute([](const RouteServices& services) {
    return BuildRoute::handler(services.builderService, hostServiceClients(), services.systemConfig);
  });
}

Make buildPrune() {
  return builderRoute([](const RouteServices& services) { return BuildPruneRoute::handler(services.builderService); });
}

const Make pending{};  // handler of a later subsystem, not built yet
// One string for all swarm, node, service, task, secret and config rows, so that they give the
// same answer. Its literal has static lifetime, as notSupported requires of a captured pointer.
const char* const swarm = "Swarm";

// Calling the factories here only creates closures; no host client is requested until a row's
// `make` runs. Row order is matching order, so a new row has to be placed with regard to patterns
// that could match the same path. A `{name:.*}` parameter also accepts slashes:
// `/images/library/alpine/json` gives the name `library/alpine`. Rows using notImplemented repeat
// their pattern as the argument, and the two must be kept equal, because the reply is built from
// the argument and not from the row.
std::vector<RouteRegistration> buildTable() {
  return {
      {"GET", "/_ping", "HealthCheckPingRoute", ping(false)},
      {"HEAD", "/_ping", "HealthCheckPingRoute", ping(true)},
      {"GET", "/info", "InfoRoute", info()},
      {"GET", "/events", "EventsRoute", fixedHandler(&EventsRoute::handler)},
      {"POST", "/containers/{id}/exec", "ExecRoute", execCreate()},
      {"GET", "/exec/{id}/json", "ExecRoute", execInspect()},
      {"POST", "/exec/{id}/start", "ExecRoute", execStart()},
      {"POST", "/exec/{id}/resize", "ExecRoute", fixedHandler(&ExecRoute::resizeExec)},
      {"GET", "/containers/{id:.*}/archive", "ContainerArchiveRoute", archiveRoute(&ContainerArchiveRoute::getHandler)},
      {"PUT", "/containers/{id:.*}/archive", "ContainerArchiveRoute", archiveRoute(&ContainerArchiveRoute::putHandler)},
      {"HEAD", "/containers/{id:.*}/archive", "ContainerArchiveRoute", archiveRoute(&ContainerArchiveRoute::headHandler)},
      {"POST", "/containers/{id}/attach", "ContainerAttachRoute", containerAttach()},
      {"GET", "/containers/{id}/attach/ws", "ContainerAttachWSRoute", containerAttachWS()},
      {"GET", "/containers/{id}/changes", "ContainerChangesRoute", notImplemented("/containers/{id}/changes")},
      {"POST", "/containers/create", "ContainerCreateRoute", containerCreate()},
      {"DELETE", "/containers/{id}", "ContainerDeleteRoute", containerRoute(&ContainerDeleteRoute::handler)},
      {"GET", "/containers/{id}/export", "ContainerExportRoute", archiveRoute(&ContainerExportRoute::handler)},
      {"GET", "/containers/{id}/json", "ContainerInspectRoute", containerRoute(&ContainerInspectRoute::handler)},
      {"POST", "/containers/{id}/kill", "ContainerKillRoute", containerRoute(&ContainerKillRoute::handler)},
      {"GET", "/containers/json", "ContainerListRoute", containerRoute(&ContainerListRoute::handler)},
      {"GET", "/containers/{id}/logs", "ContainerLogsRoute", containerLogs()},
      {"POST", "/containers/{id}/pause", "ContainerPauseRoute", notSupported("Pausing container")},
      {"POST", "/containers/prune", "ContainerPruneRoute", containerRoute(&ContainerPruneRoute::handler)},
      {"POST", "/containers/{id}/rename", "ContainerRenameRoute", containerRoute(&ContainerRenameRoute::handler)},
      {"POST", "/containers/{id}/resize", "ContainerResizeRoute", containerResize()},
      {"POST", "/containers/{id}/restart", "ContainerRestartRoute", containerRoute(&ContainerRestartRoute::handler)},
      {"POST", "/containers/{id}/start", "ContainerStartRoute", containerRoute(&ContainerStartRoute::handler)},
      {"GET", "/containers/{id}/stats", "ContainerStatsRoute", containerStats()},
      {"POST", "/containers/{id}/stop", "ContainerStopRoute", containerRoute(&ContainerStopRoute::handler)},
      {"GET", "/containers/{id}/top", "ContainerTopRoute", containerTop()},
      {"POST", "/containers/{id}/unpause", "ContainerUnpauseRoute", notImplemented("/containers/{id}/unpause")},
      {"POST", "/containers/{id}/update", "ContainerUpdateRoute", containerRoute(&ContainerUpdateRoute::handler)},
      {"POST", "/containers/{id}/wait", "ContainerWaitRoute", containerRoute(&ContainerWaitRoute::handler)},
      {"DELETE", "/images/{name:.*}", "ImageDeleteRoute", imageRoute(&ImageDeleteRoute::handler)},
      {"GET", "/images/{name:.*}/history", "ImageHistoryRoute", imageRoute(&ImageHistoryRoute::handler)},
      {"GET", "/images/json", "ImageListRoute", imageList()},
      {"POST", "/images/prune", "ImagePruneRoute", imagePrune()},
      {"POST", "/images/create", "ImageCreateRoute", imageTransfer(&ImageCreateRoute::handler)},
      {"POST", "/images/{name:.*}/push", "ImagePushRoute", imageTransfer(&ImagePushRoute::handler)},
      {"GET", "/images/search", "ImageSearchRoute", imageSearch()},
      {"GET", "/images/{name:.*}/json", "ImageInspectRoute", imageRoute(&ImageInspectRoute::handler)},
      {"POST", "/images/{name:.*}/tag", "ImageTagRoute", imageTag()},
      {"GET", "/images/get", "ImagesGetRoute", imageTransfer(&ImagesGetRoute::handlerMultiple)},
      {"GET", "/images/{name:.*}/get", "ImagesGetRoute", imageTransfer(&ImagesGetRoute::handlerSingle)},
      {"POST", "/images/load", "ImagesLoadRoute", imageTransfer(&ImagesLoadRoute::handler)},
      {"POST", "/volumes/create", "VolumeCreateRoute", volumeRoute(&VolumeCreateRoute::handler)},
      {"DELETE", "/volumes/{name}", "VolumeDeleteRoute", volumeRoute(&VolumeDeleteRoute::handler)},
      {"GET", "/volumes/{name}", "VolumeInspectRoute", volumeRoute(&VolumeInspectRoute::handler)},
      {"GET", "/volumes", "VolumeListRoute", volumeRoute(&VolumeListRoute::handler)},
      {"POST", "/volumes/prune", "VolumePruneRoute", volumeRoute(&VolumePruneRoute::handler)},
      {"POST", "/swarm/init", "SwarmInitRoute", notSupported(swarm)},
      {"POST", "/swarm/join", "SwarmJoinRoute", notSupported(swarm)},
      {"POST", "/swarm/leave", "SwarmLeaveRoute", notSupported(swarm)},
      {"GET", "/swarm", "SwarmRoute", notSupported(swarm)},
      {"GET", "/swarm/unlockkey", "SwarmUnlockKeyRoute", notSupported(swarm)},
      {"POST", "/swarm/unlock", "SwarmUnlockRoute", notSupported(swarm)},
      {"POST", "/swarm/update", "SwarmUpdateRoute", notSupported(swarm)},
      {"POST", "/networks/{id}/connect", "NetworkConnectRoute",
       networkAttachmentNotSupported("attach a network to a container")},
      {"POST", "/networks/create", "NetworkCreateRoute", networkRoute(&NetworkCreateRoute::handler)},
      {"POST", "/networks/{id}/disconnect", "NetworkDisconnectRoute",
       networkAttachmentNotSupported("detach a network from a container")},
      {"GET", "/networks/{id}", "NetworkInspectRoute", networkRoute(&NetworkInspectRoute::handler)},
      {"GET", "/networks", "NetworkListRoute", networkRoute(&NetworkListRoute::handler)},
      {"POST", "/networks/prune", "NetworkPruneRoute", networkRoute(&NetworkPruneRoute::handler)},
      {"DELETE", "/networks/{id}", "NetworkDeleteRoute", networkRoute(&NetworkDeleteRoute::handler)},
      {"POST", "/build/prune", "BuildPruneRoute", buildPrune()},
      {"POST", "/build", "BuildRoute", build()},
      {"GET", "/distribution/{name:.*}/json", "DistributionJsonRoute", distributionInspect()},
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
      {"POST", "/auth", "AuthRoute", auth()},
      {"POST", "/commit", "CommitRoute", notImplemented("/commit")},
      {"GET", "/system/df", "SystemDFRoute", systemDF()},
      {"GET", "/version", "VersionRoute", fixedHandler(&VersionRoute::handler)},
  };
}

}  // namespace

const std::vector<RouteRegistration>& routeTable() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive at once. The returned reference stays valid until the program's static
  // objects are destroyed.
  static const std::vector<RouteRegistration> table = buildTable();
  return table;
}

RouteHandler handlerFor(const RouteRegistration& row, const RouteServices& services) {
  // Calling an empty std::function would throw std::bad_function_call, so a row without `make` is
  // diverted to the not-implemented reply. That handler keeps the row's pattern pointer, so the
  // text must outlive it even if the row itself does not.
  return row.make ? row.make(services) : notImplemented(row.pattern)(services);
}

// Handlers are built here, one row at a time, just before each is registered. An exception from
// building or registering a row ends the loop, leaving the earlier rows registered and the later
// ones absent. The closures defined above keep no reference to `services`, only what they took
// from it during this call, so replacing a pointer in it afterwards does not switch a handler to
// the new instance.
void registerRoutes(Http::Application& app, const RouteServices& services) {
  for (const auto& row : routeTable()) registerVersionedRoute(app, row.method, row.pattern, handlerFor(row, services));
}

}  // namespace keelbridge
