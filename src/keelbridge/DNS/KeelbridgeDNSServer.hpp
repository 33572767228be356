#pragma once
// The built-in DNS server: its upstream state under one lock and the UDP port it is bound to.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DNS/DNSUpstream.hpp"

namespace keelbridge {

class KeelbridgeDNSServer {
 public:
  KeelbridgeDNSServer();
  ~KeelbridgeDNSServer();
  KeelbridgeDNSServer(const KeelbridgeDNSServer&) = delete;
  KeelbridgeDNSServer& operator=(const KeelbridgeDNSServer&) = delete;

  // Tries preferredPort .. preferredPort + maxAttempts - 1 (on loopback) and keeps the first
  // that binds; nullopt when none does.
  std::optional<int> start(int preferredPort, int maxAttempts);
  std::optional<int> boundPort() const;

  struct Upstream {
    std::string host;
    int port;
    bool hasConfiguredUpstream;
  };
  Upstream upstream() const;
  void setUpstream(std::string host, int port);
  void setHasConfiguredUpstream(bool value);

  // The host's own resolvers, followed in the automatic upstream mode.
  void setSystemResolvers(std::vector<DNSUpstream> resolvers);
  std::vector<DNSUpstream> systemResolvers() const;

  // Container names. Names compare without regard to case and without trailing dots; one name
  // may be registered by several addresses.
  void registerName(const std::string& hostname, const std::string& ip);
  // Removes the entries of `hostname` registered by `expectedIP`; the name goes with its last entry.
  void unregisterIfOwned(const std::string& hostname, const std::string& expectedIP);
  std::vector<std::string> addresses(const std::string& hostname) const;
  // Every registered name with its first address.
  std::map<std::string, std::string> listEntries() const;

 private:
  mutable std::mutex lock_;
  std::string upstreamHost_ = fallbackUpstreamHost;
  int upstreamPort_ = 53;
  bool hasConfiguredUpstream_ = false;
  int fd_ = -1;
  std::optional<int> port_;
  std::vector<DNSUpstream> systemResolvers_;
  std::map<std::string, std::vector<std::string>> names_;
};

struct KeelbridgeDNSServerKey {
  using Value = std::shared_ptr<KeelbridgeDNSServer>;
};

// The DNS port: KEELBRIDGE_DNS_PORT as a decimal number from 1 to 65535, else 2054.
int dnsPortFromEnvironment(const char* value);
inline constexpr int defaultDNSPort = 2054;

}  // namespace keelbridge
