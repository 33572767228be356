#pragma once
// Deadlines of a connection that sends no request: the bound on reading a request head, the
// idle bound between requests, and the linger after an early answer.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>

#include "Http/Application.hpp"
#include "Http/Connection.hpp"

namespace keelbridge::Http {

class ConnectionBody;

// The time by which a connection must have sent its next request head, kept by a watchdog
// coroutine beside the session on the same event loop. Moving the deadline costs no timer
// operation unless it moves earlier than the watchdog's wake-up.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(Socket& socket) : socket_(&socket), timer_(socket.get_executor()) {
    timer_.expires_at(never);
  }

  static void start(const std::shared_ptr<ConnectionDeadline>& deadline);

  void at(std::chrono::steady_clock::time_point when) {
    at_ = when;
    if (when < timer_.expiry()) timer_.cancel();
  }
  void clear() { at_ = never; }
  bool expired() const { return expired_; }

  // The session is done with the socket (closed, or handed to a stream handler).
  void end() {
    socket_ = nullptr;
    timer_.cancel();
  }

 private:
  static constexpr auto never = std::chrono::steady_clock::time_point::max();

  static awaitable<void> watch(std::shared_ptr<ConnectionDeadline> self);

  Socket* socket_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point at_ = never;
  bool expired_ = false;
};

// Ends the deadline's watch when the session leaves, however it leaves.
struct DeadlineEnd {
  ConnectionDeadline& deadline;
  ~DeadlineEnd() { deadline.end(); }
};

// Reads the next request head under the connection's bounds: the idle bound until its first
// byte on a kept-alive connection, then the head bound from that byte.
awaitable<boost::system::error_code> readHead(Socket& socket, beast::flat_buffer& buffer,
                                              http::request_parser<http::buffer_body>& parser,
                                              ConnectionDeadline& deadline, const ConnectionLimits& limits,
                                              bool firstRequest);

// The answer is out while the client may still be sending the body: its rest is read and
// dropped within the linger bounds (the deadline closes the socket at the time bound), so that
// the client's writes succeed and it reads the answer.
awaitable<void> lingerOnBody(ConnectionBody& body, ConnectionDeadline& deadline, const ConnectionLimits& limits);

}  // namespace keelbridge::Http
