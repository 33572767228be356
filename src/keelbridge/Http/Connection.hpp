#pragma once
// What the server's connection code shares: the socket type and the awaitable that reports
// failures as values.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

#include "Http/Request.hpp"

namespace boost::beast::http {}
namespace boost::beast::websocket {}
namespace spdlog {
class logger;
}

namespace keelbridge::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::local::stream_protocol::socket;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The most of an unread request body read and dropped to keep the connection for the next request.
constexpr std::size_t drainLimit = 1024 * 1024;

class ConnectionBody;

// One request on a connection while its answer goes out.
struct Exchange {
  Socket& socket;
  beast::flat_buffer& buffer;
  ConnectionBody& body;
  spdlog::logger& logger;
  bool isHead;
  // Cleared when the connection cannot serve another request after this one.
  bool keepAlive;
  // A streamed answer that may still read the request body while it runs.
  bool bodyOpenDuringStream = false;
};

}  // namespace keelbridge::Http
