/*
 * Exchanges whole messages over the stream in Impl. All calls share its open flag: a failed read
 * or write, or a close, clears it, and from then on receive() returns none, send() throws and
 * close() does nothing.
 */
#include "Http/WebSocketSession.hpp"

#include <boost/beast/core/buffers_to_string.hpp>

#include "Http/WebSocketStream.hpp"

namespace keelbridge::Http {

WebSocketSession::WebSocketSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
WebSocketSession::~WebSocketSession() = default;

awaitable<std::optional<WebSocketSession::Message>> WebSocketSession::receive() {
  if (!impl_->open) co_return std::nullopt;
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, tuple_awaitable);
  if (ec) {
    impl_->open = false;
    co_return std::nullopt;
  }
  Message message{beast::buffers_to_string(impl_->buffer.data()), impl_->ws.got_binary()};
  // The buffer is reused, so without this the next message would be appended to this one.
  impl_->buffer.consume(impl_->buffer.size());
  co_return message;
}

awaitable<void> WebSocketSession::send(std::string_view data, bool binary) {
  if (!impl_->open) throw boost::system::system_error(asio::error::broken_pipe);
  impl_->ws.binary(binary);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
  if (ec) {
    impl_->open = false;
    throw boost::system::system_error(ec);
  }
}

awaitable<void> WebSocketSession::close() { return close(websocket::close_code::normal); }

awaitable<void> WebSocketSession::close(std::uint16_t code) {
  if (!impl_->open) co_return;
  // Cleared before the wait, so a second close() or a send() during the closing handshake does not
  // reach the stream.
  impl_->open = false;
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(code), tuple_awaitable);
  (void)ec;
}

bool WebSocketSession::isOpen() const { return impl_->open; }

}  // namespace keelbridge::Http
