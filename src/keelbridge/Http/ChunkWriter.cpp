/*
 * Sends answers of unknown length as HTTP chunks. The head goes out first, then the body function
 * writes through the ChunkWriter, and the last chunk follows only while the writer is still open.
 * Meanwhile a second coroutine reads the socket to notice the client leaving, unless the body
 * function may itself read the request from that socket. Any failed write marks the writer closed,
 * which wakes those waiting for the close and makes later writes throw.
 */
#include "Http/ChunkWriter.hpp"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "Http/AnswerHead.hpp"
#include "Http/ConnectionBody.hpp"
#include "Http/Middleware.hpp"

namespace keelbridge::Http {

// The pipe must already hold `length` bytes: the size is announced first, and a wait below is for
// the socket alone.
awaitable<void> ChunkWriter::writeFromPipe(int pipe, std::size_t length) {
  if (!open_) throw boost::system::system_error(asio::error::broken_pipe);
  if (length == 0) co_return;
  char head[24];
  // The size is in hexadecimal, at most 16 digits, with two bytes kept for the line end: 4096
  // becomes "1000" and CRLF.
  auto end = std::to_chars(head, head + sizeof head - 2, length, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  co_await send(asio::buffer(head, static_cast<std::size_t>(end - head)));
  for (std::size_t left = length; left > 0;) {
    auto n = ::splice(pipe, nullptr, socket_.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await socket_.async_wait(Socket::wait_write, tuple_awaitable);
      if (!ec) continue;
      markClosed();
      throw boost::system::system_error(ec);
    }
    // Zero means the pipe ended early. The announced size cannot be taken back, so the connection
    // is given up.
    markClosed();
    throw boost::system::system_error(n < 0 ? errno : EPIPE, boost::system::generic_category());
  }
  co_await send(asio::buffer("\r\n", 2));
}

awaitable<void> ChunkWriter::send(asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, bytes, tuple_awaitable);
  if (ec) {
    markClosed();
    throw boost::system::system_error(ec);
  }
}

namespace {

constexpr std::size_t pipelineLimit = 1024 * 1024;

// Reads from a client whose answer is being streamed, so that its leaving is seen at once.
// Bytes it sends meanwhile (a pipelined request) are kept for later.
awaitable<void> watchClient(Socket& socket, ChunkWriter& writer, std::string& pending) {
  // Returning from here ends the race in writeStreamAnswer() and cancels the stream, which is
  // wanted when the client has left.
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      writer.markClosed();
      co_return;
    }
    pending.append(scratch.data(), n);
    // The timer never expires: a plain return would cancel a stream whose client is still there.
    // It ends by cancellation when the stream does.
    if (pending.size() > pipelineLimit) {
      // Too much unread input: stop watching until the stream ends.
      asio::steady_timer idle(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await idle.async_wait(tuple_awaitable);
      co_return;
    }
  }
}

awaitable<void> runStream(const Response::StreamBody& body, ChunkWriter& writer, spdlog::logger& logger) {
  try {
    co_await body(writer);
  } catch (const IncompleteBody& e) {
    logger.warn("streamed body cut short: {}", e.what());
    // Closing the writer holds back the last chunk, so the client can tell that the body is
    // incomplete.
    writer.markClosed();
  } catch (...) {
    if (!isCancellation(std::current_exception()) && writer.isOpen()) {
      try {
        throw;
      } catch (const std::exception& e) {
        logger.debug("streamed body ended with an error: {}", e.what());
      } catch (...) {
      }
    }
  }
}

}  // namespace

awaitable<bool> writeStreamAnswer(Exchange& exchange, const Response& response) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = exchange.socket;
  auto& buffer = exchange.buffer;
  auto* body = &exchange.body;
  auto* logger = &exchange.logger;
  bool isHead = exchange.isHead;
  bool& keepAlive = exchange.keepAlive;
  bool bodyOpenDuringStream = exchange.bodyOpenDuringStream;
  // The stream may read the body after its head is out: the client's wait ends first.
  if (bodyOpenDuringStream && co_await body->sendContinue()) co_return false;
  bool ok = co_await writeHead(socket, response, keepAlive, std::nullopt);
  if (!ok || isHead) co_return ok;
  ChunkWriter writer(socket);
  std::string pending;
  // Only one side may read the socket. Here the body function may, so no watcher runs; what it
  // left unread is dropped up to the limit, or the connection is not kept.
  if (bodyOpenDuringStream) {
    co_await runStream(response.streamBody(), writer, *logger);
    if (!co_await body->discard(drainLimit)) keepAlive = false;
    body->detach();
  } else {
    co_await (runStream(response.streamBody(), writer, *logger) || watchClient(socket, writer, pending));
  }
  if (!writer.isOpen()) co_return false;
  auto [lec, ln] = co_await asio::async_write(socket, http::make_chunk_last(), tuple_awaitable);
  ok = !lec;
  // The watcher took these bytes off the socket; the next request's head is parsed from this
  // buffer.
  if (!pending.empty()) {
    auto space = buffer.prepare(pending.size());
    std::memcpy(space.data(), pending.data(), pending.size());
    buffer.commit(pending.size());
  }
  co_return ok;
}

}  // namespace keelbridge::Http
