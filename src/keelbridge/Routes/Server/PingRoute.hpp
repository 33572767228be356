#pragma once
// GET and HEAD /_ping (alive only when the host service answers a health ping within 1 s) and
// GET /version (build constants and the kernel release, no host call).

#include <chrono>
#include <functional>
#include <memory>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace hostservice {
class ClientFactory;
class HealthClient;
}

namespace keelbridge {

struct HealthCheckPingRoute {
  static constexpr std::chrono::milliseconds pingTimeout{1000};

  // The ping answer: status 200, the six headers, "OK" unless `head`.
  static Http::Response answer(bool head);
  // Pings through `health`, whose client bounds the call by `timeout`; throws the ping's error.
  static Http::awaitable<void> pingHost(std::shared_ptr<hostservice::HealthClient> health,
                                        std::chrono::milliseconds timeout = pingTimeout);
  // The handler of GET (`head` false) or HEAD "/_ping".
  static std::function<Http::awaitable<Http::Response>(Http::Request&)> handler(
      std::shared_ptr<hostservice::ClientFactory> clients, bool head);
  // Registers GET and HEAD "/_ping".
  static void boot(Http::Application& app, std::shared_ptr<hostservice::ClientFactory> clients);
};

struct VersionRoute {
  // The `VersionInfo` document, keys in declared order.
  static std::string versionJson();
  static Http::awaitable<Http::Response> handler(Http::Request& request);
  static void boot(Http::Application& app);
};

}  // namespace keelbridge
