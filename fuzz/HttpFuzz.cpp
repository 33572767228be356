// Each input is everything one client sends on a connection to the server's socket: the
// server parses it as pipelined requests, routes them through the Docker error middleware and
// the regex router (Docker-like patterns, handlers that read the query, parameters and body),
// and answers until the input ends. A connection the server does not end within 10 s after
// its input ended is a hang.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/logger.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/DockerErrorMiddleware.hpp"
#include "Utilities/RegexRouter.hpp"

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
    // the 10 s check below then catches only what no bound covers.
    Http::ConnectionLimits limits;
    limits.headTimeout = std::chrono::seconds(2);
    limits.idleTimeout = std::chrono::seconds(2);
    a->setConnectionLimits(limits);
    a->startThreads(1);
    const char* base = std::getenv("TMPDIR");
    a->listen(std::string(base && *base ? base : "/tmp") + "/kbfuzz-http-" + std::to_string(::getpid()) + ".sock");
    return a;
  }();
  return *app;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int client = connectTo(server().socketPath());
  // Writes and reads interleaved, so that neither side's buffer stalls the other.
  std::size_t sent = 0;
  bool shut = false;
  char sink[65536];
  // libFuzzer's own timer interrupts system calls (SIGALRM): an interrupted call is retried and
  // never counts as the server's silence.
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{client, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) std::abort();
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(10)) {
        std::fprintf(stderr, "the server neither read nor answered for 10 s\n");
        std::abort();
      }
      continue;
    }
    lastProgress = std::chrono::steady_clock::now();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    if (!shut && (p.revents & POLLOUT)) {
      if (sent < size) {
        ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) shut = true;
      }
      if (sent == size && !shut) {
        ::shutdown(client, SHUT_WR);
        shut = true;
      }
    }
  }
  ::close(client);
  return 0;
}
