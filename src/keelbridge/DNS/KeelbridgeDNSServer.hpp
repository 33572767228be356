#pragma once
// The built-in DNS server: the name table (container names and aliases per network subnet), the
// upstream state, and the UDP service that answers container names and forwards the rest.
//
// Concurrency: one non-recursive lock guards the table and the upstream state; it is held only
// for single reads and writes, never across network I/O. The service runs on its own
// io_context (readiness I/O) with `serviceThreads` threads: receive loops answer local names
// inline, forwards run as coroutines on the same loops, at most `maxInFlightForwards` at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <spdlog/logger.h>

#include "DNS/DNSUpstream.hpp"

namespace keelbridge {

class KeelbridgeDNSServer {
 public:
  using IPv4 = std::array<std::uint8_t, 4>;
  using Bytes = std::vector<std::uint8_t>;

  struct Subnet {
    IPv4 network{};
    std::uint8_t prefixLength = 0;
    auto operator<=>(const Subnet&) const = default;
  };

  // One registered address of a name; only a removal naming `owner` removes it.
  struct AddressEntry {
    IPv4 ip{};
    std::optional<Subnet> subnet;
    IPv4 owner{};
    bool operator==(const AddressEntry&) const = default;
  };

  struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just after QCLASS
  };

  static constexpr std::size_t smallestDatagram = 13;
  static constexpr std::size_t maxUDPReply = 512;
  static constexpr int upstreamTimeoutSeconds = 2;
  static constexpr std::size_t maxInFlightForwards = 1024;
  static constexpr int serviceThreads = 2;

  explicit KeelbridgeDNSServer(std::shared_ptr<spdlog::logger> log = nullptr);
  ~KeelbridgeDNSServer();
  KeelbridgeDNSServer(const KeelbridgeDNSServer&) = delete;
  KeelbridgeDNSServer& operator=(const KeelbridgeDNSServer&) = delete;

  // Probes preferredPort .. preferredPort + maxAttempts - 1 and serves on the first free one
  // (all IPv4 interfaces); none when no port of the range binds.
  std::optional<int> start(int preferredPort, int maxAttempts);
  std::optional<int> listeningPort() const;
  std::optional<int> boundPort() const { return listeningPort(); }

  struct Upstream {
    std::string host;
    int port;
    bool hasConfiguredUpstream;
  };
  Upstream upstream() const;
  void setUpstream(std::string host, int port);
  bool hasConfiguredUpstream() const;
  void setHasConfiguredUpstream(bool value);

  // The host's own resolvers, followed in the automatic upstream mode.
  void setSystemResolvers(std::vector<DNSUpstream> resolvers);
  std::vector<DNSUpstream> systemResolvers() const;

  // Registers `hostname` with each "a.b.c.d[/prefix]" of `ips`; per subnet, the newest wins.
  void registerName(const std::string& hostname, const std::vector<std::string>& ips);
  // Removes the entries of `hostname` registered by `expectedIP`; the name goes with its last entry.
  void unregisterIfOwned(const std::string& hostname, const std::string& expectedIP);
  // Every registered name with its first address.
  std::map<std::string, std::string> listEntries() const;
  // The address of a (normalised) name for a client: the entry on the client's subnet, else the first.
  std::optional<IPv4> lookupAddress(const std::string& name, const IPv4& clientIP) const;
  // The entries' addresses of a name, in order (dotted text).
  std::vector<std::string> addresses(const std::string& hostname) const;

  // Clients allowed to query: loopback, the subnets of registered names and these subnets.
  void allowSubnet(const std::string& cidr);
  bool isAllowedClient(const IPv4& clientIP) const;

  static std::string normalizeName(std::string_view name);
  static std::optional<IPv4> parseIPv4(std::string_view text);
  static IPv4 networkAddress(const IPv4& ip, std::uint8_t prefixLength);
  static std::string formatIPv4(const IPv4& ip);

  // Wire format of the first question and the replies built from a query.
  static std::optional<Question> parseQuestion(const Bytes& message, std::size_t offset);
  static Bytes makeResponseHeader(const Bytes& query);
  static Bytes makeResponsePacket(const Bytes& query, std::size_t questionEnd);
  static Bytes buildAResponse(Bytes packet, const IPv4& ip);
  static Bytes buildFormerrResponse(const Bytes& query);
  static Bytes makeQueryPacket(const Bytes& query, std::size_t questionEnd);
  static Bytes buildServfail(const Bytes& query);
  // An upstream reply that does not fit a plain UDP answer: header and question with TC set.
  static Bytes truncatedReply(const Bytes& reply, const Bytes& forwardedQuery);

  // A reply from the table, or none to defer (forward, or no reply for a non-query).
  std::optional<Bytes> handleLocalQuery(const Bytes& query, const IPv4& clientIP);
  // The full answer: local, or forwarded to the upstream(s).
  boost::asio::awaitable<std::optional<Bytes>> handleQuery(Bytes query, IPv4 clientIP);
  boost::asio::awaitable<std::optional<Bytes>> forwardToUpstream(Bytes query);
  boost::asio::awaitable<std::optional<Bytes>> forward(Bytes query, DNSUpstream upstream);

 private:
  enum class Decision { answer, nxdomain, nodata, forward, none };
  Decision decide(const Question& question, const IPv4& clientIP, std::optional<IPv4>& address) const;
  std::optional<Bytes> localReply(const Bytes& query, const Question& question, const IPv4& clientIP, bool deferOthers);
  void serve(int fd, int port);
  boost::asio::awaitable<void> receiveLoop(boost::asio::ip::udp::socket& socket);

  mutable std::mutex lock_;
  std::map<std::string, std::vector<AddressEntry>> entries_;
  std::shared_ptr<spdlog::logger> log_;
  std::string upstreamHost_ = fallbackUpstreamHost;
  int upstreamPort_ = 53;
  std::optional<int> listeningPort_;
  bool selfForwardReported_ = false;
  std::vector<DNSUpstream> systemResolvers_;
  bool hasConfiguredUpstream_ = false;
  std::set<Subnet> allowedSubnets_;

  struct Service;
  std::unique_ptr<Service> service_;
};

struct KeelbridgeDNSServerKey {
  using Value = std::shared_ptr<KeelbridgeDNSServer>;
};

// The DNS port: KEELBRIDGE_DNS_PORT as a decimal number from 1 to 65535, else 2054.
int dnsPortFromEnvironment(const char* value);
inline constexpr int defaultDNSPort = 2054;

}  // namespace keelbridge
