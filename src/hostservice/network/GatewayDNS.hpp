#pragma once
// DNS at the gateways: each network's gateway address answers UDP queries on port 53 by
// relaying them to the host's resolvers (the "nameserver" lines of a resolv.conf file, read
// again whenever the file changes). Only senders inside the served networks' subnets get an
// answer. Each query tries the resolvers in order, at most `upstreamTimeout` each; a SERVFAIL
// or REFUSED moves on to the next, and the first of those is relayed when nothing better
// came. At most `maxPending` queries are relayed at once; further ones are dropped.
// Thread-safe: the relay runs on a thread of its own; serve() may be called from any other.

#include <hostservice/Network.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace hostservice::network {

struct DNSResolverAddress {
  std::uint32_t address = 0;
  std::uint16_t port = 53;
  bool operator==(const DNSResolverAddress&) const = default;
};

// The usable resolvers of a resolv.conf text: the second field of each line whose first field
// is "nameserver", a dotted IPv4 address with an optional ":port" (not 0.0.0.0 or
// 255.255.255.255), first occurrence of each, in file order. Anything else is skipped.
std::vector<DNSResolverAddress> resolvConfResolvers(std::string_view text);

struct GatewayDNSOptions {
  std::filesystem::path resolvConf{"/etc/resolv.conf"};
  std::uint16_t port = 53;
  std::chrono::milliseconds upstreamTimeout{2000};
  std::chrono::milliseconds recheckInterval{1000};  // how often the file is looked at
  std::size_t maxPending = 1024;
};

// The queries a process whose open-file limit is `openFileLimit` can keep in flight: each holds
// a socket, and the rest of the process needs its descriptors too. A quarter of the limit, at
// most 1024.
std::size_t maxPendingFor(std::uint64_t openFileLimit);

struct GatewayDNSNetwork {
  std::uint32_t gateway = 0;
  Ipv4Subnet subnet;
};

// The gateways and subnets of those of `networks` that reach beyond the host (not host-only).
std::vector<GatewayDNSNetwork> gatewayDNSNetworks(const std::vector<NetworkState>& networks);

class GatewayDNS {
 public:
  explicit GatewayDNS(GatewayDNSOptions options);
  ~GatewayDNS();
  GatewayDNS(const GatewayDNS&) = delete;
  GatewayDNS& operator=(const GatewayDNS&) = delete;

  // Answers at exactly these networks' gateways from now on (a gateway that could not be
  // bound is tried again on the next call) and only to senders inside their subnets.
  void serve(std::vector<GatewayDNSNetwork> networks);
  // The resolvers queries go to now.
  std::vector<DNSResolverAddress> resolvers() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hostservice::network
