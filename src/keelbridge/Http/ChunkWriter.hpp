#pragma once
// Chunked answers: the writer a streamed body writes through, and the answer around it.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <string_view>

#include "Http/Connection.hpp"
#include "Http/Response.hpp"

namespace keelbridge::Http {

// Writer of a chunked body; knows when the client has left.
class ChunkWriter : public BodyWriter {
 public:
  explicit ChunkWriter(Socket& socket) : socket_(socket), closedTimer_(socket.get_executor()) {
    closedTimer_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<void> write(std::string_view bytes) override {
    if (!open_) throw boost::system::system_error(asio::error::broken_pipe);
    if (bytes.empty()) co_return;  // an empty chunk would end the body
    auto [ec, n] = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                              tuple_awaitable);
    if (ec) {
      markClosed();
      throw boost::system::system_error(ec);
    }
  }

  // The chunk's bytes go from the pipe to the socket in the kernel.
  awaitable<void> writeFromPipe(int pipe, std::size_t length) override;

  bool isOpen() const override { return open_; }

  awaitable<void> waitUntilClosed() override {
    while (open_) co_await closedTimer_.async_wait(tuple_awaitable);
  }

  void markClosed() {
    open_ = false;
    closedTimer_.cancel();
  }

 private:
  awaitable<void> send(asio::const_buffer bytes);

  Socket& socket_;
  asio::steady_timer closedTimer_;
  bool open_ = true;
};

// A streamed answer: its head, the chunks the stream writes while the client is watched for
// leaving, and the last chunk. Bytes of a pipelined request that arrive meanwhile go back to the
// connection's buffer.
awaitable<bool> writeStreamAnswer(Exchange& exchange, const Response& response);

}  // namespace keelbridge::Http
