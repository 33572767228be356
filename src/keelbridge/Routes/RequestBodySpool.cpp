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
#include "Utilities/Server/AsyncPrimitives.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace keelbridge {

namespace {

constexpr std::size_t batch = 1 << 20;
// Batches written or waiting to be, at most, per body.
constexpr std::size_t depth = 8;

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
// gives the buffer back for a later batch.
auto writer(File fd, std::filesystem::path file, std::string bytes, std::uint64_t offset, SpoolDurability durability) {
  return [fd = std::move(fd), file = std::move(file), bytes = std::move(bytes), offset, durability]() mutable {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::pwrite(fd->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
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

// Batches handed to the pool and not yet written; all state lives on the caller's loop.
struct Inflight {
  explicit Inflight(const boost::asio::any_io_executor& executor) : changed(executor) {
    changed.expires_at(boost::asio::steady_timer::time_point::max());
  }
  std::size_t count = 0;
  std::exception_ptr failure;
  std::vector<std::string> spare;  // written buffers, kept for reuse
  boost::asio::steady_timer changed;

  Http::awaitable<void> waitBelow(std::size_t limit) {
    while (count >= limit) {
      boost::system::error_code ignored;
      co_await changed.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }
};

// Writes the whole body into `file`; gives the byte count and the still open file.
Http::awaitable<std::pair<std::uint64_t, File>> writeBody(Http::Request& request, const std::filesystem::path& file,
                                                          boost::asio::thread_pool& pool, const BodySpoolLimit& limit,
                                                          SpoolDurability durability) {
  auto open = [file] {
    auto fd = std::make_shared<hostservice::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!*fd) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    return fd;
  };
  auto fd = co_await runOnPool(pool, open);
  // The body keeps being read while earlier batches are written, one at a time and in order, on
  // the pool: a client is not held up by a write that takes longer than usual.
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<Inflight>(executor);
  auto serial = boost::asio::make_strand(pool);
  std::uint64_t total = 0;
  std::exception_ptr bodyFailure;
  try {
    for (;;) {
      std::string filling;
      if (!state->spare.empty()) {
        filling = std::move(state->spare.back());
        state->spare.pop_back();
      }
      co_await fill(request, filling, total, limit);
      if (filling.empty() || state->failure) break;
      co_await state->waitBelow(depth);
      if (state->failure) break;
      const auto offset = total - filling.size();
      ++state->count;
      auto launch = [serial](auto job) { boost::asio::post(serial, std::move(job)); };
      auto write = [state, launch, work = writer(fd, file, std::move(filling), offset, durability)]() mutable
          -> Http::awaitable<void> {
        try {
          auto written = co_await runElsewhere(launch, std::move(work));
          state->spare.push_back(std::move(written));
        } catch (...) {
          if (!state->failure) state->failure = std::current_exception();
        }
        --state->count;
        state->changed.cancel();
      };
      boost::asio::co_spawn(executor, std::move(write), boost::asio::detached);
    }
  } catch (...) {
    bodyFailure = std::current_exception();
  }
  // The writes still running hold the file: they end before anything is reported.
  co_await state->waitBelow(1);
  if (bodyFailure) std::rethrow_exception(bodyFailure);
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::make_pair(total, std::move(fd));
}

// Syncs (when asked) and closes the file.
auto closer(File fd, std::filesystem::path file, SpoolDurability durability) {
  return [fd = std::move(fd), file = std::move(file), durability] {
    if (durability == SpoolDurability::synced) {
      int synced;
      do synced = ::fsync(fd->get());
      while (synced != 0 && errno == EINTR);
      if (synced != 0) fail("cannot sync", file);
    }
    if (::close(fd->release()) != 0) fail("cannot write", file);
    return 0;
  };
}

}  // namespace

Http::awaitable<std::uint64_t> spoolBodyToFile(Http::Request& request, std::filesystem::path file,
                                               boost::asio::thread_pool& pool, BodySpoolLimit limit,
                                               SpoolDurability durability) {
  auto written = co_await writeBody(request, file, pool, limit, durability);
  auto close = closer(std::move(written.second), file, durability);
  co_await runOnPool(pool, std::move(close));
  co_return written.first;
}

Http::awaitable<void> SpoolSync::wait() {
  co_await done_.wait();
  if (failure_) std::rethrow_exception(failure_);
}

Http::awaitable<SpooledBody> spoolBodyToFileSyncing(Http::Request& request, std::filesystem::path file,
                                                    boost::asio::thread_pool& pool, BodySpoolLimit limit) {
  auto written = co_await writeBody(request, file, pool, limit, SpoolDurability::synced);
  const auto total = written.first;
  auto sync = std::make_shared<SpoolSync>();
  auto finish = [sync, &pool, work = closer(std::move(written.second), file, SpoolDurability::synced)]() mutable
      -> Http::awaitable<void> {
    try {
      co_await runOnPool(pool, std::move(work));
    } catch (...) {
      sync->failure_ = std::current_exception();
    }
    sync->done_.set();
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(finish), boost::asio::detached);
  SpooledBody spooled;
  spooled.bytes = total;
  spooled.sync = std::move(sync);
  co_return spooled;
}

}  // namespace keelbridge
