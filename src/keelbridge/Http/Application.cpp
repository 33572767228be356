// The application and its HTTP/1.1 server on Boost.Beast over a Unix socket. Each connection
// runs as one coroutine on one event loop; requests on it are served in order (keep-alive and
// pipelining), each through the middleware chain.

#include "Http/Application.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"
#include "Http/MemoryTrim.hpp"
#include "Http/UpgradedConnection.hpp"
#include "Http/WebSocketSession.hpp"

namespace keelbridge::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::local::stream_protocol::socket;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t headerLimit = 1024 * 1024;
constexpr std::size_t drainLimit = 1024 * 1024;
constexpr std::size_t pipelineLimit = 1024 * 1024;
constexpr std::size_t fileChunk = 1024 * 1024;
// Room in the socket for a file answer, so the reader has bytes to take while the next chunk is read.
constexpr int fileSendBuffer = 4 * 1024 * 1024;

// File answers read the disk here, never on an event loop.
asio::thread_pool& fileReadPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// pread() on the file-read pool; -1 on failure.
awaitable<ssize_t> readFileAt(int fd, char* data, std::size_t length, std::uint64_t offset) {
  auto read = [fd, data, length, offset] {
    ssize_t got;
    do got = ::pread(fd, data, length, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
  };
  co_return co_await runOnPool(fileReadPool(), std::move(read));
}

// One step of parsing, as http::async_read_some does it, except that a field the parser cannot
// hold (a value of 64 KiB or more throws inside Beast) is reported as header_limit instead of
// escaping the read.
awaitable<boost::system::error_code> parseSome(Socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<http::buffer_body>& parser) {
  boost::system::error_code ec;
  for (bool read = buffer.size() == 0;; read = true) {
    if (read) {
      std::size_t size = beast::read_size(buffer, 65536);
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
    if (ec != http::error::need_more) co_return ec;
    ec = {};
  }
}

// The request body as it arrives on the connection. Body bytes go from the connection's buffer
// straight into the reader's memory; socket reads are sized by what the reader asks for, so a
// reader with a large buffer drains the socket in few reads.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                 bool expectContinue)
      : socket_(socket), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {
    // One put() call takes every buffered chunk header and payload it has room for.
    parser_.eager(true);
  }

  awaitable<std::optional<std::string>> next(std::size_t maxBytes) override {
    if (detached_ || parser_.is_done()) co_return std::nullopt;
    auto asked = std::clamp<std::size_t>(maxBytes, 1, largestRead);
    auto want = readSize(asked, asked);
    auto got = co_await read(scratch(want), want);
    if (got == 0) co_return std::nullopt;
    co_return std::string(scratch_.get(), got);
  }

  awaitable<std::size_t> read(char* data, std::size_t size) override {
    if (detached_) co_return 0;
    co_return co_await take(data, size);
  }

  void detach() { detached_ = true; }

  // Reads and drops the rest of the body, at most about `limit` bytes (also after detach());
  // true when the body has ended.
  awaitable<bool> discard(std::uint64_t limit) {
    // Most requests have no body or one already read: nothing to drop, nothing to allocate.
    if (parser_.is_done()) co_return true;
    try {
      std::uint64_t dropped = 0;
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

  // The interim answer a client that expects it waits for before sending the body; sent at
  // most once, and never after the final answer's head.
  awaitable<boost::system::error_code> sendContinue() {
    if (!expectContinue_) co_return boost::system::error_code{};
    expectContinue_ = false;
    static constexpr std::string_view continueHead = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueHead), tuple_awaitable);
    co_return ec;
  }

 private:
  static constexpr std::size_t smallestRead = 65536;
  static constexpr std::size_t largestRead = 1 << 20;
  static constexpr std::size_t discardRead = 256 * 1024;

  // A read of up to `want` bytes, or of `unknown` when the body's length is not known, and no
  // larger than the rest of a body of known length: a small body never costs a large buffer.
  std::size_t readSize(std::size_t want, std::size_t unknown) const {
    auto left = parser_.content_length_remaining();
    if (!left) return unknown;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, want));
  }

  // Room for `size` bytes, kept for the request's later reads; left uninitialized, as every
  // read writes before it is read back.
  char* scratch(std::size_t size) {
    if (scratchSize_ < size) {
      scratch_ = std::make_unique_for_overwrite<char[]>(size);
      scratchSize_ = size;
    }
    return scratch_.get();
  }

  awaitable<std::size_t> take(char* data, std::size_t size) {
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

  // Parses buffered bytes into `data`; gives the body bytes placed there.
  std::size_t takeBuffered(char* data, std::size_t size) {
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
      if (used == 0 && added == 0) break;
    }
    body.data = nullptr;
    body.size = 0;
    return filled;
  }

  // One socket read into the connection's buffer, with room for up to `size` bytes (within
  // bounds); an end of stream reaches the parser, which tells whether the body was complete.
  awaitable<boost::system::error_code> receive(std::size_t size) {
    auto room = std::clamp(size, smallestRead, largestRead);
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

  // After a large body the connection keeps a buffer sized for heads only.
  void releaseLargeBuffer() {
    if (buffer_.size() == 0 && buffer_.capacity() > 2 * smallestRead) buffer_.shrink_to_fit();
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expectContinue_;
  bool detached_ = false;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratchSize_ = 0;
  boost::system::error_code failure_;
};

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
  awaitable<void> writeFromPipe(int pipe, std::size_t length) override {
    if (!open_) throw boost::system::system_error(asio::error::broken_pipe);
    if (length == 0) co_return;
    char head[24];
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
      markClosed();
      throw boost::system::system_error(n < 0 ? errno : EPIPE, boost::system::generic_category());
    }
    co_await send(asio::buffer("\r\n", 2));
  }

  bool isOpen() const override { return open_; }

  awaitable<void> waitUntilClosed() override {
    while (open_) co_await closedTimer_.async_wait(tuple_awaitable);
  }

  void markClosed() {
    open_ = false;
    closedTimer_.cancel();
  }

 private:
  awaitable<void> send(asio::const_buffer bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, bytes, tuple_awaitable);
    if (ec) {
      markClosed();
      throw boost::system::system_error(ec);
    }
  }

  Socket& socket_;
  asio::steady_timer closedTimer_;
  bool open_ = true;
};

bool isFieldText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whether a field of the answer goes out: never framing fields of ours nor a field that could
// split the head.
bool carriesOver(std::string_view name, std::string_view value) {
  if (Headers::namesEqual(name, "Content-Length") || Headers::namesEqual(name, "Transfer-Encoding")) return false;
  return !name.empty() && isFieldText(name) && isFieldText(value) && name.find(':') == std::string_view::npos;
}

template <class Message>
void applyHeaders(Message& message, const Headers& headers) {
  for (const auto& [name, value] : headers.fields())
    if (carriesOver(name, value)) message.insert(name, value);
}

// The head of a whole-body answer as the message writer would put it, built in one string:
// none when the fields need its handling (a Connection field, a name given twice).
std::optional<std::string> plainHead(unsigned status, const Headers& headers, std::optional<std::size_t> contentLength,
                                     bool keepAlive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  head.append(digits, end);
  head.push_back(' ');
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!carriesOver(name, value)) continue;
    if (Headers::namesEqual(name, "Connection")) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j)
      if (Headers::namesEqual(fields[j].first, name)) return std::nullopt;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (contentLength) {
    head.append("Content-Length: ");
    auto [lengthEnd, lengthEc] = std::to_chars(digits, digits + sizeof digits, *contentLength);
    if (lengthEc != std::errc()) return std::nullopt;
    head.append(digits, lengthEnd).append("\r\n");
  }
  if (!keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

std::string dockerErrorBody(const std::string& text) {
  nlohmann::ordered_json body;
  body["message"] = text;
  body["error"] = true;
  body["reason"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

awaitable<Response> runChain(const std::vector<std::shared_ptr<Middleware>>& chain, std::size_t index,
                             Request& request) {
  // The end of the chain: nothing answered, the framework's not-found answer.
  if (index == chain.size()) co_return ErrorRenderingMiddleware::render(404, reasonPhrase(404));
  co_return co_await chain[index]->respond(
      request, [&chain, index](Request& r) -> awaitable<Response> { return runChain(chain, index + 1, r); });
}

}  // namespace

struct Application::Impl {
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable stoppedCondition;
  bool stopped = false;
  // One event loop per thread; connections and executor() hand them out in turn.
  struct Loop {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> nextLoop{0};
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::unique_ptr<asio::signal_set> signals;
  std::vector<std::thread> threads;

  asio::io_context& pickLoop() { return loops[nextLoop++ % loops.size()]->context; }

  void joinThreads() {
    std::vector<std::thread> toJoin;
    bool ended;
    {
      std::lock_guard lock(mutex);
      toJoin.swap(threads);
      ended = stopped;
    }
    for (auto& thread : toJoin)
      if (thread.get_id() != std::this_thread::get_id()) thread.join();
      else thread.detach();
    // No loop runs any more: the socket can be closed from here.
    boost::system::error_code ignored;
    if (acceptor && ended) acceptor->close(ignored);
  }
};

namespace {

struct ConnectionCount {
  std::atomic<std::size_t>& count;
  explicit ConnectionCount(std::atomic<std::size_t>& c) : count(c) { ++count; }
  ~ConnectionCount() { --count; }
};

awaitable<bool> writeBadRequest(Socket& socket, const boost::system::error_code& ec) {
  unsigned status = ec == http::error::header_limit ? 431 : 400;
  http::response<http::string_body> message{static_cast<http::status>(status), 11};
  message.set(http::field::content_type, "application/json");
  message.body() = dockerErrorBody(std::string(reasonPhrase(status)) + ": " + ec.message());
  message.keep_alive(false);
  message.prepare_payload();
  auto [wec, n] = co_await http::async_write(socket, message, tuple_awaitable);
  co_return !wec;
}

// Reads from a client whose answer is being streamed, so that its leaving is seen at once.
// Bytes it sends meanwhile (a pipelined request) are kept for later.
awaitable<void> watchClient(Socket& socket, ChunkWriter& writer, std::string& pending) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      writer.markClosed();
      co_return;
    }
    pending.append(scratch.data(), n);
    if (pending.size() > pipelineLimit) {
      // Too much unread input: stop watching until the stream ends.
      asio::steady_timer idle(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await idle.async_wait(tuple_awaitable);
      co_return;
    }
  }
}

// The head of an answer whose body follows: with Content-Length when known, else chunked.
awaitable<bool> writeHead(Socket& socket, const Response& response, bool keepAlive,
                          std::optional<std::uint64_t> contentLength) {
  http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
  applyHeaders(message, response.headers);
  if (contentLength) message.content_length(*contentLength);
  else message.chunked(true);
  message.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> serializer{message};
  auto [ec, n] = co_await http::async_write_header(socket, serializer, tuple_awaitable);
  co_return !ec;
}


awaitable<void> runStream(const Response::StreamBody& body, ChunkWriter& writer, spdlog::logger& logger) {
  try {
    co_await body(writer);
  } catch (const IncompleteBody& e) {
    logger.warn("streamed body cut short: {}", e.what());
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

// The time by which a connection must have sent its next request head, kept by a watchdog
// coroutine beside the session on the same event loop. Moving the deadline costs no timer
// operation unless it moves earlier than the watchdog's wake-up.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(Socket& socket) : socket_(&socket), timer_(socket.get_executor()) {
    timer_.expires_at(never);
  }

  static void start(const std::shared_ptr<ConnectionDeadline>& deadline) {
    asio::co_spawn(deadline->timer_.get_executor(), watch(deadline), asio::detached);
  }

  void at(std::chrono::steady_clock::time_point when) {
    at_ = when;
    if (when < timer_.expiry()) timer_.cancel();
  }
  void clear() { at_ = never; }
  bool expired() const { return expired_; }

  // The session is done with the socket (closed, or handed to a stream handler).
  void end() {
    socket_ = nullptr;
    timer_.cancel();
  }

 private:
  static constexpr auto never = std::chrono::steady_clock::time_point::max();

  static awaitable<void> watch(std::shared_ptr<ConnectionDeadline> self) {
    while (self->socket_) {
      if (self->at_ <= std::chrono::steady_clock::now()) {
        self->expired_ = true;
        boost::system::error_code ignored;
        self->socket_->close(ignored);
        co_return;
      }
      self->timer_.expires_at(self->at_);
      co_await self->timer_.async_wait(tuple_awaitable);
    }
  }

  Socket* socket_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point at_ = never;
  bool expired_ = false;
};

// Reads the next request head under the connection's bounds: the idle bound until its first
// byte on a kept-alive connection, then the head bound from that byte.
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
    if (!started && (buffer.size() > 0 || parser.got_some())) {
      started = true;
      deadline.at(std::chrono::steady_clock::now() + limits.headTimeout);
    }
  }
  deadline.clear();
  co_return ec;
}

// The answer is out while the client may still be sending the body: its rest is read and
// dropped within the linger bounds (the deadline closes the socket at the time bound), so that
// the client's writes succeed and it reads the answer.
awaitable<void> lingerOnBody(ConnectionBody& body, ConnectionDeadline& deadline, const ConnectionLimits& limits) {
  deadline.at(std::chrono::steady_clock::now() + limits.lingerTime);
  co_await body.discard(limits.lingerBytes);
  deadline.clear();
}

struct DeadlineEnd {
  ConnectionDeadline& deadline;
  ~DeadlineEnd() { deadline.end(); }
};

awaitable<void> runSession(Application& app, Socket socket) {
  using namespace asio::experimental::awaitable_operators;
  auto logger = app.logger();
  beast::flat_buffer buffer;
  auto deadline = std::make_shared<ConnectionDeadline>(socket);
  ConnectionDeadline::start(deadline);
  DeadlineEnd endDeadline{*deadline};
  for (bool firstRequest = true;; firstRequest = false) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);
    auto ec = co_await readHead(socket, buffer, parser, *deadline, app.connectionLimits(), firstRequest);
    if (deadline->expired()) {
      logger->debug("closed a connection that sent no complete request in time");
      break;
    }
    if (ec) {
      if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await writeBadRequest(socket, ec);
      break;
    }
    auto& head = parser.get();
    Headers headers;
    for (const auto& field : head) headers.add(field.name_string(), field.value());
    bool expectContinue = false;
    if (auto expect = headers.get("Expect")) expectContinue = beast::iequals(*expect, "100-continue");
    auto body = std::make_shared<ConnectionBody>(socket, buffer, parser, expectContinue);
    Request request(std::string(head.method_string()), std::string(head.target()), std::move(headers), body, &app);
    // A body that runs to the end of the stream (a transfer coding other than chunked) leaves
    // nothing to keep alive.
    bool keepAlive = head.keep_alive() && !parser.need_eof();
    bool isHead = head.method() == http::verb::head;

    std::optional<Response> answer;
    try {
      answer.emplace(co_await app.respond(request));
    } catch (...) {
      if (isCancellation(std::current_exception())) break;
      answer.emplace(ErrorRenderingMiddleware::render(500, reasonPhrase(500)));
    }
    Response& response = *answer;
    auto kind = response.bodyKind();

    if (kind == Response::BodyKind::upgrade || kind == Response::BodyKind::webSocket) {
      body->detach();
      deadline->end();
      if (kind == Response::BodyKind::webSocket) {
        websocket::stream<Socket> ws(std::move(socket));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(WebSocketSession::maxMessageSize);
        auto [aec] = co_await ws.async_accept(head, tuple_awaitable);
        if (aec) break;
        auto session = std::make_shared<WebSocketSession>(std::make_unique<WebSocketSession::Impl>(std::move(ws)));
        try {
          co_await response.webSocketHandler()(session);
        } catch (const std::exception& e) {
          logger->debug("WebSocket handler ended with an error: {}", e.what());
        }
        MemoryTrim::process().workEnded();
        co_return;
      }
      http::response<http::empty_body> message{http::status::switching_protocols, 11};
      applyHeaders(message, response.headers);
      auto [wec, wn] = co_await http::async_write(socket, message, tuple_awaitable);
      if (wec) break;
      auto data = buffer.data();
      std::string leftover(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      auto connection = std::make_shared<UpgradedConnection>(std::move(socket), std::move(leftover));
      try {
        co_await response.upgradeHandler()(connection);
      } catch (const std::exception& e) {
        logger->debug("upgraded connection handler failed: {}", e.what());
        connection->close();
      }
      MemoryTrim::process().workEnded();
      co_return;
    }

    // A streamed answer may still read the request body while it runs; otherwise the rest of
    // an unread body goes now.
    bool bodyOpenDuringStream = kind == Response::BodyKind::stream && !isHead && !parser.is_done();
    if (!bodyOpenDuringStream) {
      if (!co_await body->discard(drainLimit)) keepAlive = false;
      body->detach();
    }

    bool ok = true;
    switch (kind) {
      case Response::BodyKind::bytes: {
        unsigned status = response.status;
        bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
        std::optional<std::size_t> length;
        if (!noBody) length = response.body().size();
        if (auto head = plainHead(status, response.headers, length, keepAlive)) {
          std::array<asio::const_buffer, 2> parts{asio::buffer(*head), asio::buffer(response.body())};
          if (isHead || noBody) parts[1] = asio::const_buffer();
          auto [wec, wn] = co_await asio::async_write(socket, parts, tuple_awaitable);
          ok = !wec;
        } else if (isHead || noBody) {
          http::response<http::empty_body> message{static_cast<http::status>(status), 11};
          applyHeaders(message, response.headers);
          if (!noBody) message.content_length(response.body().size());
          message.keep_alive(keepAlive);
          auto [wec, wn] = co_await http::async_write(socket, message, tuple_awaitable);
          ok = !wec;
        } else {
          http::response<http::string_body> message{static_cast<http::status>(status), 11};
          applyHeaders(message, response.headers);
          message.body() = response.body();
          message.content_length(message.body().size());
          message.keep_alive(keepAlive);
          auto [wec, wn] = co_await http::async_write(socket, message, tuple_awaitable);
          ok = !wec;
        }
        break;
      }
      case Response::BodyKind::stream: {
        // The stream may read the body after its head is out: the client's wait ends first.
        if (bodyOpenDuringStream && co_await body->sendContinue()) {
          ok = false;
          break;
        }
        ok = co_await writeHead(socket, response, keepAlive, std::nullopt);
        if (!ok || isHead) break;
        ChunkWriter writer(socket);
        std::string pending;
        if (bodyOpenDuringStream) {
          co_await runStream(response.streamBody(), writer, *logger);
          if (!co_await body->discard(drainLimit)) keepAlive = false;
          body->detach();
        } else {
          co_await (runStream(response.streamBody(), writer, *logger) || watchClient(socket, writer, pending));
        }
        if (!writer.isOpen()) {
          ok = false;
          break;
        }
        auto [lec, ln] = co_await asio::async_write(socket, http::make_chunk_last(), tuple_awaitable);
        ok = !lec;
        if (!pending.empty()) {
          auto space = buffer.prepare(pending.size());
          std::memcpy(space.data(), pending.data(), pending.size());
          buffer.commit(pending.size());
        }
        break;
      }
      case Response::BodyKind::file: {
        const auto& file = response.fileBody();
        ok = co_await writeHead(socket, response, keepAlive, file.length);
        std::uint64_t offset = file.offset, left = file.length;
        if (ok && !isHead) {
          boost::system::error_code ignored;
          socket.set_option(asio::socket_base::send_buffer_size(fileSendBuffer), ignored);
          std::string chunk(fileChunk, '\0');
          while (left > 0 && ok) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            ssize_t got = co_await readFileAt(*file.fd, chunk.data(), want, offset);
            if (got <= 0) {
              ok = false;  // the promised length cannot be sent: end the connection
              break;
            }
          auto [cec, cn] =
              co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), tuple_awaitable);
            if (cec) ok = false;
            offset += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
          }
        }
        if (file.completion) {
          auto completion = file.completion;
          bool sent = ok && !isHead && left == 0;
          try {
            co_await completion(sent);
          } catch (const std::exception& e) {
            logger->warn("file answer completion failed: {}", e.what());
          }
        }
        break;
      }
      default: break;
    }
    answer.reset();
    MemoryTrim::process().workEnded();
    if (ok && !parser.is_done()) co_await lingerOnBody(*body, *deadline, app.connectionLimits());
    if (!ok || !keepAlive) break;
  }
  boost::system::error_code ignored;
  if (socket.is_open()) {
    socket.shutdown(Socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

// Runs one connection's session on its own event loop.
void serve(Application& app, std::atomic<std::size_t>& connections, Socket connection) {
  auto executor = connection.get_executor();
  asio::co_spawn(
      executor,
      [&app, &connections, connection = std::move(connection)]() mutable -> awaitable<void> {
        ConnectionCount count(connections);
        co_await runSession(app, std::move(connection));
      },
      [&app](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          app.logger()->warn("connection ended with an error: {}", e.what());
        } catch (...) {
        }
      });
}

}  // namespace

void Application::serveConnection(Socket socket) { serve(*this, impl_->connections, std::move(socket)); }

Application::Application(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()), impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  // The trimmer's first baseline is the resident set before any request.
  MemoryTrim::process();
  middleware_.push_back(std::make_shared<RequestLoggingMiddleware>());
  middleware_.push_back(std::make_shared<ErrorRenderingMiddleware>());
}

Application::~Application() {
  stop();
  impl_->joinThreads();
  impl_.reset();
}

void Application::prependMiddleware(std::shared_ptr<Middleware> middleware) {
  middleware_.insert(middleware_.begin(), std::move(middleware));
}

void Application::appendMiddleware(std::shared_ptr<Middleware> middleware) { middleware_.push_back(std::move(middleware)); }

std::optional<std::uint64_t> Application::parseByteCount(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(digits)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint64_t factor = 1;
  if (unit.empty() || unit == "b") factor = 1;
  else if (unit == "kb") factor = 1ull << 10;
  else if (unit == "mb") factor = 1ull << 20;
  else if (unit == "gb") factor = 1ull << 30;
  else return std::nullopt;
  if (value > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return value * factor;
}

awaitable<Response> Application::respond(Request& request) { return runChain(middleware_, 0, request); }

boost::asio::any_io_executor Application::executor() {
  startThreads();
  return impl_->pickLoop().get_executor();
}

void Application::startThreads(unsigned threads) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->loops.empty()) return;
  // Half the processors: the rest serve the blocking pools, the host service and the clients
  // on this machine; more loops only contend with them for the processors.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  if (impl_->stopped) return;
  for (auto& loop : impl_->loops)
    impl_->threads.emplace_back([this, context = &loop->context] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          logger_->error("event loop task failed: {}", e.what());
        }
      }
    });
}

void Application::runSync(std::function<awaitable<void>()> body) {
  asio::co_spawn(executor(), std::move(body), asio::use_future).get();
}

void Application::listen(const std::string& socketPath) {
  startThreads();
  auto& home = impl_->loops.front()->context;
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(home);
  asio::local::stream_protocol::endpoint endpoint(socketPath);
  acceptor->open(endpoint.protocol());
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  socketPath_ = socketPath;
  auto* raw = acceptor.get();
  impl_->acceptor = std::move(acceptor);
  impl_->running = true;
  asio::co_spawn(
      home,
      [this, raw, &home]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await raw->async_accept(impl_->pickLoop(), tuple_awaitable);
          if (ec == asio::error::operation_aborted || !raw->is_open()) co_return;
          if (ec) {
            // A client that left before its accept needs nothing; lack of descriptors or memory
            // pauses accepting (queued clients wait in the backlog) with one line per pause.
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::try_again)
              continue;
            logger_->warn("accept failed: {}; pausing accepting for {} ms ({} connections open)", ec.message(),
                          limits_.acceptPause.count(), impl_->connections.load());
            asio::steady_timer pause(home, limits_.acceptPause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
          }
          serve(*this, impl_->connections, Socket(std::move(socket)));
        }
      },
      asio::detached);
}


bool Application::isRunning() const { return impl_->running; }

void Application::stopOnSignals() {
  startThreads();
  impl_->signals = std::make_unique<asio::signal_set>(impl_->loops.front()->context, SIGINT, SIGTERM);
  impl_->signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

void Application::wait() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stoppedCondition.wait(lock, [this] { return impl_->stopped; });
  }
  impl_->joinThreads();
}

void Application::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->running = false;
  std::lock_guard lock(impl_->mutex);
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->context.stop();
  }
  impl_->stoppedCondition.notify_all();
}

std::size_t Application::connectionCount() const { return impl_->connections; }

// UpgradedConnection

UpgradedConnection::UpgradedConnection(Socket socket, std::string leftover)
    : socket_(std::move(socket)), leftover_(std::move(leftover)) {}

std::string UpgradedConnection::takeLeftover() { return std::exchange(leftover_, std::string()); }

awaitable<std::size_t> UpgradedConnection::readSome(asio::mutable_buffer buffer) {
  if (!leftover_.empty()) {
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
  return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void UpgradedConnection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// WebSocketSession

struct WebSocketSession::Impl {
  explicit Impl(websocket::stream<Socket> s) : ws(std::move(s)) {}
  websocket::stream<Socket> ws;
  beast::flat_buffer buffer;
  bool open = true;
};

WebSocketSession::WebSocketSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketSession::~WebSocketSession() = default;

awaitable<std::optional<WebSocketSession::Message>> WebSocketSession::receive() {
  if (!impl_->open) co_return std::nullopt;
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, tuple_awaitable);
  if (ec) {
    impl_->open = false;
    co_return std::nullopt;
  }
  Message message{beast::buffers_to_string(impl_->buffer.data()), impl_->ws.got_binary()};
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
  impl_->open = false;
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(code), tuple_awaitable);
  (void)ec;
}

bool WebSocketSession::isOpen() const { return impl_->open; }

}  // namespace keelbridge::Http
