// hostd: the host-service daemon. One per data directory; serves its Unix socket until
// SIGTERM or SIGINT.

#include "Daemon.hpp"
#include "ImageStore.hpp"

#include <hostservice/Platform.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/signal_set.hpp>
#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace {

// Raises the soft open-file limit to the hard one (every container's stdio relay, log, pty,
// namespace and DNS socket is a descriptor); gives the soft limit in force.
std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    else spdlog::warn("cannot raise the open-file limit to {}", limit.rlim_max);
  }
  return limit.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostservice;
  CLI::App app{"host-service daemon"};
  std::string dataDir;
  app.add_option("--data-dir", dataDir, "data directory");
  int readyFd = -1;
  app.add_option("--ready-fd", readyFd, "descriptor to write a byte to once serving (then closed)");
  CLI11_PARSE(app, argc, argv);

  if (auto missing = runtime::missingKernelSupport()) {
    spdlog::error("hostd: {}", *missing);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Neither containers nor other children hold it: its end of file tells the starter this ended.
  UniqueFd ready(readyFd >= 0 && ::fcntl(readyFd, F_SETFD, FD_CLOEXEC) == 0 ? readyFd : -1);
  daemon::Options options;
  options.dataDirectory = dataDir.empty() ? defaultDataDirectory() : std::filesystem::path(dataDir);
  if (const char* v = std::getenv("HOSTSERVICE_VERSION"); v && *v) options.version = v;
  // Where the gateways' DNS finds the host's resolvers (tests name a file of their own).
  if (const char* v = std::getenv("HOSTSERVICE_RESOLV_CONF"); v && *v) options.resolvConf = v;
  if (const char* level = std::getenv("LOG_LEVEL")) spdlog::set_level(spdlog::level::from_str(level));
  options.openFileLimit = raiseOpenFileLimit();

  preparePrivateDataDirectory(options.dataDirectory);
  auto lockPath = options.dataDirectory / "hostd.lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    spdlog::info("another daemon serves {}", options.dataDirectory.string());
    return 0;
  }
  {
    UniqueFd pidFile(::open((options.dataDirectory / "hostd.pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto text = std::to_string(::getpid()) + "\n";
    if (pidFile && ::write(pidFile.get(), text.data(), text.size()) < 0) spdlog::warn("cannot write hostd.pid");
  }

  try {
    boost::asio::io_context io{1};  // run by this thread alone: its own posts skip the wake-up of the loop
    daemon::Daemon d(io, options);
    try {
      auto config = loadSystemConfiguration(options.dataDirectory);
      d.images().ensureEmptyImage(config.init.image, Platform::current());
    } catch (const std::exception& e) {
      spdlog::warn("init image not prepared: {}", e.what());
    }
    // Before the first container is made: whether its root can be an overlay here.
    runtime::rootOverlaySupported(options.dataDirectory / "containers");
    d.listen(serviceSocketPath(options.dataDirectory));
    if (ready) {
      const char byte = 1;
      if (::write(ready.get(), &byte, 1) != 1) spdlog::debug("nobody waits for hostd to serve");
      ready.reset();
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    spdlog::info("hostd {} serving {}", options.version, options.dataDirectory.string());
    io.run();
  } catch (const std::exception& e) {
    spdlog::error("hostd: {}", e.what());
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove(serviceSocketPath(options.dataDirectory), ec);
  std::filesystem::remove(options.dataDirectory / "hostd.pid", ec);
  return 0;
}
