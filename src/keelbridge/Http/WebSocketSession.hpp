#pragma once
// A server WebSocket session after the handshake. One receive and one send may run at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Http/Request.hpp"

namespace keelbridge::Http {

class WebSocketSession {
 public:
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
  bool isOpen() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbridge::Http
