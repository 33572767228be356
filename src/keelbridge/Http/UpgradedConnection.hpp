#pragma once
// A connection after a 101 answer: the socket plus the bytes that arrived behind the request head.
// Use it from the executor the upgrade handler runs on (the connection's event loop): one read
// and one write may be in flight at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace keelbridge::Http {

class UpgradedConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  UpgradedConnection(Socket socket, std::string leftover);

  Socket& socket() { return socket_; }
  // The bytes read past the request head and not yet taken; returns them and forgets them.
  std::string takeLeftover();

  // Reads what is there, the leftover bytes first; 0 when the client closed its sending side.
  // Throws boost::system::system_error on a failed read.
  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer buffer);
  // Writes all bytes; throws boost::system::system_error once the client is gone.
  boost::asio::awaitable<void> write(std::string_view bytes);
  // Ends our sending side (the client reads end-of-file); reading goes on.
  void shutdownSend();
  void close();
  bool isOpen() const { return socket_.is_open(); }
  // Whether the client has closed the connection (both directions, or it failed); a client
  // that only ended its sending side is still there. Never waits.
  bool peerClosed() const;

 private:
  Socket socket_;
  std::string leftover_;
};

}  // namespace keelbridge::Http
