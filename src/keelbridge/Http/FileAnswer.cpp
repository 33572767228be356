#include "Http/FileAnswer.hpp"

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Clients/ClientServiceSupport.hpp"
#include "Http/AnswerHead.hpp"

namespace keelbridge::Http {

namespace {

constexpr std::size_t fileChunk = 1024 * 1024;
// Room in the socket for a file answer, so the reader has bytes to take while the next chunk is read.
constexpr int fileSendBuffer = 4 * 1024 * 1024;

// File answers read the disk here, never on an event loop.
asio::thread_pool& fileReadPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// pread() on the file-read pool; -1 on failure.
awaitable<ssize_t> readFileAt(int fd, char* data, std::size_t length, std::uint64_t offset) {
  auto read = [fd, data, length, offset] {
    ssize_t got;
    do got = ::pread(fd, data, length, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
  };
  co_return co_await runOnPool(fileReadPool(), std::move(read));
}

}  // namespace

awaitable<bool> writeFileAnswer(Exchange& exchange, const Response& response) {
  auto& socket = exchange.socket;
  auto* logger = &exchange.logger;
  bool isHead = exchange.isHead;
  bool keepAlive = exchange.keepAlive;
  const auto& file = response.fileBody();
  bool ok = co_await writeHead(socket, response, keepAlive, file.length);
  std::uint64_t offset = file.offset, left = file.length;
  if (ok && !isHead) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(fileSendBuffer), ignored);
    std::string chunk(fileChunk, '\0');
    while (left > 0 && ok) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t got = co_await readFileAt(*file.fd, chunk.data(), want, offset);
      if (got <= 0) {
        ok = false;  // the promised length cannot be sent: end the connection
        break;
      }
      auto [cec, cn] =
          co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), tuple_awaitable);
      if (cec) ok = false;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
  }
  if (file.completion) {
    auto completion = file.completion;
    bool sent = ok && !isHead && left == 0;
    try {
      co_await completion(sent);
    } catch (const std::exception& e) {
      logger->warn("file answer completion failed: {}", e.what());
    }
  }
  co_return ok;
}

}  // namespace keelbridge::Http
