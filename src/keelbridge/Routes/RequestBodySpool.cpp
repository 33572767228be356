#include "Routes/RequestBodySpool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge {

Http::awaitable<std::uint64_t> spoolBodyToFile(Http::Request& request, std::filesystem::path file,
                                               boost::asio::thread_pool& pool, BodySpoolLimit limit) {
  auto open = [file] {
    auto fd = std::make_shared<hostservice::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!*fd) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    return fd;
  };
  auto fd = co_await runOnPool(pool, open);
  constexpr std::size_t batch = 1 << 20;  // clients send many small chunks
  std::uint64_t total = 0;
  std::string pending;
  for (;;) {
    auto chunk = co_await request.readBodyChunk(batch);
    if (chunk) {
      total += chunk->size();
      if (total > limit.bytes)
        throw Http::HttpError(413, limit.what + " body exceeds the " + std::to_string(limit.bytes) + "-byte limit");
      pending += *chunk;
    }
    if (pending.size() >= batch || (!chunk && !pending.empty())) {
      auto write = [fd, file, bytes = std::exchange(pending, {})] {
        std::size_t done = 0;
        while (done < bytes.size()) {
          auto n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
          done += static_cast<std::size_t>(n);
        }
        return done;
      };
      co_await runOnPool(pool, write);
    }
    if (!chunk) break;
  }
  auto close = [fd, file] {
    if (::close(fd->release()) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    return 0;
  };
  co_await runOnPool(pool, close);
  co_return total;
}

}  // namespace keelbridge
