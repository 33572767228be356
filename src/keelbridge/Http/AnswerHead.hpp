#pragma once
// Answer heads and whole-body answers: which fields of an answer go out, the head built in one
// string for the common answer, and the answers of a head that cannot be read.

#include <boost/beast/http.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Http/Connection.hpp"
#include "Http/Headers.hpp"
#include "Http/Response.hpp"

namespace keelbridge::Http {

// Whether a field of the answer goes out: never framing fields of ours nor a field that could
// split the head.
bool carriesOver(std::string_view name, std::string_view value);

template <class Message>
void applyHeaders(Message& message, const Headers& headers) {
  for (const auto& [name, value] : headers.fields())
    if (carriesOver(name, value)) message.insert(name, value);
}

// The head of a whole-body answer as the message writer would put it, built in one string:
// none when the fields need its handling (a Connection field, a name given twice).
std::optional<std::string> plainHead(unsigned status, const Headers& headers, std::optional<std::size_t> contentLength,
                                     bool keepAlive);

// The head of an answer whose body follows: with Content-Length when known, else chunked.
awaitable<bool> writeHead(Socket& socket, const Response& response, bool keepAlive,
                          std::optional<std::uint64_t> contentLength);

// A request head that failed to read: a head that does not parse is answered 400 (431 when
// too large); a client that left or broke off is not answered.
awaitable<void> answerUnreadableHead(Socket& socket, const boost::system::error_code& ec);

// An answer whose body is in memory, as one write where the head allows.
awaitable<bool> writeBytesAnswer(Exchange& exchange, const Response& response);

}  // namespace keelbridge::Http
