#pragma once
// Makes sure the host container service runs before the server checks and uses it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace keelbridge {

// Pings the host service with a time-out; true when it answered.
using HostServicePing = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds timeout)>;

namespace AppleContainerBootstrap {

inline constexpr std::chrono::seconds pingTimeout{2};
inline constexpr std::chrono::seconds versionQueryTimeout{10};
inline constexpr std::chrono::seconds startCommandTimeout{120};
inline constexpr std::chrono::seconds killGracePeriod{5};
inline constexpr const char* versionPattern = R"(\b\d+\.\d+\.\d+\b)";
inline constexpr const char* tempFilePrefix = "keelbridge-container-version-";

struct Outcome {
  enum class Kind { alreadyRunning, started, couldNotStart, startedButNotResponding, versionMismatch };
  Kind kind;
  std::string toolPath, reportedVersion, expectedVersion;  // versionMismatch only

  std::string message() const;
};

// What ensureRunning() uses of the outside world; the defaults are the real ones.
struct Environment {
  HostServicePing ping;
  std::function<std::optional<std::string>()> discoverTool;
  std::string expectedVersion;
  std::ostream* out = nullptr;
  std::chrono::nanoseconds versionQueryTimeout = AppleContainerBootstrap::versionQueryTimeout;
  std::chrono::nanoseconds startCommandTimeout = AppleContainerBootstrap::startCommandTimeout;
  std::chrono::nanoseconds killGracePeriod = AppleContainerBootstrap::killGracePeriod;
};

// Environment with the real tool discovery, standard output and the built-in expected version.
Environment defaultEnvironment(HostServicePing ping);

// Never fails; prints its outcome lines and returns the outcome.
boost::asio::awaitable<Outcome> ensureRunning(Environment env);

// First version number printed by `<tool> --version`, or nullopt.
boost::asio::awaitable<std::optional<std::string>> containerCLIVersion(
    const std::string& toolPath, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds killGrace = killGracePeriod);

// True when `<tool> system start --enable-kernel-install` exited 0 within the time-out.
boost::asio::awaitable<bool> runContainerSystemStart(const std::string& toolPath,
                                                     std::chrono::nanoseconds timeout = startCommandTimeout,
                                                     std::chrono::nanoseconds killGrace = killGracePeriod);

// First match of the version pattern in `text`.
std::optional<std::string> firstVersionIn(const std::string& text);

}  // namespace AppleContainerBootstrap
}  // namespace keelbridge
