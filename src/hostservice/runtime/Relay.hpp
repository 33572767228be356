#pragma once
// Moves a process's output to the container's output log and to a handed-in
// descriptor, and a handed-in input to a terminal. Runs on the supervisor
// loop with non-blocking descriptors. From a pipe into a pipe and the log the
// bytes stay in the kernel (tee and splice); terminals and other targets are
// copied through a buffer of up to 1 MiB.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Supervisor.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

// The output log of one container; shared by the relays of its init process.
// Bytes reach the file through a large pipe (a queue in the kernel) that a writer
// thread of its own empties, so a slow disk holds a process back only once that
// queue is full. Every byte lands in the file, in the order it was queued.
class LogSink {
 public:
  explicit LogSink(Fd file);  // appends at the file's end
  ~LogSink();                 // writes what is queued, then stops
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Moves up to `size` bytes from the pipe `source` into the queue. Without `block`,
  // -1/EAGAIN when the source is empty or the queue full; with it, waits for room
  // in the queue (the source must hold the bytes). 0 at the source's end.
  ssize_t spliceFrom(int source, std::size_t size, bool block);
  // Writes `data` after everything queued before it.
  void append(const char* data, std::size_t size);
  // Returns once everything queued so far is in the file.
  void flush();

 private:
  void run();
  void drainLocked();
  void writeLocked(const char* data, std::size_t size);  // under mutex_
  std::size_t queued() const;  // bytes in the queue

  Fd file_;
  off_t offset_ = 0;
  bool failed_ = false;  // under mutex_: the file refused a write; later bytes are dropped
  Fd queueRead_;
  Fd queueWrite_;
  std::size_t capacity_ = 0;
  std::mutex mutex_;             // the file and its offset
  std::mutex roomMutex_;         // with room_: a relay waits for the queue to drain
  std::condition_variable room_;
  std::thread writer_;
};

class Relay : public Watch, public std::enable_shared_from_this<Relay> {
 public:
  // `log` may be null, `target` empty; `done` runs on the loop once the source
  // has ended (both descriptors are closed by then).
  Relay(Supervisor& loop, Fd source, Fd target, std::shared_ptr<LogSink> log, std::function<void()> done);
  ~Relay() override;

  void begin();  // loop thread
  void onReady(std::uint32_t events) override;
  void cancel() { finish(); }  // loop thread

 private:
  enum class Wait { none, source, target };
  void pump();
  bool flushPending();
  void waitFor(Wait wait);
  void dropTarget();
  void dropLog();
  void appendLog(const char* data, std::size_t size);
  void moveToLog(std::size_t size);
  void finish();

  Supervisor& loop_;
  Fd source_;
  Fd target_;
  std::shared_ptr<LogSink> log_;
  std::function<void()> done_;
  bool sourcePipe_ = false;
  bool targetPipe_ = false;
  bool sourceWatched_ = false;
  bool targetWatched_ = false;
  bool finished_ = false;
  std::vector<char> buffer_;
  std::size_t pendingBegin_ = 0;
  std::size_t pendingEnd_ = 0;
};

}  // namespace hostservice::runtime::detail
