// Each input is everything one client sends on a connection to the server: the server parses
// it as pipelined requests, routes them through the Docker error middleware and the regex
// router (Docker-like patterns, handlers that read the query, parameters and body), and
// answers until the input ends. Client and server run on one event loop in this thread, over
// a connected socket pair. A connection the server does not end within 20 s is a hang.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"

using namespace keelbridge;

namespace {

Http::awaitable<Http::Response> echo(Http::Request& request) {
  std::string out = request.method() + " " + request.path();
  for (const auto& [key, value] : request.parameters()) out += " " + key + "=" + value;
  for (const auto& [key, value] : request.queryItems()) out += " " + key + ":" + value;
  if (auto all = request.query("all")) out += *all;
  if (request.hasBody()) out += co_await request.collectBody(4096);
  if (request.query("fail")) throw Http::HttpError(409, "conflict: " + out);
  co_return Http::Response::text(200, out);
}

Http::awaitable<Http::Response> streamBack(Http::Request& request) {
  co_return Http::Response::stream(
      200,
      [&request](Http::BodyWriter& writer) -> Http::awaitable<void> {
        while (auto chunk = co_await request.readBodyChunk(1024)) co_await writer.write(*chunk);
      },
      "application/json");
}

Http::Application& server() {
  static Http::Application* app = [] {
    auto logger = std::make_shared<spdlog::logger>("fuzz");
    logger->set_level(spdlog::level::off);
    auto* a = new Http::Application(logger);
    a->prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(*a);
    for (const char* pattern : {"/_ping", "/containers/json", "/containers/{id}/json", "/containers/{id}/logs",
                                "/images/{name:.*}/json", "/images/{name:.*}/push", "/networks/{id}",
                                "/volumes/{name}", "/exec/{id}/start"})
      for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) registerVersionedRoute(*a, method, pattern, echo);
    registerVersionedRoute(*a, "POST", "/build", streamBack);
    registerVersionedRoute(*a, "POST", "/containers/create", echo);
    a->setMaxBodySize(8192);
    // A connection left waiting for a head that cannot come is the server's own bound to end;
    // the 20 s bound below then catches only what no bound covers.
    Http::ConnectionLimits limits;
    limits.headTimeout = std::chrono::seconds(2);
    limits.idleTimeout = std::chrono::seconds(2);
    a->setConnectionLimits(limits);
    return a;
  }();
  return *app;
}

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Sends the input, then ends the sending side; a server that hung up early ends it, too.
Http::awaitable<void> send(Socket& client, std::string_view input) {
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()), asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(Socket::shutdown_send, ec);
}

// Reads the answers until the server ends the connection.
Http::awaitable<void> drain(Socket& client) {
  char sink[65536];
  boost::system::error_code ec;
  while (!ec) co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io{1};
  auto& app = server();
  Socket client(io), served(io);
  asio::local::connect_pair(client, served);
  app.serveConnection(std::move(served));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, send(client, input), asio::detached);
  asio::co_spawn(io, drain(client), asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(20));
  if (!io.stopped()) {
    std::fprintf(stderr, "the server did not end the connection within 20 s\n");
    std::abort();
  }
  return 0;
}
