#pragma once
// Containers of the host service: look-up, start, stop, kill, restart, delete, list, wait,
// prune, rename.
//
// Every host call goes through one shared reconnecting container client (an interrupted
// connection rebuilds it and retries once). Two process-wide admissions order the work:
// `preStartInjectionAdmission()` (one holder) covers every look-up and a whole rename, so no
// look-up sees a container between the delete and re-creation of a rename (which first waits,
// outside it, for a start of that container under way);
// `VMLifecycleAdmission::shared()` bounds starts, stops and restarts. A start holds its
// lifecycle slot while it waits for the look-up admission, never the other way round.
//
// A retried call can find its first attempt done: a delete, kill or stop whose retry after an
// interrupted connection reports "not found" counts as done, and a stop whose retry finds the
// container already stopped likewise.
//
// Concurrency: the value holds only shared, thread-safe parts; any number of requests may use
// it at once. Host calls run on the caller's executor; file work runs on a small blocking pool.

#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ReconnectingContainerClient.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"
#include "Utilities/Bridge/VMLifecycleAdmission.hpp"

#include <hostservice/Client.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

// Intervals and counts of the container service's polling loops; tests shorten them.
struct ClientContainerTiming {
  std::chrono::milliseconds exitCodePoll{100};  // wait: while the container exists
  int graceChecks = 30;                         // wait: sleeps after it disappeared
  std::chrono::milliseconds gracePoll{100};
  std::chrono::milliseconds removedPoll{200};  // wait "removed": until it is gone
  int exitWaitAttempts = 5;                    // exit-code watcher
  std::chrono::nanoseconds exitWaitRetryDelay{100'000'000};
};

struct ClientContainerOptions {
  ClientContainerTiming timing;
  // The host service's data directory; empty: the one under the user's home.
  std::filesystem::path dataDirectory;
  // Hosts-file root; empty: the default under the data directory.
  std::filesystem::path hostsRoot;
};

class ClientContainerService final : public ClientContainerProtocol {
 public:
  using ContainerClient = ReconnectingContainerClient<hostservice::ContainerClient>;
  using Labels = std::map<std::string, std::string>;

  static constexpr const char* roleLabel = "keelbridge.role";
  static constexpr const char* dnsRole = "dns";
  static constexpr const char* pluginLabel = "com.apple.container.plugin";
  static constexpr const char* swarmTaskLabel = "com.docker.swarm.task.id";
  static constexpr const char* exitCodeLoggerName = "keelbridge.exitcode";

  using Timing = ClientContainerTiming;
  using Options = ClientContainerOptions;

  // A new reconnecting client whose rebuild asks `clients` for a new container client.
  explicit ClientContainerService(std::shared_ptr<hostservice::ClientFactory> clients, Options options = {});
  // Shares an existing reconnecting client.
  ClientContainerService(std::shared_ptr<hostservice::ClientFactory> clients,
                         std::shared_ptr<ContainerClient> containerClient, Options options = {});

  // The shared reconnecting client (list, prune, info and system-usage routes call it directly).
  const std::shared_ptr<ContainerClient>& containerClient() const noexcept { return containerClient_; }
  // The process-wide look-up admission (limit 1, first come first served).
  static VMLifecycleAdmission& preStartInjectionAdmission();

  // ---- look-up and start
  boost::asio::awaitable<std::optional<Container>> getContainer(std::string id) override;
  boost::asio::awaitable<std::optional<Container>> getContainerWithoutPreparationWait(std::string id) override;
  boost::asio::awaitable<void> start(std::string id, std::optional<std::string> detachKeys) override;

  // ---- list and filters
  boost::asio::awaitable<std::vector<Container>> list(bool showAll, DockerFilters filters) override;
  std::vector<Container> applyFilters(const std::vector<Container>& containers, const DockerFilters& filters,
                                      const std::vector<Container>& allContainers) const override;

  // ---- stop, kill, restart, delete
  boost::asio::awaitable<void> stop(std::string id, std::optional<std::string> signal,
                                    std::optional<std::int64_t> timeout) override;
  boost::asio::awaitable<void> kill(std::string id, std::optional<std::string> signal) override;
  boost::asio::awaitable<void> restart(std::string id, std::optional<std::string> signal,
                                       std::optional<std::int64_t> timeout) override;
  boost::asio::awaitable<void> deleteContainer(std::string id) override;

  // ---- rename, wait, prune
  boost::asio::awaitable<void> rename(std::string id, std::string newName) override;
  boost::asio::awaitable<Models::RESTContainerWait> wait(std::string id, ContainerWaitCondition condition) override;
  boost::asio::awaitable<ContainerPruneResult> prune(DockerFilters filters) override;
  boost::asio::awaitable<void> watchExitOf(std::string nativeId) override;

  // ---- pure steps (no host calls)

  // Drops DNS forwarders (label keelbridge.role exactly "dns").
  static std::vector<Container> withoutDNSSidecars(std::vector<Container> containers);
  // True when the key of one `label` filter value (before "!=", else before "=", else the
  // whole value) is the plugin label.
  static bool namesPluginLabel(const std::vector<std::string>& labelFilters);
  // Drops plugin containers unless the label filters name the plugin label.
  static std::vector<Container> withoutPluginContainers(std::vector<Container> containers,
                                                        const std::optional<std::vector<std::string>>& labelFilters);
  // Plugins out, running only unless `showAll`, then the filters (before/since against the
  // records as given).
  static std::vector<Container> listing(std::vector<Container> containers, bool showAll,
                                        const DockerFilters& filters);
  // The list filters (every key but `health`); see applyFilters().
  static std::vector<Container> filterContainers(const std::vector<Container>& containers, const DockerFilters& filters,
                                                 const std::vector<Container>& allContainers);
  // Docker's status word: "created" (unknown), "running", "exited" (stopped, stopping).
  static std::string_view statusWord(hostservice::RuntimeStatus status);
  // The same for a container: one the host service reports stopped but that never started
  // (no start time) is "created".
  static std::string_view stateWord(const Container& container);
  // The stopped containers that pass the prune filters (`until`, `label`).
  static std::vector<Container> pruneCandidates(const std::vector<Container>& containers, const DockerFilters& filters);
  // Signal: the given one, else the configured stop signal, else SIGTERM (empty texts skipped).
  // Time-out: the given seconds (clamped to the 32-bit range), else 5.
  static hostservice::ContainerStopOptions stopOptions(const std::optional<std::string>& signal,
                                                       std::optional<std::int64_t> timeout,
                                                       const std::optional<std::string>& configuredStopSignal);
  // A failure that means the container was started already ("booted", "expected to be in
  // created state").
  static bool isAlreadyStarted(const std::exception& error);
  static bool isAlreadyStarted(std::exception_ptr error);
  // The host service's container-name rule.
  static bool isValidContainerName(std::string_view name);

  // The exit-code watcher: up to `maxAttempts` waits, `retryDelay` apart; -1 when all fail.
  // Each failure is logged at warning level.
  static boost::asio::awaitable<std::int32_t> resolveExitCode(int maxAttempts, std::chrono::nanoseconds retryDelay,
                                                              std::shared_ptr<spdlog::logger> logger,
                                                              std::function<boost::asio::awaitable<std::int32_t>()> wait);

 private:
  boost::asio::awaitable<void> startInternal(Container container);
  // The files staged for the container with their modes (copies an earlier version mounts
  // left out); notWritten when a staged copy is gone.
  boost::asio::awaitable<std::vector<StagedCopy>> stagedCopies(const Container& container);
  // Writes them into the booted container and forgets them; on a failure the boot is let go
  // and the files stay staged (notWritten).
  boost::asio::awaitable<void> writeStaged(const std::string& id, const std::vector<StagedCopy>& copies);
  boost::asio::awaitable<void> stopInternal(const Container& container, std::optional<std::string> signal,
                                            std::optional<std::int64_t> timeout);
  // After a host delete: staged files (failure passed on), then the hosts-file directory.
  boost::asio::awaitable<void> removeLeftovers(const Container& container);
  // Found container or notFound(reference); runs the look-up under the admission.
  boost::asio::awaitable<Container> requireContainer(const std::string& reference);
  boost::asio::awaitable<std::vector<Container>> listAll();
  boost::asio::awaitable<hostservice::Kernel> defaultKernel();
  // Starts the background exit-code watcher of a start without an attached client.
  boost::asio::awaitable<void> watchExit(std::string containerId, std::shared_ptr<hostservice::ClientProcess> process);
  // True while the host service lists a container with this native ID.
  boost::asio::awaitable<bool> isListed(std::string nativeId);
  std::filesystem::path dataDirectory() const;

  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<ContainerClient> containerClient_;
  Options options_;
};

}  // namespace keelbridge
