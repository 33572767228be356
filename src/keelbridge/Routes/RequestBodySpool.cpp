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
#include "Utilities/AsyncPrimitives.hpp"

namespace keelbridge {

namespace {

constexpr std::size_t batch = 1 << 20;

using File = std::shared_ptr<hostservice::UniqueFd>;

// Fills `bytes` from the body up to a batch; its size is what was filled, less only at the
// body's end. The running total is checked against the limit before a piece is kept.
Http::awaitable<void> fill(Http::Request& request, std::string& bytes, std::uint64_t& total,
                           const BodySpoolLimit& limit) {
  bytes.resize(batch);
  std::size_t filled = 0;
  while (filled < batch) {
    auto got = co_await request.readBody(bytes.data() + filled, batch - filled);
    if (got == 0) break;
    total += got;
    if (total > limit.bytes)
      throw Http::HttpError(413, limit.what + " body exceeds the " + std::to_string(limit.bytes) + "-byte limit");
    filled += got;
  }
  bytes.resize(filled);
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// Writes `bytes` to the file at `offset`, starting their write-back when the file is to be synced;
// gives the buffer back for the next batch.
auto writer(File fd, std::filesystem::path file, std::string bytes, std::uint64_t offset, SpoolDurability durability) {
  return [fd = std::move(fd), file = std::move(file), bytes = std::move(bytes), offset, durability]() mutable {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write", file);
      done += static_cast<std::size_t>(n);
    }
    if (durability == SpoolDurability::synced &&
        ::sync_file_range(fd->get(), static_cast<off64_t>(offset), static_cast<off64_t>(bytes.size()),
                          SYNC_FILE_RANGE_WRITE) != 0)
      fail("cannot sync", file);
    return std::move(bytes);
  };
}

}  // namespace

Http::awaitable<std::uint64_t> spoolBodyToFile(Http::Request& request, std::filesystem::path file,
                                               boost::asio::thread_pool& pool, BodySpoolLimit limit,
                                               SpoolDurability durability) {
  auto open = [file] {
    auto fd = std::make_shared<hostservice::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!*fd) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    return fd;
  };
  auto fd = co_await runOnPool(pool, open);
  std::uint64_t total = 0;
  // Two buffers: the body fills one while the pool writes the other.
  std::string filling, written;
  auto first = fill(request, filling, total, limit);
  co_await std::move(first);
  while (!filling.empty()) {
    // The writer must be done with its buffer and the body with its reader before either is
    // touched again, so both run to their end; the body's failure is reported first.
    const auto offset = total - filling.size();
    auto work = writer(fd, file, std::exchange(filling, std::move(written)), offset, durability);
    auto write = [&]() -> Http::awaitable<void> { written = co_await runOnPool(pool, std::move(work)); };
    auto next = [&]() -> Http::awaitable<void> { co_await fill(request, filling, total, limit); };
    auto writing = write();
    auto reading = next();
    co_await runBothToTheEnd(std::move(reading), std::move(writing));
  }
  auto close = [fd, file, durability] {
    if (durability == SpoolDurability::synced) {
      int synced;
      do synced = ::fsync(fd->get());
      while (synced != 0 && errno == EINTR);
      if (synced != 0) fail("cannot sync", file);
    }
    if (::close(fd->release()) != 0) fail("cannot write", file);
    return 0;
  };
  co_await runOnPool(pool, close);
  co_return total;
}

}  // namespace keelbridge
