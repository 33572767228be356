/*
 * Builds DNS queries, sends them over loopback UDP and runs coroutines to completion for tests. A
 * message from query() goes out through exchange() to a port, and rcode() reads the result from
 * the reply. LoopbackUpstream serves its socket from its own thread, which shares only the socket,
 * the callback and two atomics with the test, and its destructor stops that thread before closing
 * the socket.
 */
#pragma once
// DNS messages for the tests and a small UDP DNS server on loopback that answers with a
// reply of the test's choosing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace keelbridge::test {

using Bytes = std::vector<std::uint8_t>;

// A query: ID 0x1234, RD set, one question of `name` and `type` (class IN).
inline Bytes query(const std::string& name, std::uint16_t type = 1, std::uint16_t qdcount = 1) {
  // qdcount goes into the header only. One question follows whatever its value, so a test can send
  // a count that disagrees with the body.
  Bytes m = {0x12, 0x34, 0x01, 0x00, static_cast<std::uint8_t>(qdcount >> 8), static_cast<std::uint8_t>(qdcount),
             0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Each label is written as a length byte and its text: "a.bc" becomes 1 'a' 2 'b' 'c'. A
  // trailing dot leaves an empty label and ends the loop, and an empty name skips it, leaving just
  // the root byte below.
  while (start <= name.size() && !name.empty()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) break;
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(type >> 8));
  m.push_back(static_cast<std::uint8_t>(type));
  m.push_back(0);
  m.push_back(1);
  return m;
}

// The response code is the low four bits of the fourth header byte; -1 marks a reply too short to
// hold it.
inline int rcode(const Bytes& reply) { return reply.size() > 3 ? reply[3] & 0x0F : -1; }

// Answers every datagram on 127.0.0.1:<port> with answer(query); an empty answer sends nothing.
class LoopbackUpstream {
 public:
  explicit LoopbackUpstream(std::function<Bytes(const Bytes&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left at zero for bind, so the kernel picked a free one, which has to be read
    // back here.
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the socket at once. The answer callback runs on this
    // thread, so state it shares with the test needs synchronising.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int received() const { return received_; }

 private:
  void run() {
    Bytes buffer(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop see stop_ without traffic, so the destructor's join cannot
      // hang on an idle socket.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      // Counted before answering, so a test that has its reply already sees the datagram in
      // received().
      ++received_;
      auto reply = answer_(Bytes(buffer.begin(), buffer.begin() + n));
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  std::function<Bytes(const Bytes&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Sends a datagram to 127.0.0.1:<port> and waits up to `timeoutMs` for one reply.
inline std::optional<Bytes> exchange(int port, const Bytes& message, int timeoutMs = 3000) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd p{fd, POLLIN, 0};
  std::optional<Bytes> reply;
  if (::poll(&p, 1, timeoutMs) > 0) {
    Bytes buffer(65536);
    auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // An empty datagram gives an empty value, while a timeout leaves nullopt.
    if (n >= 0) reply = Bytes(buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return reply;
}

template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  // Rethrows whatever the coroutine threw, which is what EXPECT_THROW around run() relies on.
  return future.get();
}

}  // namespace keelbridge::test
