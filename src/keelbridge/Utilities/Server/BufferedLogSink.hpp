#pragma once
// A log sink that gathers formatted lines in memory and writes them to a descriptor in batches,
// so that a busy server pays neither a write(2) nor a contended lock per line. A writer thread
// writes a batch `interval` after its first line, or at once when it passes `limit`; a line at
// `flushLevel` or above goes out at once with everything before it. Lines stay whole and in
// order.
//
// Concurrency: lines are formatted outside any lock (each thread keeps its own copy of the
// formatter) and appended under a short lock; one lock orders the writes.

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keelbridge {

class BufferedLogSink final : public spdlog::sinks::sink {
 public:
  struct Options {
    std::chrono::milliseconds interval{5};
    std::size_t limit = 64 * 1024;
    spdlog::level::level_enum flushLevel = spdlog::level::warn;
  };

  // Writes to `fd`, which stays open and is not closed here.
  explicit BufferedLogSink(int fd, Options options);
  explicit BufferedLogSink(int fd) : BufferedLogSink(fd, Options{}) {}
  ~BufferedLogSink() override;  // writes what is left
  BufferedLogSink(const BufferedLogSink&) = delete;
  BufferedLogSink& operator=(const BufferedLogSink&) = delete;

  void log(const spdlog::details::log_msg& message) override;
  // Writes every line logged so far before it returns.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // For a fatal signal handler: writes what has gathered unless another thread is writing or
  // the interrupted code holds the lock.
  void flushFromSignal() noexcept;

 private:
  struct LocalFormatter;
  LocalFormatter& localFormatter();
  void writeLoop();

  const int fd_;
  const Options options_;

  std::mutex formatterMutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::uint64_t> formatterVersion_;

  std::mutex mutex_;  // pending_, stopping_
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;

  std::mutex writeMutex_;  // writing_ and the order of writes
  std::string writing_;

  std::thread writer_;
};

}  // namespace keelbridge
