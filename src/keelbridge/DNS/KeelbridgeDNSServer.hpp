#pragma once
// The built-in DNS server: its upstream state under one lock and the UDP port it is bound to.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

 private:
  mutable std::mutex lock_;
  std::string upstreamHost_ = fallbackUpstreamHost;
  int upstreamPort_ = 53;
  bool hasConfiguredUpstream_ = false;
  int fd_ = -1;
  std::optional<int> port_;
};

struct KeelbridgeDNSServerKey {
  using Value = std::shared_ptr<KeelbridgeDNSServer>;
};

// Network DNS manager and health-check manager as configuration stores them.
struct NetworkDNSManager {
  std::string appSupportPath;
  int dnsPort = 0;
};
struct NetworkDNSManagerKey {
  using Value = std::shared_ptr<NetworkDNSManager>;
};

// The DNS port: KEELBRIDGE_DNS_PORT as a decimal number from 1 to 65535, else 2054.
int dnsPortFromEnvironment(const char* value);
inline constexpr int defaultDNSPort = 2054;

}  // namespace keelbridge
