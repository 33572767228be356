#pragma once
// Hands memory that the allocator keeps after requests back to the system. Building a large
// answer or reading a large body leaves the allocator holding far more than the server then
// uses; how much depends on the request, not on the size of its answer. So the rule follows the
// resident set: some time after requests end, it is read, and the allocator is trimmed when it
// grew well beyond what it was after the last trim.
//
// A trim while much memory is still in use (streams that outlive their request, work on other
// loops) gives little back, and the resident set after it is high. So the allocator's bytes in
// use are read too: when they fell well below what they were at the last trim, the memory
// freed since is resident and free, and is trimmed even without new growth.
//
// workEnded() is cheap (one load of a flag while checks are pending); one worker thread
// sleeps until work ends, then checks once `settle` later, and sleeps again while the server
// is idle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <atomic>
#include <thread>

namespace keelbridge::Http {

class MemoryTrim {
 public:
  struct Hooks {
    std::function<std::uint64_t()> residentBytes;  // the process's resident set
    std::function<void()> trim;                    // returns free memory to the system
    std::function<std::uint64_t()> inUseBytes;     // handed out by the allocator (optional)
  };

  MemoryTrim(Hooks hooks, std::chrono::milliseconds settle);
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;
  ~MemoryTrim();

  // The process's trimmer: the allocator's trim over /proc/self/statm and its bytes in use
  // (mallinfo2), checks 250 ms after work ends; it also fixes the allocator's thresholds (blocks
  // of 4 MiB and more mapped on their own). Lives until the process ends.
  static MemoryTrim& process();

  // Called at the end of each request and of other sizeable work (a poll of the host service).
  void workEnded() noexcept;

  // Whether a resident set of `resident` bytes is worth a trim when it was `baseline` after the
  // last one: grown by at least 8 MiB and by a quarter.
  static bool worthTrimming(std::uint64_t resident, std::uint64_t baseline);

  // Checks done and trims run so far (for tests).
  std::uint64_t checks() const { return checks_; }
  std::uint64_t trims() const { return trims_; }

 private:
  void run();
  void check();

  Hooks hooks_;
  std::chrono::milliseconds settle_;
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> checks_{0};
  std::atomic<std::uint64_t> trims_{0};
  // Touched by the worker only: the resident set after the last trim (or less, seen since),
  // and the bytes in use at the last trim.
  std::uint64_t baseline_ = 0;
  std::uint64_t inUseAtTrim_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
};

}  // namespace keelbridge::Http
