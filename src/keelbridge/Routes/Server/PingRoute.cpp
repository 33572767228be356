/*
 * Serves two endpoints of different depth: the ping answers only after the host service has
 * replied, while the version document needs nothing beyond build constants and uname. A ping
 * request passes through a shared pinger to pingHost(), and the 200 is built after that returns,
 * so a failed ping leaves the handler as an exception. The version text is built once and then
 * reused.
 */
#include "Routes/Server/PingRoute.hpp"

#include <sys/utsname.h>

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>

#include <stdexcept>

#include "BuildInfo/BuildInfo.hpp"
#include "Models/SystemRecords.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "Utilities/Server/SharedHostPing.hpp"

namespace keelbridge {

// GET and HEAD get the same headers from here; only the body differs.
Http::Response HealthCheckPingRoute::answer(bool head) {
  Http::Response response(200);
  response.headers.add("Api-Version", getDockerEngineApiMaxVersion());
  response.headers.add("Builder-Version", "");
  response.headers.add("Docker-Experimental", "false");
  response.headers.add("OSType", "linux");  // the CLI reads it before it sends devices
  response.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  response.headers.add("Pragma", "no-cache");
  if (!head) response.setBody("OK");
  return response;
}

Http::awaitable<void> HealthCheckPingRoute::pingHost(std::shared_ptr<hostservice::HealthClient> health,
                                                    std::chrono::milliseconds timeout) {
  // The client bounds the call itself (one timer, no task beside the ping).
  try {
    co_await health->ping(timeout);
  } catch (const hostservice::HostError& e) {
    // Only the timeout code is reworded, to name the limit (1000 ms by default); other host errors
    // keep their type and code.
    if (e.code() != hostservice::ErrorCode::timeout) throw;
    throw std::runtime_error("The host container service did not answer the health ping within " +
                             std::to_string(timeout.count()) + " ms");
  }
}

std::function<Http::awaitable<Http::Response>(Http::Request&)> HealthCheckPingRoute::handler(
    std::shared_ptr<hostservice::ClientFactory> clients, bool head) {
  // Concurrent requests share host pings; each is answered by one sent after it arrived.
  auto shared = std::make_shared<SharedHostPing>([health = clients->health()]() -> Http::awaitable<void> {
    co_await pingHost(health, pingTimeout);
  });
  return [shared, head](Http::Request&) -> Http::awaitable<Http::Response> {
    co_await shared->ping(pingTimeout);
    co_return answer(head);
  };
}

void HealthCheckPingRoute::boot(Http::Application& app, std::shared_ptr<hostservice::ClientFactory> clients) {
  registerVersionedRoute(app, "GET", "/_ping", handler(clients, false));
  registerVersionedRoute(app, "HEAD", "/_ping", handler(clients, true));
}

std::string VersionRoute::versionJson() {
  // Built on the first call, with the initialization guarded by the language against concurrent
  // callers. If it throws, nothing is stored and the next call tries again.
  static const std::string text = [] {
    struct utsname name {};
    // A failing uname leaves the kernel release empty rather than failing the document.
    std::string kernel = ::uname(&name) == 0 ? name.release : "";
    Models::VersionInfo info;
    info.Platform.Name = "keelbridge";
    info.Components.push_back({"keelbridge", getBuildVersion()});
    info.Version = getDockerEngineApiMaxVersion();
    info.ApiVersion = getDockerEngineApiMaxVersion();
    info.MinAPIVersion = getDockerEngineApiMinVersion();
    info.GitCommit = getBuildGitCommit();
    info.Os = "macOS";
    info.Arch = "arm64";
    info.KernelVersion = kernel;
    info.Experimental = true;
    info.BuildTime = getBuildTime();
    return Models::encode(info);
  }();
  return text;
}

Http::awaitable<Http::Response> VersionRoute::handler(Http::Request&) {
  try {
    co_return Http::Response::jsonText(200, versionJson());
  } catch (const std::exception&) {
    co_return Http::Response::jsonText(500, "{\"message\": \"Failed to generate version information\"}\n");
  }
}

void VersionRoute::boot(Http::Application& app) { registerVersionedRoute(app, "GET", "/version", &VersionRoute::handler); }

}  // namespace keelbridge
