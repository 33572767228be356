/*
 * Checks how an exec session ends: ExitLatch holds the one outcome of waiting for the exit code,
 * and ExecHijackCompletion::run orders the recording, flushing and closing around it. The latch
 * tests cover a result against a time-out. The order tests give run() steps that only sleep and
 * note their names, then compare the notes twice: when run() returned and when the event loop had
 * nothing left to do.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Routes/Containers/ExecHijackCompletion.hpp"
#include "StreamsTestSupport.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;
using Outcome = ExitLatch::Outcome;
using ExecHijackCompletion::OutputEnd;
namespace asio = boost::asio;

TEST(ExitLatch, FirstResultWins) {
  ExitLatch latch;
  latch.finish(Outcome::resolved(0));
  latch.finish(Outcome::timedOut());
  // A bound of zero still yields the stored result, because a finished latch is read before any
  // time-out can apply.
  EXPECT_EQ(kbtest::runAwaitable(latch.value(0ns)), Outcome::resolved(0));
  EXPECT_NE(Outcome::resolved(std::nullopt), Outcome::resolved(0));
}

// A time-out does not just end the wait, it settles the latch: the exit code 3 that arrives later
// is dropped, and each later wait gets the time-out as well.
TEST(ExitLatch, TimeOutComesFirstAndStays) {
  ExitLatch latch;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kbtest::runAwaitable(latch.value(50ms)), Outcome::timedOut());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  latch.finish(Outcome::resolved(3));
  // No bound is given here, so this returns only because the latch is already settled; otherwise
  // it would wait for a result that never comes.
  EXPECT_EQ(kbtest::runAwaitable(latch.value(std::nullopt)), Outcome::timedOut());
}

TEST(ExitLatch, ResultBeforeTheBound) {
  ExitLatch latch;
  auto wait = [&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    // The lambda is passed uncalled so that co_spawn keeps the closure alive for as long as the
    // coroutine runs. The result comes after about 20ms, far inside the 10s bound.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await streams_test::sleepFor(20ms);
          latch.finish(Outcome::resolved(3));
        },
        asio::detached);
    co_return co_await latch.value(10s);
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kbtest::runAwaitable(wait()), Outcome::resolved(3));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the timer must not hold the loop";
}

// The order of the completion's calls, by output end and exit time.
struct Case {
  const char* name;
  OutputEnd end;
  std::chrono::milliseconds exitAfter;
  std::chrono::milliseconds outputAfter;
  std::chrono::milliseconds bound;
  std::vector<std::string> expected;  // as seen once everything has run
  std::vector<std::string> byReturn;  // as seen when run() returned
};

class CompletionOrder : public ::testing::TestWithParam<Case> {};

TEST_P(CompletionOrder, CallsInOrder) {
  const auto& c = GetParam();
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> atReturn;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  };
  asio::io_context ioc;
  ExecHijackCompletion::Steps steps;
  steps.waitForExit = [&]() -> asio::awaitable<std::optional<std::int32_t>> {
    co_await streams_test::sleepFor(c.exitAfter);
    note("exit");
    co_return 7;
  };
  steps.awaitOutputEnd = [&]() -> asio::awaitable<OutputEnd> {
    co_await streams_test::sleepFor(c.outputAfter);
    note("output-end");
    co_return c.end;
  };
  steps.recordExit = [&](std::optional<std::int32_t> code) -> asio::awaitable<void> {
    note("recordExit(" + (code ? std::to_string(*code) : std::string("none")) + ")");
    // Even with nothing to await, a co_return is needed: it makes the lambda a coroutine, and
    // without it the function would end without returning its awaitable.
    co_return;
  };
  steps.recordStall = [&]() -> asio::awaitable<void> {
    note("recordStall");
    co_return;
  };
  steps.flush = [&]() -> asio::awaitable<void> {
    note("flush");
    co_return;
  };
  steps.close = [&]() -> asio::awaitable<void> {
    note("close");
    co_return;
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await ExecHijackCompletion::run(steps, c.bound);
        std::lock_guard lock(mutex);
        // Copied the moment run() returns, so work it left behind shows only in the full list.
        atReturn = calls;
      },
      asio::detached);
  // Returns when no work is left, including a late exit wait, so the full list is complete before
  // it is compared.
  ioc.run();
  EXPECT_EQ(calls, c.expected);
  EXPECT_EQ(atReturn, c.byReturn);
}

INSTANTIATE_TEST_SUITE_P(
    ExecHijackCompletion, CompletionOrder,
    ::testing::Values(
        Case{"exitWithinBound", OutputEnd::drained, 30ms, 0ms, 5s,
             {"output-end", "exit", "recordExit(7)", "flush", "close"},
             {"output-end", "exit", "recordExit(7)", "flush", "close"}},
        Case{"exitBeforeOutputEnd", OutputEnd::drained, 0ms, 30ms, 5s,
             {"exit", "output-end", "recordExit(7)", "flush", "close"},
             {"exit", "output-end", "recordExit(7)", "flush", "close"}},
        Case{"stall", OutputEnd::drained, 600ms, 0ms, 50ms,
             {"output-end", "recordStall", "flush", "close", "exit", "recordExit(7)"},
             {"output-end", "recordStall", "flush", "close"}},
        Case{"clientGone", OutputEnd::clientDisconnected, 60ms, 0ms, 5s,
             {"output-end", "close", "exit", "recordExit(7)"},
             {"output-end", "close", "exit", "recordExit(7)"}},
        Case{"noOutput", OutputEnd::noOutput, 60ms, 0ms, 5s,
             {"output-end", "exit", "recordExit(7)", "flush", "close"},
             {"output-end", "exit", "recordExit(7)", "flush", "close"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
