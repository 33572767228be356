#pragma once
// Awaitable wake-up primitives shared by the server's actors: a one-shot event and a counting
// semaphore that serves its waiters first come, first served.
//
// Concurrency: each primitive keeps its state behind a std::mutex held only for short critical
// sections. Waiters are resumed by posting their completion to their own executor (never inline
// in the waker), so set() and release() may be called from any thread. A waiting coroutine can
// be cancelled through its cancellation slot (for example by losing an `a || b` race): it leaves
// the queue and its co_await throws boost::system::system_error(operation_aborted).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace keelbridge {

namespace async_detail {
struct WaitQueue;
}

// An event that is set once and stays set. wait() completes when it is set; every waiter is
// woken, in arrival order.
class OneShotEvent {
 public:
  OneShotEvent();
  ~OneShotEvent();
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Sets the event and wakes every waiter; later calls do nothing.
  void set();
  bool isSet() const;

  // Completes at once when the event is set, else when set() is called. Throws
  // system_error(operation_aborted) when the calling coroutine is (or becomes) cancelled.
  boost::asio::awaitable<void> wait();

  // wait() bounded by `timeout`: true when the event was set, false when the time ran out.
  boost::asio::awaitable<bool> waitFor(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// Counting semaphore with a first-in-first-out line of waiters. A freed permit goes straight to
// the oldest waiter, so a newcomer never overtakes a queued caller.
class FifoSemaphore {
 public:
  // One held permit; gives it back when destroyed (or on release()).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    bool held() const noexcept { return static_cast<bool>(queue_); }
    void release() noexcept;

   private:
    friend class FifoSemaphore;
    explicit Permit(std::shared_ptr<async_detail::WaitQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<async_detail::WaitQueue> queue_;
  };

  explicit FifoSemaphore(std::int64_t permits);
  ~FifoSemaphore();
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Takes a permit, waiting at the end of the line when none is free. Fails at once, taking
  // nothing, when the caller is already cancelled; a caller cancelled while queued leaves the
  // line; a caller cancelled right after being handed a permit passes it on and fails. The
  // failure is system_error(operation_aborted).
  boost::asio::awaitable<Permit> acquire();

  // A permit when one is free and nobody waits; an empty Permit otherwise.
  Permit tryAcquire();

  std::int64_t limit() const noexcept { return limit_; }
  std::int64_t available() const;
  std::size_t waiting() const;

 private:
  std::int64_t limit_;
  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// Runs both tasks at once and lets each run to its end, whichever fails (neither is cancelled
// by the other's failure); then rethrows the first task's failure, else the second's.
boost::asio::awaitable<void> runBothToTheEnd(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

// Runs all the tasks at once and lets each run to its end; then rethrows the failure of the
// first task in order that failed.
boost::asio::awaitable<void> runAllToTheEnd(std::vector<boost::asio::awaitable<void>> tasks);

}  // namespace keelbridge
