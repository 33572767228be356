// The Linux side of networks through iproute2's `ip`, run without a shell.

#include "NetworkStore.hpp"

#include <hostservice/Error.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace hostservice::network {
namespace {

struct Result {
  int status = -1;
  std::string output;
};

std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

Result run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw HostError(ErrorCode::internalError, "cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  Result result;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n > 0) {
      if (result.output.size() < 64 * 1024) result.output.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

void ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool());
  auto r = run(args);
  if (r.status != 0)
    throw HostError(ErrorCode::internalError, describe(args) + " failed: " + r.output);
}

bool ipSucceeds(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool());
  return run(args).status == 0;
}

class LinuxDatapath final : public Datapath {
 public:
  void ensureBridge(const std::string& bridge, const std::string& gatewayCidr) override {
    if (!ipSucceeds({"link", "show", "dev", bridge})) ip({"link", "add", "name", bridge, "type", "bridge"});
    ip({"addr", "replace", gatewayCidr, "dev", bridge});
    ip({"link", "set", "dev", bridge, "up"});
  }

  void removeBridge(const std::string& bridge) override {
    if (ipSucceeds({"link", "show", "dev", bridge})) ip({"link", "del", "dev", bridge});
  }

  void createNamespace(const std::string& name) override {
    removeNamespace(name);  // a leftover of an earlier run
    ip({"netns", "add", name});
    ip({"-n", name, "link", "set", "dev", "lo", "up"});
  }

  void removeNamespace(const std::string& name) override {
    std::error_code ec;
    if (std::filesystem::exists(namespacePath(name), ec)) ip({"netns", "del", name});
  }

  void addInterface(const std::string& ns, const InterfaceSpec& s) override {
    if (ipSucceeds({"link", "show", "dev", s.hostName})) ip({"link", "del", "dev", s.hostName});
    ip({"link", "add", "name", s.hostName, "type", "veth", "peer", "name", s.peerName});
    try {
      if (s.mtu) ip({"link", "set", "dev", s.hostName, "mtu", std::to_string(*s.mtu)});
      ip({"link", "set", "dev", s.hostName, "master", s.bridge});
      ip({"link", "set", "dev", s.hostName, "up"});
      ip({"link", "set", "dev", s.peerName, "netns", ns});
      std::vector<std::string> set{"-n", ns, "link", "set", "dev", s.peerName, "name", s.name};
      if (s.macAddress) set.insert(set.end(), {"address", *s.macAddress});
      if (s.mtu) set.insert(set.end(), {"mtu", std::to_string(*s.mtu)});
      ip(set);
      ip({"-n", ns, "addr", "add", s.addressCidr, "dev", s.name});
      ip({"-n", ns, "link", "set", "dev", s.name, "up"});
    } catch (...) {
      if (ipSucceeds({"link", "show", "dev", s.hostName})) ipSucceeds({"link", "del", "dev", s.hostName});
      throw;
    }
  }

  std::filesystem::path namespacePath(const std::string& name) const override { return "/run/netns/" + name; }
};

}  // namespace

std::shared_ptr<Datapath> linuxDatapath() { return std::make_shared<LinuxDatapath>(); }

}  // namespace hostservice::network
