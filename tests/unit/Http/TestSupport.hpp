#pragma once
// Helpers of the HTTP tests: running a coroutine to its end, a served application on a Unix
// socket in a temporary directory, and a blocking raw client with time bounds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace kbtest {

using namespace keelbridge;

// Runs one coroutine on a private io_context and returns its result (or rethrows).
template <class T>
T runAwaitable(Http::awaitable<T> task) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return future.get();
}

// The server as configuration builds it: Docker error middleware first, routing last.
class TestServer {
 public:
  TestServer() {
    char pattern[] = "/tmp/kbhttpXXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir = pattern;
    socketPath = dir + "/s.sock";
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    router = setRegexRouter(app);
  }
  ~TestServer() {
    app.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start(unsigned threads = 2) {
    app.startThreads(threads);
    app.listen(socketPath);
  }

  Http::Application app;
  std::shared_ptr<RegexRouter> router;
  std::string dir;
  std::string socketPath;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool chunked = false;
};

class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads more bytes into the buffer; false on end of stream, error or time-out.
  bool fill(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Exactly n bytes (fewer when the stream ends or the time runs out).
  std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < n && std::chrono::steady_clock::now() < deadline && fill(remaining(deadline))) {
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

  // Everything up to the end of the stream.
  std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(remaining(deadline));
    return std::exchange(buffer_, std::string());
  }
  bool atEnd() const { return eof_; }

  // Text up to and including `delimiter`.
  std::string readUntil(const std::string& delimiter, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t at;
    while ((at = buffer_.find(delimiter)) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !fill(remaining(deadline))) return {};
    }
    std::string out = buffer_.substr(0, at + delimiter.size());
    buffer_.erase(0, out.size());
    return out;
  }

  // One response: head, then a Content-Length or chunked body (none for HEAD requests).
  Reply readReply(bool headRequest = false) {
    Reply reply;
    reply.head = readUntil("\r\n\r\n");
    if (reply.head.size() < 12) return reply;
    reply.status = std::atoi(reply.head.c_str() + 9);
    auto lower = reply.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (headRequest || reply.status == 101 || reply.status == 204 || reply.status == 304) return reply;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      reply.chunked = true;
      for (;;) {
        auto line = readUntil("\r\n");
        if (line.empty()) return reply;
        auto size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          readUntil("\r\n");
          return reply;
        }
        reply.body += read(size);
        read(2);
      }
    }
    auto at = lower.find("content-length: ");
    if (at != std::string::npos) reply.body = read(std::stoul(lower.substr(at + 16)));
    return reply;
  }

  // Header lines of a head, without the status line.
  static std::vector<std::string> headerLines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
      start += 2;
      auto end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      lines.push_back(head.substr(start, end - start));
      start = end;
    }
    return lines;
  }

 private:
  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace kbtest
