/*
 * Checks the race that runBounded holds between an operation and a sleep: true when the operation
 * ends first, false when the sleep does, whether by expiry or by an exception. The sleep can be
 * passed in as a function, so a test can watch its cancellation or make it fail. Each case runs on
 * a fresh event loop that returns only when no work is left, so a forgotten timer shows up as lost
 * time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "TestSupport.hpp"
#include "Utilities/Server/StartupHousekeeping.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(RunBounded, QuickOperationWinsAndCancelsTheTimer) {
  auto begin = std::chrono::steady_clock::now();
  std::atomic<bool> sleepCancelled{false};
  bool finished = test::run(StartupHousekeeping::runBounded(
      10s,
      [&](StartupHousekeeping::Duration d) -> asio::awaitable<void> {
        try {
          co_await sleepFor(d);
        } catch (...) {
          // Cancelling a pending timer wait makes it throw, so reaching this handler shows that
          // the sleep was stopped early.
          sleepCancelled = true;
          throw;
        }
      },
      []() -> asio::awaitable<void> { co_return; }));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sleepCancelled);
  // The event loop ran dry well before the 10 s bound: nothing was left waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(RunBounded, SlowOperationLosesButRunsToItsEnd) {
  std::atomic<bool> operationEnded{false};
  std::optional<bool> result;
  std::chrono::steady_clock::duration resultAfter{};
  auto begin = std::chrono::steady_clock::now();
  test::run([&]() -> asio::awaitable<void> {
    result = co_await StartupHousekeeping::runBounded(50ms, [&]() -> asio::awaitable<void> {
      co_await sleepFor(300ms);
      operationEnded = true;
    });
    // Taken inside the coroutine: measured after test::run, the time would include the whole 300
    // ms operation.
    resultAfter = std::chrono::steady_clock::now() - begin;
  }());
  // io.run() returns only once the operation has ended too.
  EXPECT_EQ(result, false);
  EXPECT_LT(resultAfter, 250ms);
  EXPECT_TRUE(operationEnded);
}

TEST(RunBounded, FailingSleepGivesFalseAtOnce) {
  bool finished = test::run(StartupHousekeeping::runBounded(
      10s, [](StartupHousekeeping::Duration) -> asio::awaitable<void> { throw std::runtime_error("no sleeping"); co_return; },
      []() -> asio::awaitable<void> { co_await sleepFor(100ms); }));
  EXPECT_FALSE(finished);
}

TEST(RunBounded, ZeroBoundResultDeliveredOnce) {
  for (int i = 0; i < 20; ++i) {
    bool finished = test::run(StartupHousekeeping::runBounded(0s, []() -> asio::awaitable<void> { co_return; }));
    (void)finished;  // either may win; the call returns exactly once
  }
  // An operation of 20 ms cannot beat a zero bound, so here the result is fixed.
  EXPECT_FALSE(test::run(
      StartupHousekeeping::runBounded(0s, []() -> asio::awaitable<void> { co_await sleepFor(20ms); })));
}
