#pragma once
// A server WebSocket session after the handshake. One receive and one send may run at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Http/Request.hpp"

namespace keelbridge::Http {

class WebSocketSession {
 public:
  // Largest message accepted from the client; a larger one fails the session.
  static constexpr std::size_t maxMessageSize = 16384;

  struct Message {
    std::string data;
    bool binary = false;
  };

  struct Impl;
  explicit WebSocketSession(std::unique_ptr<Impl> impl);
  ~WebSocketSession();

  // The next message, or none once the peer closed the session or it failed.
  awaitable<std::optional<Message>> receive();
  // Throws boost::system::system_error once the session is gone.
  awaitable<void> send(std::string_view data, bool binary = true);
  // Sends a normal close; failures are ignored.
  awaitable<void> close();
  // Sends a close with `code` (1000 normal, 1001 going away, 1008 policy violation, 1011
  // unexpected server error); failures are ignored.
  awaitable<void> close(std::uint16_t code);
  bool isOpen() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbridge::Http
