#pragma once
// The request body as it arrives on the connection. Body bytes go from the connection's buffer
// straight into the reader's memory; socket reads are sized by what the reader asks for, so a
// reader with a large buffer drains the socket in few reads.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Http/Connection.hpp"
#include "Http/Request.hpp"

namespace keelbridge::Http {

class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                 bool expectContinue);

  awaitable<std::optional<std::string>> next(std::size_t maxBytes) override;
  awaitable<std::size_t> read(char* data, std::size_t size) override;

  void detach() { detached_ = true; }

  // Reads and drops the rest of the body, at most about `limit` bytes (also after detach());
  // true when the body has ended.
  awaitable<bool> discard(std::uint64_t limit);

  // The interim answer a client that expects it waits for before sending the body; sent at
  // most once, and never after the final answer's head.
  awaitable<boost::system::error_code> sendContinue();

 private:
  static constexpr std::size_t smallestRead = 65536;
  static constexpr std::size_t largestRead = 1 << 20;
  static constexpr std::size_t discardRead = 256 * 1024;

  // A read of up to `want` bytes, or of `unknown` when the body's length is not known, and no
  // larger than the rest of a body of known length: a small body never costs a large buffer.
  std::size_t readSize(std::size_t want, std::size_t unknown) const;
  // Room for `size` bytes, kept for the request's later reads; left uninitialized, as every
  // read writes before it is read back.
  char* scratch(std::size_t size);
  awaitable<std::size_t> take(char* data, std::size_t size);
  // Parses buffered bytes into `data`; gives the body bytes placed there.
  std::size_t takeBuffered(char* data, std::size_t size);
  // One socket read into the connection's buffer, with room for up to `size` bytes (within
  // bounds); an end of stream reaches the parser, which tells whether the body was complete.
  awaitable<boost::system::error_code> receive(std::size_t size);
  // After a large body the connection keeps a buffer sized for heads only.
  void releaseLargeBuffer();

  Socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expectContinue_;
  bool detached_ = false;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratchSize_ = 0;
  boost::system::error_code failure_;
};

}  // namespace keelbridge::Http
