#pragma once
// The image builder: the host service's container "buildkit" running the BuildKit daemon.
// The service finds it, starts it when it does not run, waits until its build port answers,
// hands the build route a connected build client, and runs buildctl in it for the build-cache
// prune and disk usage.
//
// The builder start and the build client belong to the host library; they are given to the
// service as functions (`Hooks`) so that the service can be built before them and tested
// against scripted stand-ins. Without a hook the operation fails with `unsupported`.
//
// Concurrency: a value holds only shared, thread-safe parts (the reconnecting client); any
// number of requests may use it at once. Nothing serialises two starts of the builder.

#include "Clients/ReconnectingContainerClient.hpp"
#include "Utilities/Bridge/BuildctlUtility.hpp"

#include <hostservice/Builder.hpp>
#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

struct BuilderPruneResult {
  std::vector<std::string> cachesDeleted;  // identifiers, in the tool's order
  std::int64_t spaceReclaimed = 0;         // bytes, records without an id included
};

struct BuilderCacheRecord {
  std::string id;
  std::vector<std::string> parents;
  std::string kind = "regular";
  std::string description;
  bool inUse = false;
  bool shared = false;
  std::int64_t size = 0;
  std::string createdAt;
  std::optional<std::string> lastUsedAt;
  std::int64_t usageCount = 0;
  bool operator==(const BuilderCacheRecord&) const = default;
};

// A connected client of the builder's build API; owns its connection.
class BuildClient {
 public:
  virtual ~BuildClient() = default;
  // The builder's description; the connection is proven once it answers.
  virtual boost::asio::awaitable<nlohmann::json> info() = 0;
  // Runs one build; the builder's own output lines go to `log`. Unsupported by default.
  virtual boost::asio::awaitable<void> build(hostservice::BuildRequest request,
                                             std::function<void(const std::string&)> log);
};

class ClientBuilderProtocol {
 public:
  virtual ~ClientBuilderProtocol() = default;
  virtual boost::asio::awaitable<BuilderPruneResult> prune(BuilderPruneRequest request, spdlog::logger& logger) = 0;
  virtual boost::asio::awaitable<std::vector<BuilderCacheRecord>> diskUsage(spdlog::logger& logger) = 0;
  virtual boost::asio::awaitable<void> ensureReachable(std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds retryInterval,
                                                       spdlog::logger& logger) = 0;
  virtual boost::asio::awaitable<std::shared_ptr<BuildClient>> connect(std::chrono::milliseconds timeout,
                                                                       std::chrono::milliseconds retryInterval,
                                                                       spdlog::logger& logger) = 0;
};

class ClientBuilderService final : public ClientBuilderProtocol {
 public:
  using ContainerClient = ReconnectingContainerClient<hostservice::ContainerClient>;

  static constexpr const char* defaultBuilderContainerId = "buildkit";
  static constexpr std::uint16_t defaultBuilderPort = 8088;
  static constexpr const char* loggerLabel = "keelbridge.builder";

  // What the host library's builder start is given.
  struct BuilderStart {
    std::optional<int> cpus;                      // none: the library's default
    std::optional<std::uint64_t> memoryInBytes;   // none: the library's default
    std::shared_ptr<spdlog::logger> logger;
    hostservice::SystemConfiguration configuration;
  };

  struct Hooks {
    Hooks() = default;
    // Creates and starts the builder container.
    std::function<boost::asio::awaitable<void>(BuilderStart)> startBuilder;
    // Removes the builder container and what only it needs (after the whole cache is pruned).
    std::function<boost::asio::awaitable<void>(BuilderStart)> removeBuilder;
    // A build client over a dialled connection to the builder port.
    std::function<std::shared_ptr<BuildClient>(hostservice::UniqueFd, spdlog::logger&)> makeBuildClient;
  };

  // The host library's builder start and build client.
  static Hooks hostHooks(std::shared_ptr<hostservice::ClientFactory> clients);

  // A reconnecting container client of its own, rebuilt from `clients`.
  ClientBuilderService(std::shared_ptr<hostservice::ClientFactory> clients, hostservice::SystemConfiguration configuration,
                       Hooks hooks = {}, std::string builderContainerId = defaultBuilderContainerId,
                       std::uint16_t builderPort = defaultBuilderPort);

  boost::asio::awaitable<BuilderPruneResult> prune(BuilderPruneRequest request, spdlog::logger& logger) override;
  boost::asio::awaitable<std::vector<BuilderCacheRecord>> diskUsage(spdlog::logger& logger) override;
  boost::asio::awaitable<void> ensureReachable(std::chrono::milliseconds timeout, std::chrono::milliseconds retryInterval,
                                               spdlog::logger& logger) override;
  boost::asio::awaitable<std::shared_ptr<BuildClient>> connect(std::chrono::milliseconds timeout,
                                                               std::chrono::milliseconds retryInterval,
                                                               spdlog::logger& logger) override;

  const std::string& builderContainerId() const noexcept { return builderContainerId_; }
  std::uint16_t builderPort() const noexcept { return builderPort_; }
  const std::shared_ptr<ContainerClient>& containerClient() const noexcept { return containerClient_; }

  // Records of disk-usage output: those without an id dropped, defaults for missing values.
  static std::vector<BuilderCacheRecord> cacheRecords(const std::vector<BuildctlUtility::DuRecord>& records);
  static BuilderPruneResult pruneResult(const std::vector<BuildctlUtility::PruneRecord>& records);

 private:
  boost::asio::awaitable<hostservice::ContainerSnapshot> runningBuilderContainer(spdlog::logger* logger);
  boost::asio::awaitable<hostservice::ContainerSnapshot> startBuilder(spdlog::logger* logger);
  boost::asio::awaitable<hostservice::UniqueFd> dialBuilderSocket();
  boost::asio::awaitable<std::string> execute(BuildctlUtility::Command command, hostservice::ContainerSnapshot container,
                                              std::string actionName, spdlog::logger& logger);
  // The retry loop of ensureReachable and connect; `attempt` gives a client or nothing.
  boost::asio::awaitable<std::shared_ptr<BuildClient>> retryUntil(
      std::chrono::milliseconds timeout, std::chrono::milliseconds retryInterval, spdlog::logger& logger,
      const char* timeoutText, const char* failureText,
      std::function<boost::asio::awaitable<std::shared_ptr<BuildClient>>()> attempt);

  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<ContainerClient> containerClient_;
  std::string builderContainerId_;
  std::uint16_t builderPort_;
  hostservice::SystemConfiguration containerSystemConfig_;
  Hooks hooks_;
};

}  // namespace keelbridge
