/*
 * Checks a limiter that lets a fixed number of coroutine bodies run at once. withSlot waits for a
 * free slot, runs the body, passes its value or exception on, and gives the slot back. The tests
 * run callers on asio loops and then compare the free slots with the limit, since a slot that was
 * not returned would show up there.
 */
#include "Utilities/Bridge/VMLifecycleAdmission.hpp"

#include "BridgeTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace bridge_test;
using keelbridge::VMLifecycleAdmission;

TEST(VMLifecycleAdmission, LimitFollowsTheProcessorCount) {
  // The limit is a quarter of the processors, rounded down and at least 2: 11 gives 2, 12 and 15
  // give 3, and 16 gives 4.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 2}, {4, 2}, {7, 2}, {8, 2}, {10, 2}, {11, 2},
                                                         {12, 3}, {15, 3}, {16, 4}, {32, 8}};
  for (auto [processors, limit] : cases)
    EXPECT_EQ(VMLifecycleAdmission::limitForProcessorCount(processors), limit) << processors;
  EXPECT_EQ(VMLifecycleAdmission::preStartInjectionAdmission().limit(), 1);
  // The shared limiter depends on the machine running the test, so only the lower bound can be
  // checked.
  EXPECT_GE(VMLifecycleAdmission::shared().limit(), 2);
}

TEST(VMLifecycleAdmission, ThirdBodyStartsOnlyWhenOneOfTwoEnds) {
  asio::io_context ioc;
  VMLifecycleAdmission admission(2);
  std::vector<std::string> log;
  auto body = [&](std::string name, std::chrono::milliseconds d) -> asio::awaitable<void> {
    // Named: GCC 12 destroys a temporary closure with non-trivial captures twice when it
    // appears inside a co_await expression.
    auto operation = [&, name, d]() -> asio::awaitable<void> {
      log.push_back("start " + name);
      co_await sleepFor(d);
      log.push_back("end " + name);
    };
    co_await admission.withSlot(std::move(operation));
  };
  asio::co_spawn(ioc, body("a", 300ms), asio::detached);  // far beyond b and c, even on a loaded machine
  asio::co_spawn(ioc, body("b", 5ms), asio::detached);
  asio::co_spawn(ioc, body("c", 1ms), asio::detached);
  ioc.run();
  // "a" and "b" take both slots, so "c" starts only after "b" ends at about 5 ms. It also finishes
  // while "a" still holds its slot, which shows that one free slot is enough.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "end b", "start c", "end c", "end a"}));
  EXPECT_EQ(admission.available(), 2);
}

TEST(VMLifecycleAdmission, BodyValueAndErrorPassThroughAndTheSlotComesBack) {
  VMLifecycleAdmission admission(1);
  int value = runAwaitable(admission.withSlot([]() -> asio::awaitable<int> { co_return 42; }));
  EXPECT_EQ(value, 42);
  // With a limit of 1 this call could not get in if the first body had kept its slot.
  EXPECT_THROW(runAwaitable(admission.withSlot([]() -> asio::awaitable<void> {
                 throw std::logic_error("boom");
                 // Never reached, but it makes the lambda a coroutine. Without it the exception
                 // would be thrown by the plain call, not through the awaitable.
                 co_return;
               })),
               std::logic_error);
  EXPECT_EQ(admission.available(), 1);
}

TEST(VMLifecycleAdmission, CancelledQueuedCallerNeverRunsItsBody) {
  asio::io_context ioc;
  VMLifecycleAdmission admission(1);
  asio::cancellation_signal signal;
  bool cancelledBodyRan = false, cancelledFailed = false;
  std::vector<int> served;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // This outer body holds the only slot, so the three callers spawned inside it all have to
    // queue.
    co_await admission.withSlot([&]() -> asio::awaitable<void> {
      asio::co_spawn(ioc, admission.withSlot([&]() -> asio::awaitable<void> {
        cancelledBodyRan = true;
        co_return;
      }), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { cancelledFailed = e != nullptr; }));
      for (int i = 0; i < 2; ++i)
        asio::co_spawn(ioc, admission.withSlot([&, i]() -> asio::awaitable<void> {
          served.push_back(i);
          co_return;
        }), asio::detached);
      // The pause hands the loop to the spawned callers, so they are queued before the signal is
      // sent.
      co_await sleepFor(2ms);
      signal.emit(asio::cancellation_type::terminal);
      co_await sleepFor(2ms);
      // Three callers queued and one was cancelled, which leaves two. The outer body still holds
      // the slot, so none is free.
      EXPECT_EQ(admission.waiting(), 2u);
      EXPECT_EQ(admission.available(), 0);
    });
  }, asio::detached);
  ioc.run();
  EXPECT_FALSE(cancelledBodyRan);
  EXPECT_TRUE(cancelledFailed);
  // The remaining callers are served in the order they arrived, undisturbed by the cancelled one
  // ahead of them.
  EXPECT_EQ(served, (std::vector<int>{0, 1}));
  EXPECT_EQ(admission.available(), 1);
}

TEST(VMLifecycleAdmission, LimitOneNeverRunsTwoBodiesAtOnce) {
  asio::io_context ioc;
  VMLifecycleAdmission admission(1);
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  // Each caller has its own strand, so the four threads could run bodies in parallel; the limiter
  // alone keeps them apart.
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(asio::make_strand(ioc), admission.withSlot([&]() -> asio::awaitable<void> {
      int now = ++inside;
      if (now > maxInside) maxInside = now;
      // Suspending while inside gives the other callers a chance to enter if the limit did not
      // hold.
      co_await sleepFor(100us);
      --inside;
      ++done;
    }), asio::detached);
  runThreads(ioc, 4);
  EXPECT_EQ(done, 20);
  EXPECT_EQ(maxInside, 1);
}
