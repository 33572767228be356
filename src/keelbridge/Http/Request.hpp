#pragma once
// One HTTP request as handlers see it: method, the target as it arrived, route parameters,
// decoded query, headers and a body that is either collected under a limit or read in chunks.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Http/Headers.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge::Http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

class Application;

// Where a request's body comes from; the server gives each request one.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body of at most maxBytes bytes, or none at its end.
  virtual awaitable<std::optional<std::string>> next(std::size_t maxBytes) = 0;
  // The next piece of the body copied into `data` (at most `size` bytes, size above 0); 0 at
  // its end. What is already received is given without waiting for more.
  virtual awaitable<std::size_t> read(char* data, std::size_t size);
};

class Request {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  Request(std::string method, std::string target, Headers headers = {},
          std::shared_ptr<BodySource> body = nullptr, Application* application = nullptr);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // The method name exactly as sent ("GET", "HEAD", ...).
  const std::string& method() const { return method_; }
  // The request target as it arrived, query included.
  const std::string& target() const { return target_; }
  // The path as it arrived: still percent-encoded, no query or fragment; "/" when the target
  // does not start with a slash.
  const std::string& path() const { return path_; }

  // Route parameters (decoded), set by the router.
  std::optional<std::string> parameter(std::string_view name) const;
  void setParameter(std::string name, std::string value);
  const Pairs& parameters() const { return parameters_; }

  // Query parameters, percent-decoded ("+" reads as a space).
  std::optional<std::string> query(std::string_view key) const;  // first value
  std::vector<std::string> queryAll(std::string_view key) const;
  bool hasQuery(std::string_view key) const { return query(key).has_value(); }
  const Pairs& queryItems() const { return query_; }

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

  // Content-Length when the client sent one.
  std::optional<std::uint64_t> contentLength() const;
  // Whether a body follows the head (Content-Length above 0 or a chunked body).
  bool hasBody() const;

  // The whole body, under the application's limit; beyond it HttpError 413.
  awaitable<std::string> collectBody();
  awaitable<std::string> collectBody(std::uint64_t maxBytes);
  // Streamed body: the next piece (at most maxBytes), or none at its end. Not bound by the limit.
  awaitable<std::optional<std::string>> readBodyChunk(std::size_t maxBytes = 65536);
  // Streamed body into the caller's memory: the byte count of the next piece, 0 at its end.
  awaitable<std::size_t> readBody(char* data, std::size_t size);

  // Percent-decoding; none when the text holds an invalid escape.
  static std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

  // The limit that collectBody() applies.
  std::uint64_t maxBodySize() const;

  // The application serving the request (requests built by tests may have none).
  Application& application() const;
  bool hasApplication() const { return application_ != nullptr; }
  std::shared_ptr<spdlog::logger> logger() const;

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  Pairs query_;
  Pairs parameters_;
  Headers headers_;
  std::shared_ptr<BodySource> body_;
  Application* application_;
};

}  // namespace keelbridge::Http
