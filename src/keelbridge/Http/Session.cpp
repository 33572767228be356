/*
 * Runs one connection: reads a request head, passes the request to the application, writes the
 * answer by its body kind and repeats while keep-alive holds. One buffer lives as long as the
 * connection, so pipelined bytes read past one request are there for the next; parser, body and
 * exchange are made anew each time. An upgrade or WebSocket answer leaves the loop and moves the
 * socket to its handler. Before other answers the unread request body is discarded, unless a
 * streamed answer may still read it.
 */
#include "Http/Session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

#include "Http/AnswerHead.hpp"
#include "Http/ChunkWriter.hpp"
#include "Http/ConnectionBody.hpp"
#include "Http/ConnectionDeadline.hpp"
#include "Http/FileAnswer.hpp"
#include "Http/HttpError.hpp"
#include "Http/MemoryTrim.hpp"
#include "Http/UpgradedConnection.hpp"
#include "Http/WebSocketStream.hpp"

namespace keelbridge::Http {

namespace {

constexpr std::size_t headerLimit = 1024 * 1024;

using RequestHead = http::request<http::buffer_body>;

Headers headersOf(const RequestHead& head) {
  Headers headers;
  for (const auto& field : head) headers.add(field.name_string(), field.value());
  return headers;
}

bool expectsContinue(const Headers& headers) {
  auto expect = headers.get("Expect");
  return expect && beast::iequals(*expect, "100-continue");
}

bool isHandOver(Response::BodyKind kind) {
  return kind == Response::BodyKind::upgrade || kind == Response::BodyKind::webSocket;
}

// Gives the connection to the answer's WebSocket or upgrade handler, which owns it from then on.
awaitable<void> handOver(Socket& socket, beast::flat_buffer& buffer, RequestHead& head, Response& response,
                         spdlog::logger& logger) {
  if (response.bodyKind() == Response::BodyKind::webSocket) {
    websocket::stream<Socket> ws(std::move(socket));
    // Beast's own handshake and idle timeouts apply from here, since the caller has already ended
    // the connection's deadline.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(WebSocketSession::maxMessageSize);
    // The head was parsed by the session loop, so it is passed in rather than read from the socket
    // again. If the handshake fails, the handler never runs.
    auto [aec] = co_await ws.async_accept(head, tuple_awaitable);
    if (aec) co_return;
    auto session = std::make_shared<WebSocketSession>(std::make_unique<WebSocketSession::Impl>(std::move(ws)));
    try {
      // The 101 is already out, so a failing handler can no longer become an HTTP error answer;
      // its error is only logged.
      co_await response.webSocketHandler()(session);
    } catch (const std::exception& e) {
      logger.debug("WebSocket handler ended with an error: {}", e.what());
    }
    MemoryTrim::process().workEnded();
    co_return;
  }
  // 11 is Beast's notation for HTTP/1.1.
  http::response<http::empty_body> message{http::status::switching_protocols, 11};
  applyHeaders(message, response.headers);
  auto [wec, wn] = co_await http::async_write(socket, message, tuple_awaitable);
  if (wec) co_return;
  // A client may send the first bytes of the new protocol right behind its request head. They
  // already sit in this buffer and would never show up in a socket read, so they travel with the
  // connection.
  auto data = buffer.data();
  std::string leftover(static_cast<const char*>(data.data()), data.size());
  buffer.consume(buffer.size());
  auto connection = std::make_shared<UpgradedConnection>(std::move(socket), std::move(leftover));
  try {
    co_await response.upgradeHandler()(connection);
  } catch (const std::exception& e) {
    logger.debug("upgraded connection handler failed: {}", e.what());
    // The handler may have shared the connection with other holders, so it is closed explicitly
    // instead of waiting for the last of them to let go.
    connection->close();
  }
  MemoryTrim::process().workEnded();
}

// A streamed answer may still read the request body while it runs; otherwise the rest of an
// unread body goes before the answer.
bool bodyOpenDuringStream(const Exchange& exchange, Response::BodyKind kind, bool bodyDone) {
  // For HEAD no streamed body is expected, so its request body is discarded first, as for the
  // other kinds.
  return kind == Response::BodyKind::stream && !exchange.isHead && !bodyDone;
}

awaitable<bool> nothingToWrite() { co_return true; }

// Whether the answer went out whole. Hands on the writer's awaitable: no frame of its own.
awaitable<bool> writeAnswer(Exchange& exchange, const Response& response) {
  switch (response.bodyKind()) {
    case Response::BodyKind::bytes: return writeBytesAnswer(exchange, response);
    case Response::BodyKind::stream: return writeStreamAnswer(exchange, response);
    case Response::BodyKind::file: return writeFileAnswer(exchange, response);
    // Upgrade and WebSocket answers leave runSession's loop before this call, so they do not get
    // here.
    default: return nothingToWrite();
  }
}

void closeConnection(Socket& socket) {
  boost::system::error_code ignored;
  // After a hand-over the socket has been moved from and is no longer open, so this does nothing.
  // If writing the 101 failed, the socket is still here and gets closed.
  if (socket.is_open()) {
    socket.shutdown(Socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

}  // namespace

awaitable<void> runSession(Application& app, Socket socket) {
  auto logger = app.logger();
  beast::flat_buffer buffer;
  auto deadline = std::make_shared<ConnectionDeadline>(socket);
  ConnectionDeadline::start(deadline);
  DeadlineEnd endDeadline{*deadline};
  for (bool firstRequest = true;; firstRequest = false) {
    // A Beast parser handles a single message, so each request needs a new one.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headerLimit);
    // Lifts Beast's default body limit, so the parser itself does not refuse a large upload.
    parser.body_limit(boost::none);
    auto ec = co_await readHead(socket, buffer, parser, *deadline, app.connectionLimits(), firstRequest);
    // Tested before ec, so a connection that ran out of time is closed without an answer even if
    // the read reported an error as well.
    if (deadline->expired()) {
      logger->debug("closed a connection that sent no complete request in time");
      break;
    }
    if (ec) {
      co_await answerUnreadableHead(socket, ec);
      break;
    }
    auto& head = parser.get();
    auto headers = headersOf(head);
    // Must be read before headers is moved into the request below.
    bool expectContinue = expectsContinue(headers);
    auto body = std::make_shared<ConnectionBody>(socket, buffer, parser, expectContinue);
    Request request(std::string(head.method_string()), std::string(head.target()), std::move(headers), body, &app);
    // A body that runs to the end of the stream (a transfer coding other than chunked) leaves
    // nothing to keep alive.
    Exchange exchange{socket, buffer, *body, *logger, head.method() == http::verb::head,
                      head.keep_alive() && !parser.need_eof()};

    // Optional, so the answer can be destroyed before the session waits for more input.
    std::optional<Response> answer;
    try {
      answer.emplace(co_await app.respond(request));
    } catch (...) {
      // A cancelled session ends without an answer; any other exception that gets this far becomes
      // a plain 500.
      if (isCancellation(std::current_exception())) break;
      answer.emplace(ErrorRenderingMiddleware::render(500, reasonPhrase(500)));
    }
    if (isHandOver(answer->bodyKind())) {
      // The request shares this body, which works on the socket, buffer and parser of this frame.
      // It is detached before the socket moves away.
      body->detach();
      // The deadline was made for this socket, so it has to end before a handler of unknown
      // duration takes over.
      deadline->end();
      co_await handOver(socket, buffer, head, *answer, *logger);
      break;
    }
    exchange.bodyOpenDuringStream = bodyOpenDuringStream(exchange, answer->bodyKind(), parser.is_done());
    if (!exchange.bodyOpenDuringStream) {
      // If the rest of the body was not fully discarded, the next bytes are not the start of a
      // request and the connection cannot be reused. The flag is set before writing because the
      // exchange carries it to the writer.
      if (!co_await body->discard(drainLimit)) exchange.keepAlive = false;
      body->detach();
    }
    bool ok = co_await writeAnswer(exchange, *answer);
    // Releases the body, an open file or captured state now, so an idle keep-alive connection does
    // not hold them and workEnded() runs after they are gone.
    answer.reset();
    MemoryTrim::process().workEnded();
    // Reached when the answer is complete but the client's request body is not, for example after
    // a stream that did not read all of it.
    if (ok && !parser.is_done()) co_await lingerOnBody(*body, *deadline, app.connectionLimits());
    // After a partly written answer the client could not tell where the next one starts, so the
    // connection ends.
    if (!ok || !exchange.keepAlive) break;
  }
  closeConnection(socket);
}

}  // namespace keelbridge::Http
