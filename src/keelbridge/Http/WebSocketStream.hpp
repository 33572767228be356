#pragma once
// The stream under a WebSocketSession, for the session code that accepts it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "Http/Connection.hpp"
#include "Http/WebSocketSession.hpp"

namespace keelbridge::Http {

struct WebSocketSession::Impl {
  explicit Impl(websocket::stream<Socket> s) : ws(std::move(s)) {}
  websocket::stream<Socket> ws;
  beast::flat_buffer buffer;
  bool open = true;
};

}  // namespace keelbridge::Http
