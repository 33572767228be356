#pragma once
// POST /build: receives the context archive into a fresh build directory below the host
// service's builder directory, unpacks it, and answers 200 with a stream of Docker build lines
// while the host service's builder builds the image, which is then loaded, named (an unnamed
// result as "untagged@<digest>") and unpacked. Fails before the stream with 400 for a bad
// query or context, 503 "BuildKit builder is not running or reachable: " when the builder
// does not answer within 3 seconds; later failures are one error line at the stream's end.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <nlohmann/json.hpp>

#include "Clients/ClientBuilderService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

// The query of POST /build; every key is decoded with its type, used or not.
struct RESTBuildQuery {
  std::optional<std::string> dockerfile, t, extrahosts, remote, cachefrom, pull, cpusetcpus, buildargs, labels,
      networkmode, platform, target, outputs, version;
  std::optional<bool> q, nocache, rm, forcerm, squash;
  std::optional<std::int64_t> memory, memswap, cpushares, cpuperiod, cpuquota, shmsize;

  // Throws HttpError 400 for a malformed boolean or integer.
  static RESTBuildQuery decode(const Http::Request& request);
};

// What a build runs with.
struct BuildInputs {
  std::string dockerfile = "Dockerfile";
  std::optional<std::string> tag;
  bool quiet = false;
  bool noCache = false;
  bool pull = false;
  std::string platform;
  std::string target;
  std::vector<std::string> buildArgs;
  std::vector<std::string> labels;
  std::int64_t memory = 0;
  std::string contextDir;
  std::filesystem::path buildDirectory;
  std::shared_ptr<const hostservice::SystemConfiguration> systemConfig;

  static BuildInputs from(const RESTBuildQuery& query);
};

struct BuildRoute {
  using Line = nlohmann::ordered_json;
  // Hands one output line (its text and "\n") to the response body; returns at once.
  using Send = std::function<void(std::string)>;

  static constexpr std::chrono::milliseconds reachableTimeout{3000};
  static constexpr std::chrono::milliseconds reachableRetry{250};
  static constexpr std::chrono::milliseconds connectTimeout{300000};
  static constexpr std::chrono::milliseconds connectRetry{1000};

  static RouteHandler handler(std::shared_ptr<ClientBuilderProtocol> builderClient,
                              std::shared_ptr<hostservice::ClientFactory> clients,
                              std::shared_ptr<const hostservice::SystemConfiguration> systemConfig);

  // "1", "true", "yes" or "on" in any case.
  static bool pullFlag(const std::optional<std::string>& text);

  // The context directory below `buildDirectory`, filled from the request body. On failure
  // the build directory is gone and an HttpError (or file-system error) is thrown.
  static Http::awaitable<std::string> prepareBuildContext(Http::Request& request, std::filesystem::path buildDirectory,
                                                          std::shared_ptr<spdlog::logger> logger);
  // Streams the body into `archive`; the bytes written.
  static Http::awaitable<std::int64_t> receiveBuildContext(Http::Request& request, std::filesystem::path archive,
                                                           std::shared_ptr<spdlog::logger> logger);

  // The build after the context is ready: every line but the error line goes to `send`.
  // `builderDirectory` holds the export directory, removed when the build ends.
  static Http::awaitable<void> performBuild(BuildInputs inputs, std::shared_ptr<ClientBuilderProtocol> builderClient,
                                            std::shared_ptr<hostservice::ClientFactory> clients,
                                            std::filesystem::path builderDirectory, Send send,
                                            std::shared_ptr<spdlog::logger> logger);
  // performBuild, then the error line on failure; both build directories removed after.
  static Http::awaitable<void> runBuild(BuildInputs inputs, std::shared_ptr<ClientBuilderProtocol> builderClient,
                                        std::shared_ptr<hostservice::ClientFactory> clients,
                                        std::filesystem::path builderDirectory, Send send,
                                        std::shared_ptr<spdlog::logger> logger);

  static std::vector<Line> completionEvents(const std::optional<std::string>& imageID,
                                            const std::optional<std::string>& tag, bool quiet);
  static std::string errorMessage(const std::exception_ptr& error);
  // The error line's text, the fixed "Build failed" line when the object cannot be written.
  static std::string errorLine(const std::string& message);
};

}  // namespace keelbridge
