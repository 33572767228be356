// DNS at the gateways, on loopback: the resolver file and how it is followed, the order in
// which resolvers are tried, and who gets an answer at all.

#include <GatewayDNS.hpp>

#include "../HostCommon/TempDir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace hostservice;
using namespace hostservice::network;
using namespace std::chrono_literals;

namespace {

// In host byte order, so socket addresses need htonl while the relay's own types take it as it is.
std::uint32_t loopback() { return 0x7F000001u; }

// Port 0 lets the kernel choose a port, which portOf then reads back. A failure marks the test as
// failed but still returns the descriptor.
int boundUdp(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(loopback());
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind";
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A free UDP port on loopback (free when this returns).
std::uint16_t freePort() {
  int fd = boundUdp();
  auto port = portOf(fd);
  ::close(fd);
  return port;
}

// A resolver on loopback that answers every query with `rcode`, or not at all.
class FakeResolver {
 public:
  explicit FakeResolver(std::optional<int> rcode) : fd_(boundUdp()), rcode_(rcode) {
    // Started in the body, once every member that serve() reads has been initialised.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResolver() {
    // The order matters: the thread uses fd_ until it has seen stop_ and been joined, so the
    // socket is closed last.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return portOf(fd_); }
  int queries() const { return queries_; }
  std::string line() const { return "nameserver 127.0.0.1:" + std::to_string(port()) + "\n"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out bounds how long the destructor waits for the loop to look at stop_
      // again.
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buffer[512];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      auto got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      // A DNS header is 12 bytes; anything shorter is neither counted nor answered.
      if (got < 12) continue;
      // Counted before the choice to answer, so a silent resolver's queries show up too.
      ++queries_;
      if (!rcode_) continue;
      // The query itself is sent back as the reply, with its ID and question intact: 0x80 marks it
      // as a response, and the next byte, whose low four bits are the RCODE, is overwritten.
      buffer[2] |= 0x80;
      buffer[3] = static_cast<unsigned char>(*rcode_);
      ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }

  int fd_;
  std::optional<int> rcode_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The RCODE of the answer to one query sent to 127.0.0.1:`port`, or none within `wait`.
std::optional<int> ask(std::uint16_t port, std::chrono::milliseconds wait = 1500ms) {
  int fd = boundUdp();
  unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(loopback());
  to.sin_port = htons(port);
  ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::optional<int> rcode;
  pollfd p{fd, POLLIN, 0};
  unsigned char reply[512];
  if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    auto got = ::recv(fd, reply, sizeof reply, 0);
    // Only a response that carries the query's ID counts; the mask drops the flag bits that share
    // a byte with the RCODE.
    if (got >= 12 && reply[0] == 0x12 && reply[1] == 0x34 && (reply[2] & 0x80)) rcode = reply[3] & 0x0F;
  }
  ::close(fd);
  return rcode;
}

// A resolver file, replaced whole as resolver managers do.
class ResolverFile {
 public:
  fs::path path() const { return dir_.path() / "resolv.conf"; }
  void write(const std::string& text) const {
    // The rename within one directory is atomic, so a reader finds either the old text or the new
    // one, never a half-written file.
    std::ofstream(dir_.path() / "next") << text;
    fs::rename(dir_.path() / "next", path());
  }

 private:
  hosttest::TempDir dir_{"hsdns"};
};

// Waits up to two seconds for `done`.
template <class Predicate>
void waitFor(Predicate done) {
  // Running out of time is not reported, so callers check the condition again or rely on a later
  // expectation.
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

struct Relay {
  explicit Relay(const fs::path& resolvConf, Ipv4Subnet subnet = Ipv4Subnet::parse("127.0.0.0/8")) {
    GatewayDNSOptions options;
    options.resolvConf = resolvConf;
    options.port = port;
    options.upstreamTimeout = 300ms;
    // Far shorter than the two seconds of waitFor, so a changed file is noticed well within them.
    options.recheckInterval = 20ms;
    dns.emplace(options);
    dns->serve({{loopback(), subnet}});
  }
  std::uint16_t port = freePort();
  std::optional<GatewayDNS> dns;
};

}  // namespace

TEST(GatewayDNS, ResolversOfAResolvConfText) {
  auto text =
      "# comment\r\nnameserver 10.0.0.2\r\nnameserver\t10.0.0.3 extra\nNameserver 10.0.0.4\n#nameserver 10.0.0.5\n"
      "nameserver 10.0.0.2:53\nnameserver 127.0.0.1:5353\nnameserver ::1\nnameserver 0.0.0.0\nnameserver 10.0.0.6:0\n"
      "search example\nnameserver\nnameserver dns.example\n";
  std::vector<DNSResolverAddress> expected = {{0x0A000002u, 53}, {0x0A000003u, 53}, {loopback(), 5353}};
  EXPECT_EQ(resolvConfResolvers(text), expected);
  EXPECT_TRUE(resolvConfResolvers("").empty());
}

TEST(GatewayDNS, ResolversAreTriedInOrderAndTheFileIsFollowed) {
  // RCODE 5 is REFUSED, 3 is NXDOMAIN and 2 is SERVFAIL.
  FakeResolver refusing(5), missing(3), silent(std::nullopt), failing(2);
  ResolverFile file;
  file.write(refusing.line() + missing.line());
  Relay relay(file.path());
  EXPECT_EQ(relay.dns->resolvers().size(), 2u);
  // REFUSED moves on; NXDOMAIN is an answer.
  EXPECT_EQ(ask(relay.port), 3);
  EXPECT_EQ(refusing.queries(), 1);
  EXPECT_EQ(missing.queries(), 1);

  // A resolver that keeps silent costs its time-out; the first failure is what comes back.
  file.write(silent.line() + failing.line() + refusing.line());
  waitFor([&] { return relay.dns->resolvers().size() == 3; });
  ASSERT_EQ(relay.dns->resolvers().size(), 3u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(relay.port), 2);
  // The silent resolver costs the 300 ms upstream time-out; 250 leaves some slack for timers. Of
  // the failures that follow, 2 comes before 5 and is the one returned.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(silent.queries(), 1);

  // No resolver, or only the gateway itself: an immediate failure.
  file.write("# none\n");
  waitFor([&] { return relay.dns->resolvers().empty(); });
  // Waiting 200 ms, less than one upstream time-out, proves that the failure did not come from
  // waiting for a resolver.
  EXPECT_EQ(ask(relay.port, 200ms), 2);
  // The relay's own address stays in the resolver list, hence the size of 1, but asking it would
  // send the query round in a loop.
  file.write("nameserver 127.0.0.1:" + std::to_string(relay.port) + "\n");
  waitFor([&] { return relay.dns->resolvers().size() == 1; });
  EXPECT_EQ(ask(relay.port, 200ms), 2);
  fs::remove(file.path());
  waitFor([&] { return relay.dns->resolvers().empty(); });
  EXPECT_TRUE(relay.dns->resolvers().empty());
}

TEST(GatewayDNS, OnlyTheServedSubnetsGetAnAnswer) {
  FakeResolver answering(0);
  ResolverFile file;
  file.write(answering.line());
  Relay outside(file.path(), Ipv4Subnet::parse("10.9.0.0/24"));
  EXPECT_EQ(ask(outside.port, 400ms), std::nullopt);
  EXPECT_EQ(answering.queries(), 0);

  // Stops answering once its network is gone.
  Relay inside(file.path());
  EXPECT_EQ(ask(inside.port), 0);
  inside.dns->serve({});
  EXPECT_EQ(ask(inside.port, 200ms), std::nullopt);
}

TEST(GatewayDNS, HostOnlyNetworksGetNoRelay) {
  auto network = [](const char* id, NetworkMode mode, const char* subnet, const char* gateway) {
    NetworkState n;
    n.configuration = NetworkConfiguration(id, mode);
    n.status.ipv4Subnet = subnet;
    n.status.ipv4Gateway = gateway;
    return n;
  };
  // The host-only network and the one with an unreadable subnet are left out without an error, and
  // the other two keep their order. 0xC0A84001 is 192.168.64.1.
  auto served = gatewayDNSNetworks({network("default", NetworkMode::nat, "192.168.64.0/24", "192.168.64.1"),
                                    network("internal", NetworkMode::hostOnly, "192.168.65.0/24", "192.168.65.1"),
                                    network("broken", NetworkMode::nat, "nonsense", "192.168.66.1"),
                                    network("app", NetworkMode::nat, "10.1.2.0/24", "10.1.2.1")});
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].gateway, 0xC0A84001u);
  EXPECT_EQ(served[0].subnet.toString(), "192.168.64.0/24");
  EXPECT_EQ(served[1].gateway, 0x0A010201u);
  EXPECT_EQ(served[1].subnet.toString(), "10.1.2.0/24");
}

TEST(GatewayDNS, QueriesInFlightLeaveMostDescriptorsFree) {
  // A quarter of the descriptor limit, capped at 1024: 64 gives 16 and 1024 gives 256, while
  // 1048576 would give 262144 and is cut to 1024.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {1024, 256}, {4096, 1024}, {1048576, 1024}, {RLIM_INFINITY, 1024}, {64, 16}};
  for (const auto& [limit, bound] : cases) EXPECT_EQ(maxPendingFor(limit), bound) << limit;
}

TEST(GatewayDNS, QueriesToASilentResolverHoldNoMoreSocketsThanTheirBound) {
  FakeResolver silent(std::nullopt);
  ResolverFile file;
  file.write(silent.line());
  GatewayDNSOptions options;
  options.resolvConf = file.path();
  options.port = freePort();
  // Long enough that no pending query times out and frees its place while the counts are taken.
  options.upstreamTimeout = 3000ms;
  options.maxPending = 8;
  GatewayDNS dns(options);
  dns.serve({{loopback(), Ipv4Subnet::parse("127.0.0.0/8")}});
  auto openDescriptors = [] {
    // Listing the directory opens a descriptor of its own, which is in both counts and so cancels
    // out.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  int client = boundUdp();
  // Taken once the relay, the resolver and the client have their sockets, so that growth comes
  // from pending queries.
  const auto before = openDescriptors();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(loopback());
  to.sin_port = htons(options.port);
  for (int i = 0; i < 100; ++i) {
    // The first ID byte is the loop counter, which makes the 100 queries distinct.
    unsigned char query[] = {static_cast<unsigned char>(i), 0x01, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                             1,  'x', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    ::sendto(client, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  waitFor([&] { return silent.queries() >= 8; });
  // Time for a ninth query to arrive if the bound did not hold; without it the count could be read
  // too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(silent.queries(), 8);
  EXPECT_LE(openDescriptors() - before, 8);
  ::close(client);
}
