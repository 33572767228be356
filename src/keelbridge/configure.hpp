#pragma once
// The configuration step: builds every shared service and registers all routes.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "Http/Application.hpp"

namespace keelbridge {

// The host service's data directory: the user's home followed by
// "/Library/Application Support/com.apple.container".
std::filesystem::path hostServiceDataDirectory();

struct AppleContainerAppSupportUrlKey {
  using Value = std::filesystem::path;
};

// Runs once, after the socket and the context are prepared and before the server starts.
// Fails only when a route cannot be registered.
boost::asio::awaitable<void> configure(Http::Application& app, std::optional<std::string> dnsUpstreamCLI);

}  // namespace keelbridge
