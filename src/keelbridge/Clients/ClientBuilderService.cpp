/*
 * Keeps a builder container usable and reaches it in two ways. Prune and disk usage run a command
 * inside it through execute and parse the captured standard output; ensureReachable and connect
 * dial its port inside the loop of retryUntil. Both ways begin with runningBuilderContainer, which
 * returns a running container as found and otherwise goes through startBuilder. Calls on the
 * container share containerClient_, while hooks_ supplies the start, the removal and the build
 * client.
 */
#include "Clients/ClientBuilderService.hpp"

#include "Utilities/Server/Logging.hpp"
#include "Utilities/Bridge/RegistryScheme.hpp"
#include "Utilities/Server/StdioPipes.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/Platform.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <spdlog/logger.h>

#include <fcntl.h>
#include <unistd.h>

namespace keelbridge {

namespace asio = boost::asio;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::UniqueFd;

namespace {

// Checks lead bytes and the number and form of continuation bytes; empty text passes. A sequence
// cut off by the end fails before it is read: C3 A9 passes, while a lone C3 fails because 0 + 2
// exceeds the size of 1.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Output that fails the check becomes empty as a whole, so execute treats undecodable standard
// error like none.
std::string decoded(std::string bytes) { return isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

// An absent pipe or a closed write end gives an empty descriptor, while a failed fcntl throws. The
// copy is close-on-exec, so programs executed by this process do not inherit it.
UniqueFd duplicate(const std::optional<ProcessPipe>& pipe) {
  if (!pipe || !pipe->write) return UniqueFd();
  UniqueFd copy(::fcntl(pipe->write.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw HostError(ErrorCode::internalError, "Failed to create I/O pipes");
  return copy;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The co_return after the throw makes this a coroutine, so the error surfaces when the result is
// awaited and not at the call.
asio::awaitable<void> BuildClient::build(hostservice::BuildRequest, std::function<void(const std::string&)>) {
  throw HostError(ErrorCode::unsupported, "this build client cannot build");
  co_return;
}

namespace {

// The host library's build client behind the bridge's interface.
class HostBuildClient final : public BuildClient {
 public:
  explicit HostBuildClient(UniqueFd connection) : client_(std::move(connection)) {}
  asio::awaitable<nlohmann::json> info() override { co_return co_await client_.info(); }
  asio::awaitable<void> build(hostservice::BuildRequest request, std::function<void(const std::string&)> log) override {
    co_await client_.build(std::move(request), std::move(log));
  }

 private:
  hostservice::BuilderClient client_;
};

}  // namespace

// The start and removal lambdas are coroutines that read `clients` from their closure, so the
// Hooks object has to outlive a call in progress; the service keeps its own in hooks_.
ClientBuilderService::Hooks ClientBuilderService::hostHooks(std::shared_ptr<hostservice::ClientFactory> clients) {
  Hooks hooks;
  hooks.startBuilder = [clients](BuilderStart start) -> asio::awaitable<void> {
    co_await hostservice::startBuilder(*clients, std::move(start.configuration));
  };
  hooks.removeBuilder = [clients](BuilderStart start) -> asio::awaitable<void> {
    co_await hostservice::removeBuilder(*clients, std::move(start.configuration));
  };
  hooks.makeBuildClient = [](UniqueFd connection, spdlog::logger&) -> std::shared_ptr<BuildClient> {
    return std::make_shared<HostBuildClient>(std::move(connection));
  };
  return hooks;
}

// The callback copies the factory pointer and does not refer to this service. It can do so because
// clients_ is declared, and so initialised, before containerClient_.
ClientBuilderService::ClientBuilderService(std::shared_ptr<hostservice::ClientFactory> clients,
                                           hostservice::SystemConfiguration configuration, Hooks hooks,
                                           std::string builderContainerId, std::uint16_t builderPort)
    : clients_(std::move(clients)),
      containerClient_(std::make_shared<ContainerClient>([factory = clients_] { return factory->containers(); })),
      builderContainerId_(std::move(builderContainerId)),
      builderPort_(builderPort),
      containerSystemConfig_(std::move(configuration)),
      hooks_(std::move(hooks)) {}

// A notFound answer counts as no container; other host errors go to the caller. A status other
// than running, stopping included, leads to startBuilder. A null logger drops the messages, which
// the repeated attempts below use.
asio::awaitable<hostservice::ContainerSnapshot> ClientBuilderService::runningBuilderContainer(spdlog::logger* logger) {
  std::optional<hostservice::ContainerSnapshot> found;
  try {
    auto get = [this](hostservice::ContainerClient& c) { return c.get(builderContainerId_); };
    found = co_await containerClient_->withClient(get);
  } catch (const HostError& e) {
    if (e.code() != ErrorCode::notFound) throw;
  }
  if (found && found->status == hostservice::RuntimeStatus::running) co_return std::move(*found);
  if (found) {
    if (logger) {
      // Indexed by the numeric value of the status, so the order must match the host library's
      // enum.
      static constexpr const char* names[] = {"unknown", "stopped", "running", "stopping"};
      logger->info("Builder container is {}, starting it", names[static_cast<int>(found->status)]);
    }
  } else if (logger) {
    logger->info("Builder container not found, creating a new builder instance");
  }
  co_return co_await startBuilder(logger);
}

// Starts the builder through the hook, then reads a new snapshot, since one taken before the start
// would be out of date.
asio::awaitable<hostservice::ContainerSnapshot> ClientBuilderService::startBuilder(spdlog::logger* logger) {
  const auto& reference = containerSystemConfig_.build.image;
  try {
    hostservice::Platform platform;
    platform.os = "linux";
    platform.architecture = "arm64";
    platform.variant = "v8";
    // Pulled when the store lacks it, over the registry's own scheme.
    hostservice::FetchOptions options(RegistryScheme::schemeForReference(reference, containerSystemConfig_.dns.domain));
    auto images = clients_->images();
    co_await images->fetch(reference, platform, options);
  } catch (const std::exception& e) {
    if (logger) logger->warn("Could not fetch builder image {} ahead of starting the builder: {}", reference, e.what());
  }
  if (!hooks_.startBuilder) throw HostError(ErrorCode::unsupported, "the image builder cannot be started on this host");
  BuilderStart start;
  // A caller's logger is wrapped with an empty owner: the pointer works but keeps nothing alive,
  // so the logger must outlive the start.
  start.logger = logger ? std::shared_ptr<spdlog::logger>(std::shared_ptr<spdlog::logger>{}, logger) : namedLogger(loggerLabel);
  start.configuration = containerSystemConfig_;
  co_await hooks_.startBuilder(std::move(start));
  auto get = [this](hostservice::ContainerClient& c) { return c.get(builderContainerId_); };
  co_return co_await containerClient_->withClient(get);
}

asio::awaitable<UniqueFd> ClientBuilderService::dialBuilderSocket() {
  auto dial = [this](hostservice::ContainerClient& c) { return c.dial(builderContainerId_, builderPort_); };
  co_return co_await containerClient_->withClient(dial);
}

// Runs one command in the builder and returns its standard output. The container's init process is
// the template, so settings not replaced here are carried over. A non-zero exit becomes an error
// with the decoded standard error, or standard output when that is empty: code 1 with "no space"
// gives "buildctl du failed with exit code 1: no space".
asio::awaitable<std::string> ClientBuilderService::execute(BuildctlUtility::Command command,
                                                          hostservice::ContainerSnapshot container,
                                                          std::string actionName, spdlog::logger& logger) {
  auto configuration = container.configuration.initProcess;
  configuration.executable = command.executable;
  configuration.arguments = command.arguments;
  configuration.terminal = false;

  auto made = StdioPipes::make(StdioPipes::standardOutput | StdioPipes::standardError);
  if (!made) throw HostError(ErrorCode::internalError, "Failed to create I/O pipes");
  auto pipes = std::make_shared<StdioPipes>(std::move(*made));
  // Made once outside the lambda, so a repeated attempt asks for the same process id.
  auto processId = boost::uuids::to_string(boost::uuids::random_generator()());

  std::shared_ptr<hostservice::ClientProcess> process;
  try {
    // Each attempt hands the host service its own copies of the process's ends, so a retry
    // after an interrupted connection still has them.
    auto create = [&](hostservice::ContainerClient& c) {
      hostservice::Stdio stdio(UniqueFd(), duplicate(pipes->stdoutPipe), duplicate(pipes->stderrPipe));
      return c.createProcess(builderContainerId_, processId, configuration, std::move(stdio));
    };
    process = co_await containerClient_->withClient(create);
  } catch (...) {
    pipes->closeAll();
    throw;
  }
  // Has to happen before the output is read: while a write end stays open here, the reader would
  // not see end of file.
  pipes->handOffProcessEnds();  // our copies of the process's ends close here
  try {
    co_await process->start();
  } catch (...) {
    pipes->closeAfterHandoff();
    throw;
  }
  // Handed over together with the reading, because waiting first could hang: a child that fills a
  // pipe nobody reads does not exit.
  std::function<asio::awaitable<std::int32_t>()> waiting = [process]() { return process->wait(); };
  auto output = co_await pipes->collectOutput(waiting);
  auto out = decoded(std::move(output.stdoutData));
  auto err = decoded(std::move(output.stderrData));
  if (!err.empty()) logger.error("{} stderr:\n{}", actionName, err);
  if (output.exitCode != 0)
    throw HostError(ErrorCode::unknown,
                    actionName + " failed with exit code " + std::to_string(output.exitCode) + ": " + (err.empty() ? out : err));
  co_return out;
}

// A record without an id still counts its size: 100 with id "a" and 50 without one give
// cachesDeleted ["a"] and spaceReclaimed 150. A missing size counts as 0.
BuilderPruneResult ClientBuilderService::pruneResult(const std::vector<BuildctlUtility::PruneRecord>& records) {
  BuilderPruneResult result;
  for (const auto& r : records) {
    if (r.id) result.cachesDeleted.push_back(*r.id);
    result.spaceReclaimed += r.size.value_or(0);
  }
  return result;
}

std::vector<BuilderCacheRecord> ClientBuilderService::cacheRecords(const std::vector<BuildctlUtility::DuRecord>& records) {
  std::vector<BuilderCacheRecord> out;
  for (const auto& r : records) {
    if (!r.id) continue;
    BuilderCacheRecord c;
    c.id = *r.id;
    c.parents = r.parents.value_or(std::vector<std::string>{});
    c.kind = r.recordType.value_or("regular");
    c.description = r.recordDescription.value_or("");
    c.inUse = r.inUse.value_or(false);
    c.shared = r.shared.value_or(false);
    c.size = r.size.value_or(0);
    c.createdAt = r.createdAt.value_or("");
    c.lastUsedAt = r.lastUsedAt;
    c.usageCount = r.usageCount.value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

// The removal comes after the output is parsed, so its failure is logged and the prune result is
// still returned.
asio::awaitable<BuilderPruneResult> ClientBuilderService::prune(BuilderPruneRequest request, spdlog::logger& logger) {
  auto container = co_await runningBuilderContainer(&logger);
  auto command = BuildctlUtility::pruneCommand(request);
  auto output = co_await execute(std::move(command), std::move(container), "buildctl prune", logger);
  auto result = pruneResult(BuildctlUtility::parsePruneOutput(output, logger));
  // With the whole cache gone the builder holds nothing worth keeping: its container (and its
  // image, which its next start loads again) goes too.
  if (request.all && request.filters.empty() && !request.keepStorage && !request.reservedSpace &&
      !request.maxUsedSpace && !request.minFreeSpace && hooks_.removeBuilder) {
    try {
      BuilderStart start;
      start.configuration = containerSystemConfig_;
      co_await hooks_.removeBuilder(std::move(start));
    } catch (const std::exception& e) {
      logger.warn("The builder container stays after the prune: {}", e.what());
    }
  }
  co_return result;
}

asio::awaitable<std::vector<BuilderCacheRecord>> ClientBuilderService::diskUsage(spdlog::logger& logger) {
  auto container = co_await runningBuilderContainer(&logger);
  auto output = co_await execute(BuildctlUtility::diskUsageCommand(), std::move(container), "buildctl du", logger);
  co_return cacheRecords(BuildctlUtility::parseDuOutput(output, logger));
}

// The builder is started before the clock runs, so a slow start does not use up the timeout and
// its errors are not retried. A timeout of zero or less throws without an attempt. With 1000 ms,
// an interval of 300 ms and attempts that fail at once, tries happen at about 0, 300, 600 and 900
// ms, and the check at 1200 ms throws with the last error. A running attempt is not cut off at the
// deadline.
asio::awaitable<std::shared_ptr<BuildClient>> ClientBuilderService::retryUntil(
    std::chrono::milliseconds timeout, std::chrono::milliseconds retryInterval, spdlog::logger& logger,
    const char* timeoutText, const char* failureText,
    std::function<asio::awaitable<std::shared_ptr<BuildClient>>()> attempt) {
  co_await runningBuilderContainer(&logger);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (std::chrono::steady_clock::now() >= deadline) throw HostError(ErrorCode::timeout, timeoutText);
  for (;;) {
    // Carried out of the handler because C++ does not allow co_await inside a catch block, and the
    // sleep needs it.
    std::string lastError;
    try {
      co_return co_await attempt();
    } catch (const std::exception& e) {
      lastError = e.what();
    }
    logger.debug("{}{}", failureText, lastError);
    co_await sleepFor(retryInterval);
    if (std::chrono::steady_clock::now() >= deadline)
      throw HostError(ErrorCode::timeout, std::string(timeoutText) + ": " + lastError);
  }
}

asio::awaitable<void> ClientBuilderService::ensureReachable(std::chrono::milliseconds timeout,
                                                            std::chrono::milliseconds retryInterval,
                                                            spdlog::logger& logger) {
  // An attempt looks at the container again, so a builder that stopped meanwhile is started once
  // more. A successful dial is enough; nothing is sent.
  std::function<asio::awaitable<std::shared_ptr<BuildClient>>()> attempt = [this]() -> asio::awaitable<std::shared_ptr<BuildClient>> {
    co_await runningBuilderContainer(nullptr);
    auto connection = co_await dialBuilderSocket();
    connection.reset();  // a close failure is of no interest
    co_return nullptr;
  };
  co_await retryUntil(timeout, retryInterval, logger, "Timeout waiting for builder reachability",
                      "Builder reachability check failed: ", attempt);
}

asio::awaitable<std::shared_ptr<BuildClient>> ClientBuilderService::connect(std::chrono::milliseconds timeout,
                                                                            std::chrono::milliseconds retryInterval,
                                                                            spdlog::logger& logger) {
  std::function<asio::awaitable<std::shared_ptr<BuildClient>>()> attempt =
      [this, &logger]() -> asio::awaitable<std::shared_ptr<BuildClient>> {
    co_await runningBuilderContainer(nullptr);
    auto connection = co_await dialBuilderSocket();
    if (!hooks_.makeBuildClient) throw HostError(ErrorCode::unsupported, "no build client is available on this host");
    // The client owns its connection and event loops; dropping it after a failed attempt
    // shuts them down.
    auto client = hooks_.makeBuildClient(std::move(connection), logger);
    // An open connection does not yet prove that the builder answers. If info fails, the attempt
    // counts as failed and the next one dials again.
    co_await client->info();
    co_return client;
  };
  co_return co_await retryUntil(timeout, retryInterval, logger, "Timeout waiting for connection to builder",
                                "Builder connection attempt failed: ", attempt);
}

}  // namespace keelbridge
