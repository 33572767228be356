// keelbridge: the Docker Engine API on a Unix socket, carried out on the host container service.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "BuildInfo/BuildInfo.hpp"
#include "Http/Application.hpp"
#include "Utilities/Server/AppleContainerBootstrap.hpp"
#include "Utilities/Server/AppleContainerVersionCheck.hpp"
#include "Utilities/Server/CLIOptions.hpp"
#include "Utilities/Server/HostServiceAccess.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Server/ProcessLimits.hpp"
#include "Utilities/Server/UnixSocket.hpp"
#include "Utilities/Volumes/VolumeSyncMode.hpp"
#include "Utilities/Server/WorkFiles.hpp"
#include "configure.hpp"

namespace asio = boost::asio;
using namespace keelbridge;

namespace {

// Status of a start-up failure (the fixed statuses are 0, 1 and 64).
constexpr int exitStartupFailure = 70;

// Ends the process at once: no shut-down hooks, background work ends with it.
[[noreturn]] void endProcess(int status) {
  flushLogs();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// Runs a start-up step on a private event loop before the application exists.
template <class T>
T runStartupStep(asio::awaitable<T> step) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(step), asio::use_future);
  io.run();
  return future.get();
}

int serve(const CLIOptions& options) {
  // Many idle clients must not run the server out of descriptors below the hard limit.
  raiseOpenFileLimit();

  std::optional<std::string> homeDirectory;
  if (const char* home = std::getenv("HOME")) homeDirectory = home;
  // A path that cannot be bound ends start-up before anything waits on the host service.
  if (homeDirectory) checkSocketPathLength(socketPath(*homeDirectory));

  if (options.autoStart)
    runStartupStep(AppleContainerBootstrap::ensureRunning(AppleContainerBootstrap::defaultEnvironment(hostServicePing())));
  if (options.checkCompatibility) {
    if (auto status = runStartupStep(AppleContainerVersionCheck::performCompatibilityCheck(hostServiceVersion(), std::cout)))
      endProcess(*status);
  }

  setupLoggingFromEnvironment();
  flushLogsOnFatalSignals();
  Http::Application app(namedLogger("keelbridge"));
  app.setConnectionLimits(connectionLimitsFromEnvironment(&std::getenv));
  app.startThreads();

  const std::string path = prepareUnixSocketPath(homeDirectory);
  // No other server runs on this HOME now: what the work directory holds is left over.
  WorkFiles::prepare(*homeDirectory);

  if (options.dockerContext && homeDirectory) {
    std::string trimmed = *homeDirectory;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    if (!trimmed.empty()) DockerContextSetup::install(*homeDirectory);
  }

  auto syncMode = volumeSyncModeFromString(options.volumeSync);
  if (!syncMode) {
    std::cout << "warning: unknown --volume-sync value '" << options.volumeSync << "', falling back to nosync"
              << std::endl;
    syncMode = VolumeSyncMode::nosync;
  }
  app.storage().set<VolumeSyncModeKey>(*syncMode);

  app.runSync([&]() -> asio::awaitable<void> { co_await configure(app, options.dnsUpstream); });

  try {
    app.listen(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot listen on " + path + ": " + e.what());
  }
  const auto bound = socketFileIdentity(path);
  app.stopOnSignals();
  try {
    openSocketToAllUsers(path);
  } catch (...) {
    app.stop();
    throw;
  }
  app.wait();
  // A socket file left behind would tell clients that a server listens here.
  removeOwnSocketFile(path, bound);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseCommandLine(argc, argv, std::cout, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<CLIOptions>(parsed);

  if (options.version) {
    std::cout << "keelbridge: " << getBuildVersion() << " (git commit: " << getBuildGitCommit() << ")" << std::endl;
    return 0;
  }
  try {
    endProcess(serve(options));
  } catch (const std::exception& e) {
    std::cerr << "keelbridge: " << e.what() << std::endl;
    endProcess(exitStartupFailure);
  }
}
