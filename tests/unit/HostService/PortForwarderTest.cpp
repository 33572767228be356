// The relay of published ports, pointed at this process's own network namespace: what it
// forwards lands on loopback servers of the test.

#include "PortForwarder.hpp"
#include "../HostCommon/ErrorCodeOf.hpp"

#include <hostservice/Error.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace hostservice;
using hostservice::daemon::PortForwarder;
using hostservice::daemon::PortMapping;
using hosttest::codeOf;

namespace {

// Takes the port in host byte order and converts it here, so callers can do plain arithmetic on
// ports.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Finds the port the kernel picked after a bind to port 0. The address starts zeroed, so a failed
// lookup yields 0, which freePorts treats as a failed attempt.
std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// Port 0 lets the kernel choose. An empty UniqueFd means the bind failed, which callers use as the
// test for a port being taken. TCP sockets listen at once, so clients can connect before anyone
// accepts.
UniqueFd boundSocket(int type, std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (type == SOCK_STREAM) ::listen(fd.get(), 64);
  return fd;
}

// `count` consecutive ports, free for TCP and UDP when asked (released again).
std::uint16_t freePorts(std::uint16_t count = 1) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The kernel proposes the first port. The probe must be released before the loop below, or its
    // own bind would make that port look taken.
    auto probe = boundSocket(SOCK_STREAM);
    std::uint16_t first = portOf(probe.get());
    probe.reset();
    // The sum is computed as int and cannot wrap: 65535 + 1 is 65536 and is rejected.
    if (first == 0 || first + count > 65535) continue;
    bool free = true;
    // Each port is tried for TCP and then UDP. The temporary sockets close at the end of the
    // statement, so a successful check leaves nothing bound.
    for (std::uint16_t i = 0; i < count && free; ++i)
      free = boundSocket(SOCK_STREAM, first + i) && boundSocket(SOCK_DGRAM, first + i);
    if (free) return first;
  }
  throw std::runtime_error("no free ports");
}

// A closed or failed connection also counts as readable, and the recv that follows then reports
// it. False means the time ran out or poll itself failed.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would kill the test process. ASSERT_GT returns from this
// function only, not from the calling test.
void sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes (or 10 s of silence).
std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  // The 10 s start afresh with each chunk, so a slow but steady transfer is never cut off.
  while (waitReadable(fd, 10000)) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both return what has
    // arrived so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A TCP server on loopback that answers each connection with "<prefix>" and everything the
// client sent, once the client has finished sending (so half-close must pass through).
class TcpServer {
 public:
  // The thread starts in the constructor body, after all members are built. Starting it in the
  // initialiser list would let it run before handlers_, which is declared last, exists.
  explicit TcpServer(std::uint16_t port, std::string prefix) : listener_(boundSocket(SOCK_STREAM, port)), prefix_(std::move(prefix)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short wait bounds how long the destructor must wait for stop_ to be noticed.
        if (!waitReadable(listener_.get(), 50)) continue;
        UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        // The handler owns its connection, so the descriptor closes when the handler is done,
        // which gives the client its end of stream. The prefix is copied in for the thread's own
        // use.
        handlers_.emplace_back([fd = std::move(c), prefix = prefix_]() mutable {
          auto answer = prefix + readToEnd(fd.get());
          ::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);  // the client may be gone
        });
      }
    });
  }
  // The accepting thread is joined first because it may still add handlers; only then can the
  // vector be walked. A handler whose client stays open and silent holds this up until readToEnd
  // gives up.
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : handlers_) t.join();
  }
  bool listening() const { return bool(listener_); }

 private:
  UniqueFd listener_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> handlers_;  // touched by thread_ only until it is joined
};

// A UDP server on loopback that sends each datagram back with a prefix.
class UdpEcho {
 public:
  // One thread answers every sender, sending each reply to the address its datagram came from.
  explicit UdpEcho(std::uint16_t port) : socket_(boundSocket(SOCK_DGRAM, port)) {
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        if (!waitReadable(socket_.get(), 50)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        auto n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        std::string reply = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  UniqueFd socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Failures come back as text, so a comparison in the caller prints what went wrong. Passing the
// same descriptor again keeps the same source port, which makes the caller look like one
// continuing sender.
std::string udpExchange(int fd, std::uint16_t port, const std::string& text) {
  auto a = loopback(port);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (!waitReadable(fd, 5000)) return "<timeout>";
  char buffer[65536];
  auto n = ::recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
}

PublishPort published(std::uint16_t hostPort, std::uint16_t containerPort, std::string proto, std::uint16_t count = 1,
                      std::string address = "127.0.0.1") {
  PublishPort p;
  p.hostAddress = std::move(address);
  p.hostPort = hostPort;
  p.containerPort = containerPort;
  p.proto = std::move(proto);
  p.count = count;
  return p;
}

// Each test gets a fresh forwarder. Skipping in SetUp also keeps the test body from running.
class PortForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "entering a network namespace needs root";
  }
  // The "container" is this process: its network namespace is ours.
  static PortForwarder::NamespaceOpener ownNamespace() {
    // Opens a new descriptor on every call, so the caller owns what it receives.
    return [] { return UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)); };
  }
  PortForwarder forwarder;
};

}  // namespace

TEST(PublishedPorts, ExpandRangesAndRefuseBadOnes) {
  // An empty address means all IPv4 interfaces. Host and container ports advance together: count 3
  // from 8000 to 80 ends with 8002 to 82.
  auto mappings = daemon::expandPublishedPorts({published(8000, 80, "tcp", 3, ""), published(53, 5353, "udp")});
  EXPECT_EQ(mappings, (std::vector<PortMapping>{{"0.0.0.0", 8000, 80, "tcp"},
                                                {"0.0.0.0", 8001, 81, "tcp"},
                                                {"0.0.0.0", 8002, 82, "tcp"},
                                                {"127.0.0.1", 53, 5353, "udp"}}));
  EXPECT_EQ(daemon::expandPublishedPorts({published(65535, 1, "tcp", 1, "::1")}).front().hostAddress, "::1");
  struct Case {
    PublishPort port;
    const char* why;
  };
  // A range ends at port + count - 1, so 65535 with count 2 would reach 65536, while 65535 with
  // count 1 is accepted above. Protocol names are case-sensitive, and host names are not accepted
  // as addresses.
  const Case bad[] = {
      {published(80, 80, "sctp"), "protocol"},         {published(80, 80, "TCP"), "upper-case protocol"},
      {published(80, 80, "tcp", 0), "count 0"},        {published(0, 80, "tcp"), "host port 0"},
      {published(80, 0, "tcp"), "container port 0"},   {published(65535, 80, "tcp", 2), "host range past 65535"},
      {published(80, 65535, "tcp", 2), "container range past 65535"},
      {published(80, 80, "tcp", 1, "localhost"), "address"},
  };
  for (const auto& c : bad) EXPECT_EQ(codeOf([&] { daemon::expandPublishedPorts({c.port}); }), ErrorCode::invalidArgument) << c.why;
}

TEST_F(PortForwarderTest, TcpRangeReachesEachContainerPort) {
  auto hostPort = freePorts(2), containerPort = freePorts(2);
  TcpServer first(containerPort, "first:"), second(containerPort + 1, "second:");
  ASSERT_TRUE(first.listening() && second.listening());
  auto forwarding = forwarder.open("c1", {published(hostPort, containerPort, "tcp", 2)}, ownNamespace());
  // The cast is needed because hostPort + 1 is an int, and both pairs must have the same type to
  // form one list.
  for (auto [port, expected] : {std::pair{hostPort, "first:ping"}, std::pair{std::uint16_t(hostPort + 1), "second:ping"}}) {
    auto c = connectTo(port);
    ASSERT_TRUE(c) << port;
    sendAll(c.get(), "ping");
    ::shutdown(c.get(), SHUT_WR);  // the server answers only after our end
    EXPECT_EQ(readToEnd(c.get()), expected);
  }
}

TEST_F(PortForwarderTest, ManyConnectionsAndLargeTransfersPassWhole) {
  auto hostPort = freePorts(), containerPort = freePorts();
  TcpServer server(containerPort, "");
  auto forwarding = forwarder.open("c1", {published(hostPort, containerPort, "tcp")}, ownNamespace());
  std::string big(3 << 20, '\0');
  // The repeating alphabet makes lost or reordered bytes show up in the comparison, which
  // identical bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      auto c = connectTo(hostPort);
      if (!c) return;
      // The leading index makes every payload different, so an answer delivered to the wrong
      // client is noticed. Client 0 sends a little over 3 MiB, the others two bytes each.
      std::string payload = std::to_string(i) + (i == 0 ? big : std::string("x"));
      // Sending runs beside reading, so the transfer does not depend on socket buffers holding the
      // whole payload. The writer refers to c and payload and must be joined before they go out of
      // scope.
      std::thread writer([&] {
        sendAll(c.get(), payload);
        ::shutdown(c.get(), SHUT_WR);
      });
      auto got = readToEnd(c.get());
      writer.join();
      if (got == payload) ++whole;
    });
  for (auto& t : clients) t.join();
  // A client that could not connect or got a different answer leaves the count below 8.
  EXPECT_EQ(whole, 8);
}

TEST_F(PortForwarderTest, UdpSendersGetTheirOwnAnswers) {
  auto hostPort = freePorts(), containerPort = freePorts();
  UdpEcho echo(containerPort);
  auto forwarding = forwarder.open("c1", {published(hostPort, containerPort, "udp")}, ownNamespace());
  // Two sockets on different source ports are two senders to the relay. Sending from the first
  // again after the second checks that the newer sender has not taken over its answers.
  auto a = boundSocket(SOCK_DGRAM), b = boundSocket(SOCK_DGRAM);
  EXPECT_EQ(udpExchange(a.get(), hostPort, "from-a"), "echo:from-a");
  EXPECT_EQ(udpExchange(b.get(), hostPort, "from-b"), "echo:from-b");
  EXPECT_EQ(udpExchange(a.get(), hostPort, "again"), "echo:again");
}

TEST_F(PortForwarderTest, QuietUdpSendersAreLetGoAndComeBack) {
  PortForwarder::Limits limits;
  limits.udpIdle = std::chrono::milliseconds(100);
  PortForwarder quick(limits);
  auto hostPort = freePorts(), containerPort = freePorts();
  UdpEcho echo(containerPort);
  auto forwarding = quick.open("c1", {published(hostPort, containerPort, "udp")}, ownNamespace());
  auto a = boundSocket(SOCK_DGRAM);
  EXPECT_EQ(udpExchange(a.get(), hostPort, "one"), "echo:one");
  // Four times the idle limit set above, so the sender's first exchange has expired before it
  // speaks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(udpExchange(a.get(), hostPort, "two"), "echo:two");
}

TEST_F(PortForwarderTest, APortInUseFailsTheWholeOpenAndFreesTheRest) {
  auto free = freePorts(), taken = freePorts();
  // Keeps listening throughout the test, so the second mapping cannot bind.
  auto holder = boundSocket(SOCK_STREAM, taken);
  ASSERT_TRUE(holder);
  std::string message;
  auto code = codeOf([&] {
    forwarder.open("c1", {published(free, 80, "tcp"), published(taken, 81, "tcp")}, ownNamespace());
  }, &message);
  EXPECT_EQ(code, ErrorCode::exists);
  EXPECT_EQ(message, "Bind for 127.0.0.1:" + std::to_string(taken) + " failed: port is already allocated");
  // Binding the first port again proves it was released. The temporary socket closes at once,
  // leaving the port for the opens below.
  EXPECT_TRUE(boundSocket(SOCK_STREAM, free)) << "the first port stayed bound";

  // The same host port twice in one container is a clash too; UDP and TCP of one port are not.
  EXPECT_EQ(codeOf([&] { forwarder.open("c1", {published(free, 80, "tcp"), published(free, 81, "tcp")}, ownNamespace()); }),
            ErrorCode::exists);
  EXPECT_NO_THROW(forwarder.open("c1", {published(free, 80, "tcp"), published(free, 80, "udp")}, ownNamespace()));
}

TEST_F(PortForwarderTest, CloseEndsConnectionsAndFreesThePorts) {
  auto hostPort = freePorts(), containerPort = freePorts();
  TcpServer server(containerPort, "");
  auto forwarding = forwarder.open("c1", {published(hostPort, containerPort, "tcp"), published(hostPort, containerPort, "udp")},
                                   ownNamespace());
  auto open = connectTo(hostPort);
  ASSERT_TRUE(open);
  // Without a half-close the server handler keeps reading and never answers, so the connection is
  // still active when close() runs.
  sendAll(open.get(), "partial");  // the server waits for more
  forwarding->close();
  EXPECT_EQ(readToEnd(open.get()), "");  // ended by the close, nothing relayed back
  EXPECT_FALSE(connectTo(hostPort));
  forwarding->close();  // twice is harmless
  // The ended connection may linger in FIN_WAIT on the host port; a restarted container
  // publishes the port again all the same.
  EXPECT_TRUE(boundSocket(SOCK_DGRAM, hostPort));
  auto again = forwarder.open("c1", {published(hostPort, containerPort, "tcp"), published(hostPort, containerPort, "udp")},
                              ownNamespace());
  EXPECT_TRUE(connectTo(hostPort));
}

TEST_F(PortForwarderTest, AContainerThatCannotBeReachedEndsOnlyThatConnection) {
  auto hostPort = freePorts(), containerPort = freePorts();
  TcpServer server(containerPort, "up:");
  std::atomic<int> calls{0};
  // The opener is called for a connection and not by open(), which therefore succeeds although the
  // first call throws. The counter is atomic because the opener may run on another thread.
  auto forwarding = forwarder.open("c1", {published(hostPort, containerPort, "tcp")}, [&] {
    if (calls++ == 0) throw HostError(ErrorCode::invalidState, "container c1 is not running");
    return UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  });
  auto refused = connectTo(hostPort);
  // The connection itself succeeds because the host port is listening; the failure to reach the
  // container shows only as an end of stream without data.
  ASSERT_TRUE(refused);
  EXPECT_EQ(readToEnd(refused.get()), "");
  auto served = connectTo(hostPort);
  ASSERT_TRUE(served);
  ::shutdown(served.get(), SHUT_WR);
  // Nothing was sent before the half-close, so the answer is the prefix alone. It also shows that
  // the earlier failure left the published port working.
  EXPECT_EQ(readToEnd(served.get()), "up:");
}
