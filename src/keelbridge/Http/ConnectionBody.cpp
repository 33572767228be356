/*
 * Delivers a request body piece by piece, with or without a known length. Reads go through take(),
 * which first parses bytes already in the connection's buffer into the caller's memory and goes to
 * the socket only when that yields nothing. The parser decides where the body ends, so bytes of a
 * following request stay in the buffer. A failure is remembered and thrown again by later reads
 * while the body is unfinished.
 */
#include "Http/ConnectionBody.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>

namespace keelbridge::Http {

ConnectionBody::ConnectionBody(Socket& socket, beast::flat_buffer& buffer,
                               http::request_parser<http::buffer_body>& parser, bool expectContinue)
    : socket_(socket), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {
  // One put() call takes every buffered chunk header and payload it has room for.
  parser_.eager(true);
}

// The request is held between 1 byte and 1 MiB, so asking for 0 still makes progress and is not
// mistaken for the end.
awaitable<std::optional<std::string>> ConnectionBody::next(std::size_t maxBytes) {
  if (detached_ || parser_.is_done()) co_return std::nullopt;
  auto asked = std::clamp<std::size_t>(maxBytes, 1, largestRead);
  auto want = readSize(asked, asked);
  auto got = co_await read(scratch(want), want);
  if (got == 0) co_return std::nullopt;
  co_return std::string(scratch_.get(), got);
}

awaitable<std::size_t> ConnectionBody::read(char* data, std::size_t size) {
  if (detached_) co_return 0;
  co_return co_await take(data, size);
}

awaitable<bool> ConnectionBody::discard(std::uint64_t limit) {
  // Most requests have no body or one already read: nothing to drop, nothing to allocate.
  if (parser_.is_done()) co_return true;
  try {
    std::uint64_t dropped = 0;
    // The limit is checked between reads, so the total can pass it by up to one read of 256 KiB.
    // take() is used because read() gives nothing after detach().
    while (!parser_.is_done() && dropped <= limit) {
      auto size = readSize(discardRead, smallestRead);
      auto got = co_await take(scratch(size), size);
      if (got == 0) break;
      dropped += got;
    }
  } catch (...) {
    co_return false;
  }
  co_return parser_.is_done();
}

awaitable<boost::system::error_code> ConnectionBody::sendContinue() {
  if (!expectContinue_) co_return boost::system::error_code{};
  // Cleared before the write, so a failed attempt is not repeated.
  expectContinue_ = false;
  static constexpr std::string_view continueHead = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueHead), tuple_awaitable);
  co_return ec;
}

std::size_t ConnectionBody::readSize(std::size_t want, std::size_t unknown) const {
  auto left = parser_.content_length_remaining();
  if (!left) return unknown;
  // With 100 bytes left and 65536 wanted this gives 100; with 0 left it gives 1, never an empty
  // read.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, want));
}

// Growing replaces the block without copying, so earlier contents and pointers are lost.
char* ConnectionBody::scratch(std::size_t size) {
  if (scratchSize_ < size) {
    scratch_ = std::make_unique_for_overwrite<char[]>(size);
    scratchSize_ = size;
  }
  return scratch_.get();
}

awaitable<std::size_t> ConnectionBody::take(char* data, std::size_t size) {
  if (parser_.is_done() || size == 0) co_return 0;
  // A body that ended in an error (the client's end of stream among them) is not read again:
  // a second read past the end could wait for an event that never comes.
  if (failure_) throw boost::system::system_error(failure_);
  if (auto ec = co_await sendContinue()) throw boost::system::system_error(ec);
  for (;;) {
    auto filled = takeBuffered(data, size);
    if (parser_.is_done()) releaseLargeBuffer();
    if (filled > 0) co_return filled;  // a failure after these bytes is reported by the next call
    if (failure_) throw boost::system::system_error(failure_);
    if (parser_.is_done()) co_return 0;
    if (auto ec = co_await receive(size)) {
      failure_ = ec;
      throw boost::system::system_error(ec);
    }
  }
}

// The parser lowers `body.size` to the room left over: with room for 1000 and 400 left after
// put(), 600 bytes were added. Needing more input or more room is no failure.
std::size_t ConnectionBody::takeBuffered(char* data, std::size_t size) {
  auto& body = parser_.get().body();
  std::size_t filled = 0;
  while (filled < size && buffer_.size() > 0 && !parser_.is_done()) {
    body.data = data + filled;
    body.size = size - filled;
    body.more = true;
    boost::system::error_code ec;
    auto used = parser_.put(buffer_.data(), ec);
    buffer_.consume(used);
    auto added = size - filled - body.size;
    filled += added;
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec) {
      failure_ = ec;
      break;
    }
    // Nothing consumed and nothing produced means the parser needs more bytes; without this the
    // loop would spin.
    if (used == 0 && added == 0) break;
  }
  // The parser must not keep a pointer into the caller's memory.
  body.data = nullptr;
  body.size = 0;
  return filled;
}

awaitable<boost::system::error_code> ConnectionBody::receive(std::size_t size) {
  auto room = std::clamp(size, smallestRead, largestRead);
  // Reported as an error value, since prepare() would throw beyond the maximum.
  if (buffer_.max_size() < buffer_.size() + room) co_return http::error::buffer_overflow;
  auto space = buffer_.prepare(room);
  auto [ec, n] = co_await socket_.async_read_some(space, tuple_awaitable);
  if (ec == asio::error::eof) {
    boost::system::error_code eof;
    parser_.put_eof(eof);
    co_return eof;
  }
  if (ec) co_return ec;
  buffer_.commit(n);
  co_return boost::system::error_code{};
}

void ConnectionBody::releaseLargeBuffer() {
  // Buffered bytes may belong to the next request, so only an empty buffer above 128 KiB is
  // released.
  if (buffer_.size() == 0 && buffer_.capacity() > 2 * smallestRead) buffer_.shrink_to_fit();
}

}  // namespace keelbridge::Http
