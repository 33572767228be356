#pragma once
// Moves a process's output to the container's output log and to a handed-in
// descriptor, and a handed-in input to a terminal. Runs on the supervisor
// loop with non-blocking descriptors. From a pipe into a pipe and the log the
// bytes stay in the kernel (tee and splice); terminals and other targets are
// copied through a buffer of up to 1 MiB.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "Supervisor.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

// The output log of one container; shared by the relays of its init process.
struct LogSink {
  Fd fd;
  off_t offset = 0;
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
