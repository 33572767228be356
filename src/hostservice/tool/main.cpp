// The `container` tool: version, system start/stop/status, image load, registry login.

#include <ImageOps.hpp>
#include <NetworkStore.hpp>

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/UniqueFd.hpp>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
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

// Starts the daemon detached from this process (own session, no inherited stdio). The daemon
// writes a byte to the descriptor returned once it serves; an end of file without it means the
// daemon ended first.
UniqueFd spawnDaemon(const fs::path& dataDir) {
  auto program = daemonProgram();
  auto logPath = dataDir / "hostd.log";
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return {};
  }
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(devnull, 0);
    ::dup2(log >= 0 ? log : devnull, 1);
    ::dup2(log >= 0 ? log : devnull, 2);
    constexpr int kReadyFd = 3;
    if (ready[1] == kReadyFd) ::fcntl(kReadyFd, F_SETFD, 0);
    else ::dup2(ready[1], kReadyFd);
    for (int fd = kReadyFd + 1; fd < 1024; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    std::string dir = dataDir.string();
    auto readyFd = std::to_string(kReadyFd);
    ::execlp(program.c_str(), program.c_str(), "--data-dir", dir.c_str(), "--ready-fd", readyFd.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  UniqueFd readEnd(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return readEnd;
}

// The last line of the daemon's log that says why it ended.
std::string lastLogLine(const fs::path& logPath) {
  std::ifstream in(logPath);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// Waits up to `timeout` for the daemon's ready byte: true once it came, false at an end of file
// (the daemon ended) or after the timeout.
bool awaitReady(int fd, std::chrono::milliseconds timeout, bool& ended) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return false;
  char byte = 0;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  ended = n == 0;
  return n == 1;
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
  auto ready = spawnDaemon(dataDir);
  if (!ready) {
    std::cerr << "Error: cannot start the container service" << std::endl;
    return 1;
  }
  const auto logPath = dataDir / "hostd.log";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready && awaitReady(ready.get(), std::chrono::milliseconds(50), ended)) ready.reset();
    // A daemon that ended at once may have found another one serving the directory.
    if (pingAnswers(std::chrono::milliseconds(1000))) return 0;
    if (ended) {
      std::cerr << "Error: the container service ended while starting: " << lastLogLine(logPath) << " (see "
                << logPath.string() << ")" << std::endl;
      return 1;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "Error: the container service did not answer; see " << logPath.string() << std::endl;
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

// Whether process `pid` has the file `lock` open.
bool holdsOpen(pid_t pid, const struct stat& lock) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) return true;
  }
  return false;
}

// The process that holds the flock of `lock`, as /proc/locks names it ("1: FLOCK ADVISORY WRITE
// <pid> <major>:<minor>:<inode> 0 EOF", the device numbers in hex).
std::optional<pid_t> lockHolder(const struct stat& lock) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(words >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 && inode == lock.st_ino &&
        makedev(major, minor) == lock.st_dev)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// The process listening on the daemon's socket.
std::optional<pid_t> socketServer(const fs::path& socketPath) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || socketPath.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
    return std::nullopt;
  return peer.pid;
}

// The daemon that serves `dataDir`, found by the lock it holds for as long as it runs: the lock's
// holder, else the process on its socket or the one its pid file names (which a full host may
// have left empty or stale), when that process has the lock file open.
std::optional<pid_t> daemonPid(const fs::path& dataDir) {
  struct stat lock {};
  if (::stat((dataDir / "hostd.lock").c_str(), &lock) != 0) return std::nullopt;
  if (auto holder = lockHolder(lock)) return holder;
  std::optional<pid_t> candidates[2] = {socketServer(serviceSocketPath(dataDir))};
  std::ifstream pidFile(dataDir / "hostd.pid");
  if (pid_t pid = 0; (pidFile >> pid) && pid > 0) candidates[1] = pid;
  for (const auto& pid : candidates)
    if (pid && holdsOpen(*pid, lock)) return pid;
  return std::nullopt;
}

// Stops the daemon of the data directory, then takes down what it left on the host (bridges,
// veths, namespaces), also when it had to be killed or died before. Fails when a daemon still
// holds the directory.
int systemStop() {
  auto dataDir = defaultDataDirectory();
  UniqueFd lock;
  if (daemonGone(dataDir, lock)) {
    if (lock) network::removeLeftovers(dataDir);
    return 0;
  }
  auto waitGone = [&](std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (daemonGone(dataDir, lock)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto pid = daemonPid(dataDir);
  if (!pid) {
    // A daemon that was killed holds its lock until its exit is through, after its descriptors
    // are gone from /proc.
    if (waitGone(std::chrono::seconds(10))) {
      if (lock) network::removeLeftovers(dataDir);
      return 0;
    }
    std::cerr << "Error: the container service of " << dataDir.string() << " runs, but its process cannot be found"
              << std::endl;
    return 1;
  }
  if (::kill(*pid, SIGTERM) == 0 && !waitGone(std::chrono::seconds(20))) {
    ::kill(*pid, SIGKILL);
    waitGone(std::chrono::seconds(5));
  }
  if (!daemonGone(dataDir, lock)) {
    std::cerr << "Error: the container service (pid " << *pid << ") did not stop" << std::endl;
    return 1;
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
