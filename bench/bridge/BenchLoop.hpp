#pragma once
// Set-up shared by the start benchmarks: a loop served by a few threads, and a bounded spin.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace bridge_bench {

constexpr int requests = 100;
constexpr auto bound = std::chrono::seconds(10);

// One io_context run by `threads` threads until stop() (or destruction).
class LoopThreads {
 public:
  explicit LoopThreads(int threads = 4) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~LoopThreads() { stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void stop() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  boost::asio::io_context ioc;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc.get_executor()};
  std::vector<std::thread> threads_;
};

// Spins until `ready()` holds; false when `bound` ran out first.
template <class Ready>
bool spinUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace bridge_bench
