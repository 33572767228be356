#pragma once
// A producer on a thread of its own handing chunks to one reader through a bounded queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hostservice::detail {

template <class Chunk>
class ChunkPipe {
 public:
  explicit ChunkPipe(std::size_t ahead) : ahead_(ahead) {}
  ~ChunkPipe() { stop(); }
  ChunkPipe(const ChunkPipe&) = delete;
  ChunkPipe& operator=(const ChunkPipe&) = delete;

  // Runs `produce` on the thread; what it throws is the reader's once the queue is empty.
  void start(std::function<void()> produce) {
    thread_ = std::thread([this, produce = std::move(produce)] {
      std::exception_ptr failure;
      try {
        produce();
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        failure_ = failure;
        ended_ = true;
      }
      changed_.notify_all();
    });
  }

  // The producer's side: waits for room; false once the reader has stopped the pipe.
  bool push(Chunk chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < ahead_ || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(chunk));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // The next chunk; none once the producer has ended and everything was taken.
  std::optional<Chunk> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return chunk;
  }

  // What the producer threw, once pop() gave none.
  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Ends the producer at its next push and waits for its thread. The owner calls it before
  // whatever the producer uses goes.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  bool ended_ = false, stopped_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace hostservice::detail
