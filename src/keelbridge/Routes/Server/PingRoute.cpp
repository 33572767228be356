#include "Routes/Server/PingRoute.hpp"

#include <sys/utsname.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostservice/Client.hpp>

#include <stdexcept>

#include "BuildInfo/BuildInfo.hpp"
#include "Models/SystemRecords.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/RegexRouter.hpp"
#include "Utilities/SharedHostPing.hpp"

namespace keelbridge {

Http::Response HealthCheckPingRoute::answer(bool head) {
  Http::Response response(200);
  response.headers.add("Api-Version", getDockerEngineApiMaxVersion());
  response.headers.add("Builder-Version", "");
  response.headers.add("Docker-Experimental", "false");
  response.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  response.headers.add("Pragma", "no-cache");
  if (!head) response.setBody("OK");
  return response;
}

Http::awaitable<void> HealthCheckPingRoute::pingHost(std::shared_ptr<hostservice::HealthClient> health,
                                                    std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  std::function<Http::awaitable<void>()> ping = [health = std::move(health), timeout]() -> Http::awaitable<void> {
    co_await health->ping(timeout);
  };
  auto work = SystemSources::outcomeOf(std::move(ping));
  // Cancelled once the ping ends: reported, not thrown.
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto result = co_await (std::move(work) || std::move(expiry));
  if (result.index() == 0) {
    if (auto failure = std::get<0>(result)) std::rethrow_exception(failure);
  } else {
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
  static const std::string text = [] {
    struct utsname name {};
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
