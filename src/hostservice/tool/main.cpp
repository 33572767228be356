// The `container` tool: version, system start/stop/status, image load, registry login.

#include <ImageOps.hpp>
#include <NetworkStore.hpp>

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/UniqueFd.hpp>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace hostservice;

namespace {

std::string serviceVersion() {
  const char* v = std::getenv("HOSTSERVICE_VERSION");
  return v && *v ? v : "1.6.1";
}

bool pingAnswers(std::chrono::milliseconds timeout) {
  try {
    auto health = connect()->health();
    runBlocking<HealthStatus>([&] { return health->ping(timeout); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path daemonProgram() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "hostd";
    if (fs::exists(beside)) return beside;
  }
  return "hostd";
}

// Starts the daemon detached from this process (own session, no inherited stdio).
bool spawnDaemon(const fs::path& dataDir) {
  auto program = daemonProgram();
  auto logPath = dataDir / "hostd.log";
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(devnull, 0);
    ::dup2(log >= 0 ? log : devnull, 1);
    ::dup2(log >= 0 ? log : devnull, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    std::string dir = dataDir.string();
    ::execlp(program.c_str(), program.c_str(), "--data-dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

void installKernel(const fs::path& dataDir) {
  auto kernel = dataDir / "kernels" / "default.kernel";
  if (fs::exists(kernel)) return;
  fs::create_directories(kernel.parent_path());
  std::ofstream(kernel) << "placeholder kernel: containers run on the host's kernel\n";
}

int systemStart(bool enableKernelInstall) {
  auto dataDir = defaultDataDirectory();
  preparePrivateDataDirectory(dataDir);
  if (enableKernelInstall) installKernel(dataDir);
  if (pingAnswers(std::chrono::milliseconds(2000))) return 0;
  std::cout << "Launching the container service..." << std::endl;
  if (!spawnDaemon(dataDir)) {
    std::cerr << "Error: cannot start the container service" << std::endl;
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pingAnswers(std::chrono::milliseconds(1000))) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "Error: the container service did not answer; see " << (dataDir / "hostd.log").string() << std::endl;
  return 1;
}

// True once nothing holds the daemon's lock of `dataDir` (no daemon serves it); the lock stays
// with `held` then.
bool daemonGone(const fs::path& dataDir, UniqueFd& held) {
  int fd = ::open((dataDir / "hostd.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  const bool missing = fd < 0 && errno == ENOENT;
  held.reset(fd);
  if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return true;
  held.reset();
  return missing;
}

// Stops the daemon of the data directory, then takes down what it left on the host (bridges,
// veths, namespaces), also when it had to be killed or died before.
int systemStop() {
  auto dataDir = defaultDataDirectory();
  UniqueFd lock;
  if (!daemonGone(dataDir, lock)) {
    // The daemon holds its lock for as long as it runs, so the pid it wrote is its own.
    std::ifstream pidFile(dataDir / "hostd.pid");
    pid_t pid = 0;
    if ((pidFile >> pid) && pid > 0 && ::kill(pid, SIGTERM) == 0) {
      auto waitGone = [&](std::chrono::seconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
          if (daemonGone(dataDir, lock)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
      };
      if (!waitGone(std::chrono::seconds(20))) {
        ::kill(pid, SIGKILL);
        waitGone(std::chrono::seconds(5));
      }
    }
  }
  if (lock) network::removeLeftovers(dataDir);
  return 0;
}

int systemStatus() {
  try {
    auto health = connect()->health();
    auto status = runBlocking<HealthStatus>([&] { return health->ping(std::chrono::milliseconds(5000)); });
    std::cout << "apiserver is running\n"
              << "version: " << status.version << "\n"
              << "application data root: " << status.appRoot.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << "apiserver is not running" << std::endl;
    return 1;
  }
}

int imageLoad(const std::string& input) {
  try {
    auto images = connect()->images();
    auto loaded = runBlocking<std::vector<ImageRecord>>([&] { return images->load(input); });
    for (const auto& image : loaded) std::cout << "Loaded image: " << image.reference << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}

// True for a dotted IPv4 address in 10/8, 127/8, 172.16/12 or 192.168/16.
bool isPrivateIPv4(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  auto a = ntohl(address.s_addr);
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// The scheme a server text names; without one, the scheme the server's pulls and pushes use:
// plain http for localhost, names under the internal DNS domain and private IPv4 addresses.
RegistrySchemeKind loginScheme(const std::string& server) {
  if (server.rfind("http://", 0) == 0) return RegistrySchemeKind::http;
  if (server.rfind("https://", 0) == 0) return RegistrySchemeKind::https;
  auto host = imageops::registryKey(server);
  if (host.rfind('[', 0) == 0) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos &&
             host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    host.erase(colon);
  }
  if (host == "localhost" || isPrivateIPv4(host)) return RegistrySchemeKind::http;
  std::optional<std::string> domain;
  try {
    domain = loadSystemConfiguration(defaultDataDirectory()).dns.domain;
  } catch (const std::exception&) {
    domain.reset();
  }
  if (domain && host.size() > domain->size() + 1 && host.ends_with("." + *domain)) return RegistrySchemeKind::http;
  return RegistrySchemeKind::https;
}

int registryLogin(const std::string& server, const std::string& username) {
  if (server.empty() || server.front() == '-') {
    std::cerr << "Error: invalid registry server" << std::endl;
    return 1;
  }
  if (username.empty()) {
    std::cerr << "Error: a username is required" << std::endl;
    return 1;
  }
  std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.empty()) {
    std::cerr << "Error: no password on standard input" << std::endl;
    return 1;
  }
  try {
    imageops::login(server, username, password, loginScheme(server), defaultDataDirectory());
    std::cout << "Login succeeded" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"container: manage the host container service"};
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("--version", version, "print the version");

  auto* system = app.add_subcommand("system", "manage the container service");
  system->require_subcommand(1);
  bool kernelInstall = false;
  auto* start = system->add_subcommand("start", "start the container service");
  start->add_flag("--enable-kernel-install", kernelInstall, "install the default kernel");
  auto* stop = system->add_subcommand("stop", "stop the container service");
  auto* status = system->add_subcommand("status", "show the container service's status");

  auto* image = app.add_subcommand("image", "manage images");
  image->require_subcommand(1);
  std::string input;
  auto* load = image->add_subcommand("load", "load images from an OCI image layout or archive");
  load->add_option("-i,--input", input, "path of the layout or archive")->required();

  auto* registry = app.add_subcommand("registry", "manage registry credentials");
  registry->require_subcommand(1);
  std::string username, server;
  bool passwordStdin = false;
  auto* login = registry->add_subcommand("login", "check and store credentials of a registry");
  login->add_option("-u,--username", username, "user name")->required()->allow_extra_args(false);
  login->add_flag("--password-stdin", passwordStdin, "read the password from standard input")->required();
  login->add_option("server", server, "registry server")->required();

  CLI11_PARSE(app, argc, argv);
  if (version) {
    std::cout << "container CLI version " << serviceVersion() << " (build: release)" << std::endl;
    return 0;
  }
  if (start->parsed()) return systemStart(kernelInstall);
  if (stop->parsed()) return systemStop();
  if (status->parsed()) return systemStatus();
  if (load->parsed()) return imageLoad(input);
  if (login->parsed()) return registryLogin(server, username);
  std::cout << app.help() << std::endl;
  return 1;
}
