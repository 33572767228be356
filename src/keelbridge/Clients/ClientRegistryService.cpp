#include "Clients/ClientRegistryService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Bridge/RegistryScheme.hpp"

#include <hostservice/oci/Reference.hpp>
#include <hostservice/registry/RegistryClient.hpp>

#include <boost/url/parse.hpp>
#include <spdlog/logger.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace keelbridge {

namespace {

// Stands in a storageError built from one of the service's own errors.
constexpr const char* kGenericErrorText = "The operation could not be completed.";

const char* kindName(ClientRegistryError::Kind kind) {
  switch (kind) {
    case ClientRegistryError::Kind::storageError: return "storageError";
    case ClientRegistryError::Kind::invalidServerAddress: return "invalidServerAddress";
    case ClientRegistryError::Kind::invalidCredentials: return "invalidCredentials";
  }
  return "unknown";
}

std::system_error systemError(const char* what) { return {errno, std::generic_category(), what}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Reads both descriptors to their ends.
std::pair<std::string, std::string> readBoth(int out, int err) {
  std::string texts[2];
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw systemError("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return {texts[0], texts[1]};
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientRegistryError& e) {
    return std::string(kindName(e.kind())) + "(\"" + e.message() + "\")";
  } catch (...) {
    return exceptionText(std::current_exception());
  }
}

std::string localizedDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientRegistryError&) {
    return kGenericErrorText;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kGenericErrorText;
  }
}

}  // namespace

ClientRegistryError::ClientRegistryError(Kind kind, std::string message)
    : std::runtime_error(std::string(kindName(kind)) + (message.empty() ? "" : ": " + message)),
      kind_(kind),
      message_(std::move(message)) {}

ClientRegistryService::CheckTarget ClientRegistryService::checkTarget(
    const std::string& serverAddress, const std::optional<std::string>& internalDnsDomain) {
  std::string hostWithPort = serverAddress;
  if (serverAddress.starts_with("http://") || serverAddress.starts_with("https://")) {
    auto url = boost::urls::parse_uri(serverAddress);
    if (!url) throw ClientRegistryError(ClientRegistryError::Kind::invalidServerAddress);
    if (url->has_authority() && !url->encoded_host().empty()) {
      hostWithPort = std::string(url->encoded_host());
      if (url->has_port()) hostWithPort += ":" + std::string(url->port());
    }
  }
  CheckTarget target;
  target.host = RegistryScheme::stripPort(hostWithPort);
  target.port = RegistryScheme::port(hostWithPort);
  target.plainHttp = RegistryScheme::scheme(hostWithPort, internalDnsDomain) == hostservice::RegistrySchemeKind::http;
  return target;
}

std::vector<std::string> ClientRegistryService::loginArguments(const std::string& serverAddress,
                                                               const std::string& username) {
  // The user name is glued to its option and the address follows "--": neither can start an
  // option of its own.
  return {"registry", "login", "--username=" + username, "--password-stdin", "--", serverAddress};
}

std::string ClientRegistryService::mappedServerAddress(const std::string& serverAddress) {
  if (serverAddress == hostservice::oci::kLegacyRegistryIndex) {
    return std::string(hostservice::oci::kDefaultRegistryHost);
  }
  return serverAddress;
}

void ClientRegistryService::runContainerRegistryLogin(const std::string& tool, const std::string& serverAddress,
                                                      const std::string& username, const std::string& password) {
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

  std::vector<std::string> arguments = loginArguments(serverAddress, username);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    throw systemError("posix_spawn");
  }
  inRead.close();
  outWrite.close();
  errWrite.close();

  auto reap = [pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  // A tool that exits without reading gives EPIPE here, not a signal.
  sigset_t pipeSignal, previousMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  std::string input = password + "\n";
  std::size_t written = 0;
  int writeError = 0;
  while (written < input.size()) {
    auto n = ::write(inWrite.get(), input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeError = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (writeError == EPIPE) {
    timespec noWait{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  std::fill(input.begin(), input.end(), '\0');
  if (writeError != 0) {
    {
      errno = writeError;
      auto error = systemError("write");
      inWrite.close();
      readBoth(outRead.get(), errRead.get());
      reap();
      throw error;
    }
  }
  if (inWrite.close() != 0) {
    auto error = systemError("close");
    readBoth(outRead.get(), errRead.get());
    reap();
    throw error;
  }
  auto [out, err] = readBoth(outRead.get(), errRead.get());
  int status = reap();
  int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (exitCode != 0) {
    throw ClientRegistryError(ClientRegistryError::Kind::storageError,
                              "container registry login failed with exit code " + std::to_string(exitCode) +
                                  ". stdout: " + image_service::trimmed(out) + ". stderr: " + image_service::trimmed(err));
  }
}

boost::asio::awaitable<void> ClientRegistryService::testRegistry(std::string serverAddress, std::string username,
                                                                 std::string password) const {
  auto target = checkTarget(serverAddress, internalDnsDomain);
  auto ping = [target, username = std::move(username), password = std::move(password)]() {
    hostservice::registry::ClientOptions options;
    options.host = target.host;
    options.port = target.port;
    options.scheme = target.plainHttp ? hostservice::registry::Scheme::http : hostservice::registry::Scheme::https;
    options.authentication = hostservice::registry::BasicAuthentication{username, password};
    options.bufferSize = 4 * 1024 * 1024;
    hostservice::registry::RegistryClient client(options);
    client.ping();
    return 0;
  };
  co_await image_service::offload(std::move(ping));
}

boost::asio::awaitable<std::string> ClientRegistryService::login(std::string serverAddress, std::string username,
                                                                 std::string password, spdlog::logger& logger) {
  bool accepted = true;
  try {
    co_await testRegistry(serverAddress, username, password);
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted) {
    logger.error("Login failed: Invalid credentials for {}", serverAddress);
    throw ClientRegistryError(ClientRegistryError::Kind::invalidCredentials);
  }
  co_await storeCredentials(serverAddress, username, password, logger);
  logger.info("Successfully logged in to registry: {}", serverAddress);
  co_return std::string();
}

boost::asio::awaitable<void> ClientRegistryService::storeCredentials(std::string serverAddress, std::string username,
                                                                     std::string password,
                                                                     spdlog::logger& logger) const {
  auto mapped = mappedServerAddress(serverAddress);
  std::exception_ptr failure;
  try {
    auto tool = containerToolPath ? containerToolPath : discoverContainerCLIPath();
    if (!tool) {
      throw ClientRegistryError(ClientRegistryError::Kind::storageError,
                                "Unable to find `container` executable in PATH");
    }
    auto run = [tool = *tool, mapped, username = std::move(username), password = std::move(password)]() {
      runContainerRegistryLogin(tool, mapped, username, password);
      return 0;
    };
    co_await image_service::offload(std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger.error("Failed to store credentials using container registry login: {}", describe(failure));
    throw ClientRegistryError(ClientRegistryError::Kind::storageError,
                              "Failed to store credentials: " + localizedDescription(failure));
  }
  logger.info("Credentials stored successfully using container registry login for {}", mapped);
}

}  // namespace keelbridge
