/*
 * Formats each line on the calling thread, appends it to pending_, and lets either that thread or
 * the writer thread swap the batch out and write it. Both go through flush(), which takes
 * writeMutex_ before mutex_; flushFromSignal() tries them in the same order. A new formatter
 * reaches the logging threads through a version number compared on each log call.
 */
#include "Utilities/Server/BufferedLogSink.hpp"

#include <unistd.h>

#include <cerrno>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

namespace keelbridge {

namespace {

// Unique over every sink and every change of formatter.
std::atomic<std::uint64_t> lastFormatterVersion{0};

// A write may take only part of the data: if 60 of 100 bytes go out, the loop continues with the
// other 40. An error other than EINTR drops the rest.
void writeAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

struct BufferedLogSink::LocalFormatter {
  std::uint64_t version = 0;
  std::unique_ptr<spdlog::formatter> formatter;
  spdlog::memory_buf_t line;
};

BufferedLogSink::BufferedLogSink(int fd, Options options)
    : fd_(fd),
      options_(options),
      formatter_(std::make_unique<spdlog::pattern_formatter>()),
      formatterVersion_(++lastFormatterVersion) {
  writer_ = std::thread([this] { writeLoop(); });
}

BufferedLogSink::~BufferedLogSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The writer must be gone before the last flush, which picks up lines logged after its final
  // batch.
  writer_.join();
  flush();
}

BufferedLogSink::LocalFormatter& BufferedLogSink::localFormatter() {
  // One copy per thread serves every sink, so the version also tells sinks apart: a thread
  // alternating between sinks at versions 1 and 2 clones again at each switch.
  thread_local LocalFormatter local;
  auto version = formatterVersion_.load(std::memory_order_acquire);
  if (local.version != version || !local.formatter) {
    std::lock_guard lock(formatterMutex_);
    local.formatter = formatter_->clone();
    // Relaxed is enough because set_formatter() changes the formatter and its version under this
    // same lock.
    local.version = formatterVersion_.load(std::memory_order_relaxed);
  }
  return local;
}

void BufferedLogSink::log(const spdlog::details::log_msg& message) {
  auto& local = localFormatter();
  local.line.clear();
  local.formatter->format(message, local.line);
  bool now = message.level >= options_.flushLevel;
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = pending_.empty();
    pending_.append(local.line.data(), local.line.size());
    now = now || pending_.size() >= options_.limit;
  }
  if (now) flush();
  else if (first) wake_.notify_one();
}

void BufferedLogSink::flush() {
  std::lock_guard order(writeMutex_);
  {
    std::lock_guard lock(mutex_);
    // Swapping frees mutex_ before the slow write, so other threads can keep appending.
    writing_.swap(pending_);
  }
  writeAll(fd_, writing_.data(), writing_.size());
  writing_.clear();
}

void BufferedLogSink::flushFromSignal() noexcept {
  if (!writeMutex_.try_lock()) return;
  if (mutex_.try_lock()) {
    writeAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
    mutex_.unlock();
  }
  writeMutex_.unlock();
}

void BufferedLogSink::writeLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // Lines that come meanwhile join this batch.
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

void BufferedLogSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BufferedLogSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
  formatterVersion_.store(++lastFormatterVersion, std::memory_order_release);
}

}  // namespace keelbridge
