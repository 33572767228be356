/*
 * Splits the target once, in the constructor, into a still encoded path and decoded query pairs,
 * which the lookups then scan in order. The body stays in its BodySource until a handler pulls it,
 * either whole through collectBody() or piece by piece through readBody() and readBodyChunk().
 * These all consume the same source, so bytes taken by one are gone for the others.
 */
#include "Http/Request.hpp"

#include <array>

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "Http/Application.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge::Http {

Request::Request(std::string method, std::string target, Headers headers, std::shared_ptr<BodySource> body,
                 Application* application)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      application_(application) {
  // The views refer to the member, as the target argument has already been moved from.
  std::string_view rest = target_;
  // The fragment goes first, so the "?" in "/a#b?c=1" does not start a query.
  rest = rest.substr(0, rest.find('#'));
  auto mark = rest.find('?');
  std::string_view path = rest.substr(0, mark);
  path_ = (path.empty() || path.front() != '/') ? std::string("/") : std::string(path);
  if (mark == std::string_view::npos) return;
  std::string_view query = rest.substr(mark + 1);
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view item = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (item.empty()) continue;
    auto equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    // Decoding after the split keeps an encoded "&" inside its value. For "q=a%26b+c&x" the pairs
    // are q = "a&b c" and x = "". Text with an invalid escape is kept raw, its plus signs
    // included.
    query_.emplace_back(percentDecode(key, true).value_or(std::string(key)),
                        percentDecode(value, true).value_or(std::string(value)));
  }
}

std::optional<std::string> Request::percentDecode(std::string_view text, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the sign, so "%4" at the end gives none.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex(text[i + 1]), low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Request::~Request() = default;

std::optional<std::string> Request::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters_)
    if (key == name) return value;
  return std::nullopt;
}

// Overwrites an existing entry, so each name occurs at most once. Names compare case-sensitively,
// unlike header names.
void Request::setParameter(std::string name, std::string value) {
  for (auto& [key, existing] : parameters_)
    if (key == name) {
      existing = std::move(value);
      return;
    }
  parameters_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Request::query(std::string_view key) const {
  for (const auto& [name, value] : query_)
    if (name == key) return value;
  return std::nullopt;
}

std::vector<std::string> Request::queryAll(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : query_)
    if (name == key) values.push_back(value);
  return values;
}

std::optional<std::uint64_t> Request::contentLength() const {
  auto text = headers_.get("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole value must be digits that fit 64 bits; "12a", an empty value or an overflow counts
  // as no length.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

bool Request::hasBody() const {
  // A readable Content-Length decides alone, even when it is 0; Transfer-Encoding is looked at
  // only without one.
  if (auto length = contentLength()) return *length > 0;
  if (auto te = headers_.get("Transfer-Encoding")) return te->find("chunked") != std::string_view::npos;
  return false;
}

std::uint64_t Request::maxBodySize() const {
  // A request built without an application still gets a limit.
  return application_ ? application_->maxBodySize() : Application::defaultMaxBodySize;
}

awaitable<std::string> Request::collectBody() { co_return co_await collectBody(maxBodySize()); }

awaitable<std::string> Request::collectBody(std::uint64_t maxBytes) {
  // A declared length above the limit is refused before any byte is read. This check also bounds
  // the reserve() below, which would otherwise take its size straight from the client.
  if (auto length = contentLength(); length && *length > maxBytes) throw HttpError(413, reasonPhrase(413));
  std::string body;
  if (!body_) co_return body;
  // Room for the whole body at once when its length is known (memory is taken as bytes
  // arrive): a large body is not moved as it grows, nor held piece by piece.
  if (auto length = contentLength()) body.reserve(static_cast<std::size_t>(*length));
  std::array<char, 65536> piece;
  while (auto got = co_await body_->read(piece.data(), piece.size())) {
    // Catches bodies that declared no length, chunked ones for instance. The limit is inclusive:
    // with maxBytes 10, a body of 10 bytes passes and the 11th throws.
    if (body.size() + got > maxBytes) throw HttpError(413, reasonPhrase(413));
    body.append(piece.data(), got);
  }
  co_return body;
}

// Built on next(), which must respect the size it is given, because the copy into data has no
// check of its own. Empty pieces are skipped, since returning 0 for one would look like the end of
// the body.
awaitable<std::size_t> BodySource::read(char* data, std::size_t size) {
  auto piece = co_await next(size);
  while (piece && piece->empty()) piece = co_await next(size);
  if (!piece) co_return 0;
  std::memcpy(data, piece->data(), piece->size());
  co_return piece->size();
}

awaitable<std::size_t> Request::readBody(char* data, std::size_t size) {
  // A size of 0 returns early because read() requires more than that; the 0 returned then does not
  // mean the body has ended.
  if (!body_ || size == 0) co_return 0;
  co_return co_await body_->read(data, size);
}

awaitable<std::optional<std::string>> Request::readBodyChunk(std::size_t maxBytes) {
  if (!body_) co_return std::nullopt;
  // Raises 0 to 1, so the source is never asked for a piece of no bytes.
  co_return co_await body_->next(maxBytes == 0 ? 1 : maxBytes);
}

// Throws instead of returning a null reference; callers that may run without an application check
// hasApplication() first.
Application& Request::application() const {
  if (!application_) throw std::logic_error("request has no application");
  return *application_;
}

// Falls back to spdlog's default logger when there is no application or it has no logger.
std::shared_ptr<spdlog::logger> Request::logger() const {
  if (application_ && application_->logger()) return application_->logger();
  return spdlog::default_logger();
}

}  // namespace keelbridge::Http
