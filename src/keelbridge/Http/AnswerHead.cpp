/*
 * Writes HTTP/1.1 answer heads, and whole answers whose body is already in memory.
 * writeBytesAnswer() first tries plainHead(), which builds the head as one string, and falls back
 * to a Beast message when that declines. writeHead() sends only the head, for a body that the
 * caller writes afterwards. Framing fields are set here, not taken from the response's headers,
 * and writers return false when the socket write failed.
 */
#include "Http/AnswerHead.hpp"

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "Http/HttpError.hpp"

namespace keelbridge::Http {

namespace {

// A line break would end the field early and turn the rest of the value into another header line.
bool isFieldText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Compares categories, so all of Beast's HTTP errors match while socket errors do not.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
// handler would throw.
std::string dockerErrorBody(const std::string& text) {
  nlohmann::ordered_json body;
  body["message"] = text;
  body["error"] = true;
  body["reason"] = text;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

awaitable<bool> writeBadRequest(Socket& socket, const boost::system::error_code& ec) {
  unsigned status = ec == http::error::header_limit ? 431 : 400;
  http::response<http::string_body> message{static_cast<http::status>(status), 11};
  message.set(http::field::content_type, "application/json");
  message.body() = dockerErrorBody(std::string(reasonPhrase(status)) + ": " + ec.message());
  // After a head that could not be parsed, the start of the next request is unknown, so the
  // connection cannot be reused. prepare_payload() comes after the body because it derives
  // Content-Length from it.
  message.keep_alive(false);
  message.prepare_payload();
  auto [wec, n] = co_await http::async_write(socket, message, tuple_awaitable);
  co_return !wec;
}

}  // namespace

bool carriesOver(std::string_view name, std::string_view value) {
  if (Headers::namesEqual(name, "Content-Length") || Headers::namesEqual(name, "Transfer-Encoding")) return false;
  return !name.empty() && isFieldText(name) && isFieldText(value) && name.find(':') == std::string_view::npos;
}

// Returns null for a Connection field or a repeated name, which are left to the Beast path. Status
// 200 with "Content-Type: text/plain", length 5 and keep-alive gives the status line, that field,
// "Content-Length: 5" and a blank line; keep-alive is the HTTP/1.1 default and needs no field.
std::optional<std::string> plainHead(unsigned status, const Headers& headers, std::optional<std::size_t> contentLength,
                                     bool keepAlive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  // Enough for any 64-bit number, which has at most 20 digits.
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

// The head of an answer whose body follows: with Content-Length when known, else chunked.
awaitable<bool> writeHead(Socket& socket, const Response& response, bool keepAlive,
                          std::optional<std::uint64_t> contentLength) {
  http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
  applyHeaders(message, response.headers);
  if (contentLength) message.content_length(*contentLength);
  else message.chunked(true);
  // Comes after applyHeaders(), so that the keep-alive decision is applied on top of a Connection
  // field from the response.
  message.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> serializer{message};
  auto [ec, n] = co_await http::async_write_header(socket, serializer, tuple_awaitable);
  co_return !ec;
}

awaitable<void> answerUnreadableHead(Socket& socket, const boost::system::error_code& ec) {
  // These two errors are in the HTTP category too, but mean that the peer stopped sending, so
  // nothing is answered.
  if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    co_await writeBadRequest(socket, ec);
}

awaitable<bool> writeBytesAnswer(Exchange& exchange, const Response& response) {
  auto& socket = exchange.socket;
  bool isHead = exchange.isHead;
  bool keepAlive = exchange.keepAlive;
  bool ok = true;
  unsigned status = response.status;
  // These statuses never have a body, so they get no Content-Length either. A HEAD answer does get
  // one: the length of the body it leaves out.
  bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::optional<std::size_t> length;
  if (!noBody) length = response.body().size();
  if (auto head = plainHead(status, response.headers, length, keepAlive)) {
    // Head and body go out in one write without copying the body; both buffers point to data that
    // must live until the write completes.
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
  co_return ok;
}

}  // namespace keelbridge::Http
