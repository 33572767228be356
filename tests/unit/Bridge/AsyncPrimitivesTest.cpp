/*
 * Runs coroutines on a local io_context to check the one-shot event, the first-in-first-out
 * semaphore and the two run-to-the-end combinators. Coroutines spawned from outside the loop do
 * nothing until it is run or polled, so a test can line up its waiters first. On one thread, short
 * sleeps then put the steps in order: waiters suspend, a driver coroutine wakes, and it sets,
 * releases or cancels. Results land in locals captured by reference, so these must outlive the
 * loop's run. The two multi-threaded semaphore tests use strands and atomics instead, and check
 * totals or grant order.
 */
#include "Utilities/Server/AsyncPrimitives.hpp"

#include "BridgeTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

using namespace bridge_test;
using keelbridge::FifoSemaphore;
using keelbridge::OneShotEvent;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An exception_ptr can only be inspected by rethrowing it, hence the throw and catch. A null
// pointer, a system_error with another code and any other exception type all give false, so a
// plain success never passes for a cancellation.
bool isAborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Spawns `body` on `ioc` and records how it ended.
struct Outcome {
  // Stays false while the coroutine is still suspended, which tells "not finished" apart from
  // "finished without error".
  bool done = false;
  // Null both before the end and after a normal return, so it means success only once done is
  // true.
  std::exception_ptr error;
};

// The completion handler keeps a reference to `out`, so `out` must live until the loop has run the
// handler.
template <class Executor>
void spawnRecorded(Executor ex, asio::awaitable<void> body, Outcome& out) {
  asio::co_spawn(ex, std::move(body), [&out](std::exception_ptr e) {
    out.done = true;
    out.error = e;
  });
}

}  // namespace

TEST(OneShotEvent, WakesEveryWaiterInArrivalOrderAndLaterWaitsReturnAtOnce) {
  asio::io_context ioc;
  OneShotEvent event;
  std::vector<int> order;
  // The three waiters are queued before the setter and suspend in index order, which fixes the
  // arrival order as 0, 1, 2.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      co_await event.wait();
      order.push_back(i);
    }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(5ms);
    // After 5 ms all three are suspended, so an entry here would mean that a wait returned before
    // the event was set.
    EXPECT_TRUE(order.empty());
    event.set();
    event.set();  // a second set changes nothing
    co_await event.wait();  // returns at once, before the woken waiters get to run
    order.push_back(99);
  }, asio::detached);
  ioc.run();
  // 99 comes first because set() does not resume waiters inline: the setter runs on through its
  // own wait and push, and only then does the single thread reach 0, 1 and 2.
  EXPECT_EQ(order, (std::vector<int>{99, 0, 1, 2}));
  EXPECT_TRUE(event.isSet());
}

TEST(OneShotEvent, WaitForReportsSetOrTimeout) {
  OneShotEvent event;
  // Nothing sets the event here, so the 10 ms run out and the result is false.
  EXPECT_FALSE(runAwaitable(event.waitFor(10ms)));
  asio::io_context ioc;
  bool result = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { result = co_await event.waitFor(10s); }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(5ms);
    event.set();
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  ioc.run();
  EXPECT_TRUE(result);
  // run() returns only when no work is left, so a 10 s timer still pending after the set at 5 ms
  // would push the elapsed time past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OneShotEvent, CancelledTimedWaitFailsInsteadOfReportingATimeout) {
  asio::io_context ioc;
  OneShotEvent event;
  Outcome outcome;
  bool returned = false;
  asio::cancellation_signal signal;
  // The captures live in the closure, not in the coroutine frame, so the closure is a named local
  // that outlives ioc.run().
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.waitFor(10s);
    returned = true;
  };
  asio::co_spawn(ioc, waiter(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
    outcome.done = true;
    outcome.error = e;
  }));
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    // Emitting from a coroutine on the same single-threaded loop matters, since a cancellation
    // signal must not be used concurrently with the operation it cancels.
    signal.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  auto start = std::chrono::steady_clock::now();
  ioc.run();
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(isAborted(outcome.error));
  // False shows that the wait threw. A wait that reported the cancellation as a timeout would have
  // returned normally and set the flag.
  EXPECT_FALSE(returned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OneShotEvent, CancelledWaiterLeavesAndOthersStillWake) {
  asio::io_context ioc;
  OneShotEvent event;
  Outcome cancelled, other;
  asio::cancellation_signal signal;
  // Only this waiter is bound to the signal's slot; the second one is spawned without a slot, so
  // the emit cannot reach it.
  asio::co_spawn(ioc, event.wait(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
    cancelled.done = true;
    cancelled.error = e;
  }));
  spawnRecorded(ioc.get_executor(), event.wait(), other);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    signal.emit(asio::cancellation_type::terminal);
    // The cancelled waiter's handler needs a turn on the loop before its outcome can be checked,
    // and the event must still be unset at that point.
    co_await sleepFor(2ms);
    EXPECT_TRUE(cancelled.done);
    EXPECT_FALSE(other.done);
    event.set();
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(cancelled.done);
  EXPECT_TRUE(isAborted(cancelled.error));
  ASSERT_TRUE(other.done);
  EXPECT_FALSE(other.error);
}

TEST(OneShotEvent, DestroyingTheEventFailsItsWaiters) {
  asio::io_context ioc;
  Outcome waiter;
  {
    // Held by pointer in an inner block so that the event dies at the closing brace while its
    // waiter is still suspended.
    auto event = std::make_unique<OneShotEvent>();
    spawnRecorded(ioc.get_executor(), event->wait(), waiter);
    // poll() runs the waiter up to its suspension and returns without blocking. Without it the
    // coroutine would first touch the event after its destruction.
    ioc.poll();
  }
  // Gives the waiter its turn to resume with the error and to record it.
  ioc.run();
  ASSERT_TRUE(waiter.done);
  EXPECT_TRUE(isAborted(waiter.error));
}

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
  asio::io_context ioc;
  FifoSemaphore semaphore(1);
  std::vector<int> order;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Takes the only permit, so all five coroutines spawned next have to queue.
    auto held = co_await semaphore.acquire();
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
        // The permit lives until the coroutine ends, so it spans the sleep and its destruction
        // lets the next waiter in.
        auto permit = co_await semaphore.acquire();
        order.push_back(i);
        co_await sleepFor(1ms);
      }, asio::detached);
    co_await sleepFor(5ms);
    EXPECT_EQ(semaphore.waiting(), 5u);
    // A newcomer queues behind the waiters even at the moment a permit is freed.
    EXPECT_FALSE(semaphore.tryAcquire().held());
    held.release();
    // The freed permit already belongs to waiter 0, although that coroutine has not run yet, so
    // there is still nothing to take.
    EXPECT_FALSE(semaphore.tryAcquire().held());
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Exactly 1 also shows that `held`, released by hand above, did not give its permit back a
  // second time when it was destroyed.
  EXPECT_EQ(semaphore.available(), 1);
}

TEST(FifoSemaphore, CancelledWaiterLeavesTheLineWithoutLosingAWakeUp) {
  asio::io_context ioc;
  FifoSemaphore semaphore(1);
  Outcome cancelled, next;
  asio::cancellation_signal signal;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Kept to the end of this coroutine, so both waiters stay queued during the checks and the
    // next one is served only when `held` is destroyed.
    auto held = co_await semaphore.acquire();
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await semaphore.acquire(); },
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     cancelled.done = true;
                     cancelled.error = e;
                   }));
    spawnRecorded(ioc.get_executor(), [&]() -> asio::awaitable<void> { co_await semaphore.acquire(); }(), next);
    co_await sleepFor(2ms);
    EXPECT_EQ(semaphore.waiting(), 2u);
    signal.emit(asio::cancellation_type::terminal);
    co_await sleepFor(2ms);
    // The cancelled waiter is gone from the count although no permit was freed; the other one
    // keeps its place.
    EXPECT_EQ(semaphore.waiting(), 1u);
    EXPECT_EQ(semaphore.available(), 0);
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(isAborted(cancelled.error));
  ASSERT_TRUE(next.done);
  EXPECT_FALSE(next.error);
  // The second waiter drops the permit it acquired at once, so the count is back to its start
  // value.
  EXPECT_EQ(semaphore.available(), 1);
}

TEST(FifoSemaphore, CancelledRightAfterTheHandOverPassesThePermitOn) {
  asio::io_context ioc;
  FifoSemaphore semaphore(1);
  Outcome first, second;
  asio::cancellation_signal signal;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto held = co_await semaphore.acquire();
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await semaphore.acquire(); },
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     first.done = true;
                     first.error = e;
                   }));
    spawnRecorded(ioc.get_executor(), [&]() -> asio::awaitable<void> { co_await semaphore.acquire(); }(), second);
    co_await sleepFor(2ms);
    // The permit goes to the first waiter, which is cancelled before it gets to run.
    held.release();
    // Follows the release without a suspension in between, so on this single thread the first
    // waiter owns the permit but cannot have resumed.
    signal.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(isAborted(first.error));
  // If the cancelled waiter kept or dropped its permit, the second one would never finish.
  ASSERT_TRUE(second.done);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(semaphore.available(), 1);
}

TEST(FifoSemaphore, AlreadyCancelledCallerTakesNothing) {
  asio::io_context ioc;
  FifoSemaphore semaphore(2);
  Outcome out;
  asio::cancellation_signal signal;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Let the semaphore see the cancellation itself rather than the coroutine machinery.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The coroutine cancels itself while running, so no operation is interrupted; the request is
    // merely remembered in its cancellation state.
    signal.emit(asio::cancellation_type::terminal);
    // Must throw although two permits are free, so the cancellation check comes before the permit
    // is taken.
    co_await semaphore.acquire();
  }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
    out.done = true;
    out.error = e;
  }));
  ioc.run();
  EXPECT_TRUE(isAborted(out.error));
  EXPECT_EQ(semaphore.available(), 2);
}

// 100 acquirers on a multi-threaded loop, some of them cancelled at random moments: every one
// that is not cancelled gets a permit, never more than the limit at once, none is lost.
TEST(FifoSemaphore, HundredConcurrentAcquirersOnManyThreadsLoseNoWakeUp) {
  asio::io_context ioc;
  FifoSemaphore semaphore(3);
  std::atomic<int> inside{0}, maxInside{0}, granted{0}, aborted{0}, finished{0};
  // The fixed seed repeats the same deadlines in each run; the thread scheduling still varies.
  std::mt19937 rng(42);
  for (int i = 0; i < 100; ++i) {
    // True for 0, 7, 14 up to 98, which makes 15 of the 100 acquirers.
    const bool withDeadline = i % 7 == 0;
    const auto deadline = std::chrono::microseconds(rng() % 3000);
    // A strand per acquirer keeps the two branches of its `||` from running at the same time,
    // while different acquirers still run in parallel. The loop's values are captured by copy
    // because they are gone when the coroutine runs.
    asio::co_spawn(asio::make_strand(ioc), [&, withDeadline, deadline]() -> asio::awaitable<void> {
      auto body = [&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire();
        int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once the value is stored or another thread has stored one at least as high.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        ++granted;
        // Declared after `permit` and so destroyed before it: the count drops before the permit is
        // passed on. In the other order the next holder could be counted early and push the
        // maximum above 3.
        struct Leave {
          std::atomic<int>& count;
          ~Leave() { --count; }
        } leave{inside};
        co_await sleepFor(std::chrono::microseconds(200));
      };
      try {
        // The side that finishes first cancels the other. A deadline that passes first therefore
        // cancels the acquire or the sleep inside the body.
        if (withDeadline) co_await (body() || sleepFor(deadline));
        else co_await body();
      } catch (const boost::system::system_error&) {
        ++aborted;
      }
      ++finished;
    }, asio::detached);
  }
  runThreads(ioc, 4);
  EXPECT_EQ(finished, 100);
  EXPECT_LE(maxInside, 3);
  // At worst all 15 acquirers with a deadline give up before their grant, which leaves 85.
  EXPECT_GE(granted, 100 - 15);
  // `||` absorbs the error of the side it cancels, so a missed deadline ends normally and does not
  // reach the catch.
  EXPECT_EQ(aborted, 0);
  EXPECT_EQ(semaphore.available(), 3);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

// Arrival order holds across threads: acquirers queue one by one, the grants follow that order.
TEST(FifoSemaphore, GrantsFollowArrivalOrderOnAMultiThreadedLoop) {
  asio::io_context ioc;
  // Keeps run() from returning on the four threads while no coroutine has been spawned yet.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  FifoSemaphore semaphore(1);
  // Holding the only permit keeps every acquirer queued until the whole line has formed.
  auto held = semaphore.tryAcquire();
  ASSERT_TRUE(held.held());
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> finished{0};
  for (int i = 0; i < 100; ++i) {
    // The spin after this spawn waits until the new acquirer is counted as waiting before the next
    // is started. Without it four threads could queue them in another order than `i`.
    asio::co_spawn(asio::make_strand(ioc), [&, i]() -> asio::awaitable<void> {
      auto permit = co_await semaphore.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
      ++finished;
    }, asio::detached);
    while (semaphore.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // Starts the chain: each holder's permit is released as its coroutine ends, which grants the
  // next one.
  held.release();
  // Lets the threads leave run() once the last coroutine is done, so that the joins can return.
  guard.reset();
  for (auto& t : threads) t.join();
  // Fatal on failure, because the loop below indexes 100 entries of `order`.
  ASSERT_EQ(finished, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunBothToTheEnd, AFailureNeitherCancelsTheOtherNorHidesTheFirstTasksFailure) {
  struct Case {
    bool firstFails, secondFails;
    const char* reported;  // none when both succeed
  };
  // All four combinations; when both fail, the first argument's error is the one expected.
  for (const auto& c : {Case{false, false, nullptr}, Case{true, false, "first"}, Case{false, true, "second"},
                        Case{true, true, "first"}}) {
    asio::io_context ioc;
    bool firstEnded = false, secondEnded = false;
    // The failing side fails at once; the other still sleeps, and must still finish.
    auto task = [](bool fails, const char* name, bool& ended) -> asio::awaitable<void> {
      if (fails) throw std::runtime_error(name);
      co_await sleepFor(20ms);
      ended = true;
    };
    Outcome out;
    spawnRecorded(ioc.get_executor(),
                  keelbridge::runBothToTheEnd(task(c.firstFails, "first", firstEnded),
                                              task(c.secondFails, "second", secondEnded)),
                  out);
    ioc.run();
    ASSERT_TRUE(out.done);
    // With {true, false} the first task throws before its flag is set, while the second sleeps its
    // 20 ms out and still sets its own.
    EXPECT_EQ(firstEnded, !c.firstFails);
    EXPECT_EQ(secondEnded, !c.secondFails);
    if (!c.reported) {
      EXPECT_FALSE(out.error);
      continue;
    }
    ASSERT_TRUE(out.error);
    try {
      std::rethrow_exception(out.error);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.reported);
    }
  }
}

TEST(RunAllToTheEnd, EveryTaskRunsAtOnceToItsEndAndTheFirstFailureInOrderIsReported) {
  // Five tasks, the 2nd and 4th failing after a sleep, the 5th at once: every task has started
  // before any sleeper wakes, every sleeper ends, and the 2nd task's failure is reported.
  asio::io_context ioc;
  int started = 0;
  // -1 marks a task that never slept; the others store how many tasks had started when they woke.
  std::vector<int> startedWhenWoken(5, -1);
  auto task = [&](std::size_t i, bool fails, std::chrono::milliseconds delay) -> asio::awaitable<void> {
    ++started;
    if (delay.count() > 0) {
      co_await sleepFor(delay);
      startedWhenWoken[i] = started;
    }
    if (fails) throw std::runtime_error("task " + std::to_string(i));
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(task(0, false, 30ms));
  tasks.push_back(task(1, true, 40ms));
  tasks.push_back(task(2, false, 20ms));
  // Fails at 10 ms, well before task 1 at 40 ms, so reporting by time instead of by position would
  // show up in the final check.
  tasks.push_back(task(3, true, 10ms));
  tasks.push_back(task(4, true, 0ms));
  Outcome out;
  spawnRecorded(ioc.get_executor(), keelbridge::runAllToTheEnd(std::move(tasks)), out);
  ioc.run();
  ASSERT_TRUE(out.done);
  // Each sleeper saw all five tasks started; running them one after another would give 1 for task
  // 0.
  EXPECT_EQ(startedWhenWoken, (std::vector<int>{5, 5, 5, 5, -1}));
  ASSERT_TRUE(out.error);
  try {
    std::rethrow_exception(out.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1");
  }
}
