/*
 * Carries raw bytes over a connection after its 101 answer. Reads empty leftover_ before touching
 * the socket, which keeps the client's bytes in order. Failed reads and writes become exceptions,
 * while shutdownSend() and close() ignore errors.
 */
#include "Http/UpgradedConnection.hpp"

#include <poll.h>

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "Http/Connection.hpp"

namespace keelbridge::Http {

UpgradedConnection::UpgradedConnection(Socket socket, std::string leftover)
    : socket_(std::move(socket)), leftover_(std::move(leftover)) {}

std::string UpgradedConnection::takeLeftover() { return std::exchange(leftover_, std::string()); }

awaitable<std::size_t> UpgradedConnection::readSome(asio::mutable_buffer buffer) {
  if (!leftover_.empty()) {
    // With 10 leftover bytes and a buffer of 4, three calls return 4, 4 and 2; the next one reads
    // the socket.
    std::size_t n = std::min(buffer.size(), leftover_.size());
    std::memcpy(buffer.data(), leftover_.data(), n);
    leftover_.erase(0, n);
    co_return n;
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, tuple_awaitable);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

awaitable<void> UpgradedConnection::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  if (ec) throw boost::system::system_error(ec);
}

void UpgradedConnection::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

bool UpgradedConnection::peerClosed() const {
  if (!socket_.is_open()) return true;
  pollfd probe{const_cast<Socket&>(socket_).native_handle(), POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) < 0) return false;
  // POLLRDHUP alone means that the client only ended its sending side, so it is left out of this
  // mask.
  return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void UpgradedConnection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace keelbridge::Http
