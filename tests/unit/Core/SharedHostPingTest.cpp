#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Utilities/Server/SharedHostPing.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> sleepFor(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A host ping that takes `duration` and fails while `failing` is set; it records its starts.
struct FakeHostPing {
  Clock::duration duration = 50ms;
  bool failing = false;
  std::vector<Clock::time_point> starts;
  std::function<asio::awaitable<void>()> function() {
    return [this]() -> asio::awaitable<void> {
      starts.push_back(Clock::now());
      bool fail = failing;
      co_await sleepFor(duration);
      if (fail) throw std::runtime_error("host down");
    };
  }
};

struct Outcome {
  Clock::time_point asked, answered;
  std::string failure;
};

// Runs `requests` callers, the i-th asking after delays[i]; returns what each saw.
std::vector<Outcome> run(SharedHostPing& shared, const std::vector<Clock::duration>& delays,
                         std::chrono::milliseconds timeout = 1000ms) {
  asio::io_context io;
  std::vector<Outcome> outcomes(delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await sleepFor(delays[i]);
          outcomes[i].asked = Clock::now();
          try {
            co_await shared.ping(timeout);
          } catch (const std::exception& e) {
            outcomes[i].failure = e.what();
          }
          outcomes[i].answered = Clock::now();
        },
        asio::detached);
  io.run();
  return outcomes;
}

}  // namespace

TEST(SharedHostPing, ABurstSharesPingsAndNoAnswerPredatesItsRequest) {
  FakeHostPing host;
  SharedHostPing shared(host.function());
  std::vector<Clock::duration> delays(40, 0ms);
  for (int i = 20; i < 40; ++i) delays[i] = 10ms;  // while the first ping is out
  auto outcomes = run(shared, delays);
  for (const auto& o : outcomes) EXPECT_EQ(o.failure, "");
  // The first ping serves the first 20; the late 20 wait for the next one.
  ASSERT_EQ(host.starts.size(), 2u);
  EXPECT_EQ(shared.pingsSent(), 2u);
  for (const auto& o : outcomes) {
    // Some ping started at or after the request and ended before the answer.
    bool served = false;
    for (auto start : host.starts) served |= start >= o.asked && start + host.duration <= o.answered;
    EXPECT_TRUE(served);
  }
}

TEST(SharedHostPing, FailuresReachTheirRoundOnlyAndTheBoundHolds) {
  FakeHostPing host;
  host.failing = true;
  SharedHostPing shared(host.function());
  auto failed = run(shared, {0ms, 0ms});
  for (const auto& o : failed) EXPECT_EQ(o.failure, "host down");
  host.failing = false;
  auto fine = run(shared, {0ms});
  EXPECT_EQ(fine[0].failure, "");

  // Callers of a slow ping, the one it went for and one that joined while it was out, get the
  // time-out text within their bound.
  host.duration = 400ms;
  auto late = run(shared, {0ms, 10ms}, 100ms);
  for (const auto& o : late) {
    EXPECT_NE(o.failure.find("did not answer the health ping within 100 ms"), std::string::npos);
    EXPECT_LT(o.answered - o.asked, 300ms);
  }
}

TEST(SharedHostPing, EachEventLoopKeepsItsOwnRounds) {
  // Two loops on two threads: a burst on each, read in one pass of its loop, is served by one
  // ping of that loop's own.
  std::mutex mutex;
  std::map<std::thread::id, int> starts;
  SharedHostPing shared([&]() -> asio::awaitable<void> {
    {
      std::lock_guard lock(mutex);
      ++starts[std::this_thread::get_id()];
    }
    co_await sleepFor(30ms);
  });
  std::vector<std::vector<Outcome>> outcomes(2);
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    loops.emplace_back([&, i] { outcomes[i] = run(shared, std::vector<Clock::duration>(20, 0ms)); });
  for (auto& loop : loops) loop.join();
  for (const auto& loop : outcomes)
    for (const auto& o : loop) EXPECT_EQ(o.failure, "");
  EXPECT_EQ(shared.pingsSent(), 2u);
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& [thread, count] : starts) EXPECT_EQ(count, 1);
}
