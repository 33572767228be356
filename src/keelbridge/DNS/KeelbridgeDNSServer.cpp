#include "DNS/KeelbridgeDNSServer.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace keelbridge {

KeelbridgeDNSServer::KeelbridgeDNSServer() = default;

KeelbridgeDNSServer::~KeelbridgeDNSServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> KeelbridgeDNSServer::start(int preferredPort, int maxAttempts) {
  std::lock_guard guard(lock_);
  if (port_) return port_;
  for (int i = 0; i < maxAttempts; ++i) {
    const int port = preferredPort + i;
    if (port < 1 || port > 65535) continue;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      port_ = port;
      return port_;
    }
    ::close(fd);
  }
  return std::nullopt;
}

std::optional<int> KeelbridgeDNSServer::boundPort() const {
  std::lock_guard guard(lock_);
  return port_;
}

KeelbridgeDNSServer::Upstream KeelbridgeDNSServer::upstream() const {
  std::lock_guard guard(lock_);
  return {upstreamHost_, upstreamPort_, hasConfiguredUpstream_};
}

void KeelbridgeDNSServer::setUpstream(std::string host, int port) {
  std::lock_guard guard(lock_);
  upstreamHost_ = std::move(host);
  upstreamPort_ = port;
}

void KeelbridgeDNSServer::setHasConfiguredUpstream(bool value) {
  std::lock_guard guard(lock_);
  hasConfiguredUpstream_ = value;
}

int dnsPortFromEnvironment(const char* value) {
  if (!value) return defaultDNSPort;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Anything that is not a whole number within 1-65535 counts as unset; never wraps.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port < 1 || port > 65535)
    return defaultDNSPort;
  return static_cast<int>(port);
}


namespace {

std::string canonicalName(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

void KeelbridgeDNSServer::setSystemResolvers(std::vector<DNSUpstream> resolvers) {
  std::lock_guard guard(lock_);
  systemResolvers_ = std::move(resolvers);
}

std::vector<DNSUpstream> KeelbridgeDNSServer::systemResolvers() const {
  std::lock_guard guard(lock_);
  return systemResolvers_;
}

void KeelbridgeDNSServer::registerName(const std::string& hostname, const std::string& ip) {
  auto name = canonicalName(hostname);
  if (name.empty() || ip.empty()) return;
  std::lock_guard guard(lock_);
  auto& entries = names_[name];
  if (std::find(entries.begin(), entries.end(), ip) == entries.end()) entries.push_back(ip);
}

void KeelbridgeDNSServer::unregisterIfOwned(const std::string& hostname, const std::string& expectedIP) {
  auto name = canonicalName(hostname);
  std::lock_guard guard(lock_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  std::erase(it->second, expectedIP);
  if (it->second.empty()) names_.erase(it);
}

std::vector<std::string> KeelbridgeDNSServer::addresses(const std::string& hostname) const {
  std::lock_guard guard(lock_);
  auto it = names_.find(canonicalName(hostname));
  return it == names_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::string> KeelbridgeDNSServer::listEntries() const {
  std::lock_guard guard(lock_);
  std::map<std::string, std::string> entries;
  for (const auto& [name, list] : names_)
    if (!list.empty()) entries.emplace(name, list.front());
  return entries;
}

}  // namespace keelbridge
