/*
 * Bounds how long a connection may sit between handlers by closing its socket from a second
 * coroutine. readHead() and lingerOnBody() only move a shared time point and clear it when done;
 * watch() sleeps on the timer and compares that time with the clock. Closing the socket ends the
 * pending read with an error, which the reading coroutine then sees as an ordinary failure.
 */
#include "Http/ConnectionDeadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

#include "Http/ConnectionBody.hpp"

namespace keelbridge::Http {

namespace {

// One step of parsing, as http::async_read_some does it, except that a field the parser cannot
// hold (a value of 64 KiB or more throws inside Beast) is reported as header_limit instead of
// escaping the read.
awaitable<boost::system::error_code> parseSome(Socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<http::buffer_body>& parser) {
  boost::system::error_code ec;
  // Bytes left over from an earlier read are parsed before the socket is touched; after that every
  // pass needs fresh bytes.
  for (bool read = buffer.size() == 0;; read = true) {
    if (read) {
      std::size_t size = beast::read_size(buffer, 65536);
      // A size of 0 means the buffer has reached its maximum and cannot take more.
      if (size == 0) co_return http::error::buffer_overflow;
      auto space = buffer.prepare(size);
      auto [rec, n] = co_await socket.async_read_some(space, tuple_awaitable);
      if (rec == asio::error::eof) {
        if (parser.got_some()) parser.put_eof(ec);
        else ec = http::error::end_of_stream;
        co_return ec;
      }
      if (rec) co_return rec;
      buffer.commit(n);
    }
    try {
      buffer.consume(parser.put(buffer.data(), ec));
    } catch (const std::length_error&) {
      co_return http::error::header_limit;
    }
    // need_more is the one result that loops; success and real errors both end the step.
    if (ec != http::error::need_more) co_return ec;
    ec = {};
  }
}

}  // namespace

void ConnectionDeadline::start(const std::shared_ptr<ConnectionDeadline>& deadline) {
  asio::co_spawn(deadline->timer_.get_executor(), watch(deadline), asio::detached);
}

// Holding the shared pointer by value keeps the timer alive while the coroutine is suspended.
awaitable<void> ConnectionDeadline::watch(std::shared_ptr<ConnectionDeadline> self) {
  while (self->socket_) {
    if (self->at_ <= std::chrono::steady_clock::now()) {
      self->expired_ = true;
      boost::system::error_code ignored;
      self->socket_->close(ignored);
      co_return;
    }
    // A wake-up proves nothing by itself: if the timer was set for second 10 and the deadline
    // moved to 30, the loop wakes at 10 and sleeps again.
    self->timer_.expires_at(self->at_);
    co_await self->timer_.async_wait(tuple_awaitable);
  }
}

awaitable<boost::system::error_code> readHead(Socket& socket, beast::flat_buffer& buffer,
                                              http::request_parser<http::buffer_body>& parser,
                                              ConnectionDeadline& deadline, const ConnectionLimits& limits,
                                              bool firstRequest) {
  auto now = std::chrono::steady_clock::now();
  bool started = firstRequest || buffer.size() > 0;
  deadline.at(now + (started ? limits.headTimeout : limits.idleTimeout));
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    ec = co_await parseSome(socket, buffer, parser);
    if (ec) break;
    // The switch happens once, so a client sending byte by byte cannot extend the head bound.
    if (!started && (buffer.size() > 0 || parser.got_some())) {
      started = true;
      deadline.at(std::chrono::steady_clock::now() + limits.headTimeout);
    }
  }
  deadline.clear();
  co_return ec;
}

awaitable<void> lingerOnBody(ConnectionBody& body, ConnectionDeadline& deadline, const ConnectionLimits& limits) {
  deadline.at(std::chrono::steady_clock::now() + limits.lingerTime);
  co_await body.discard(limits.lingerBytes);
  deadline.clear();
}

}  // namespace keelbridge::Http
