#pragma once
// Helpers for running coroutines in the bridge's unit tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bridge_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `ioc` on `threads` threads until it has no more work.
inline void runThreads(asio::io_context& ioc, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
}

// Runs one coroutine to completion on a fresh single-threaded loop and gives its value.
template <class T>
T runAwaitable(asio::awaitable<T> body) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(body), asio::use_future);
  ioc.run();
  return future.get();
}

// Runs `ioc` on this thread until `done()` holds or `limit` has passed; true when it holds.
template <class Pred>
bool runUntil(asio::io_context& ioc, Pred done, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A fresh directory under the system temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kb-bridge-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bridge_test
