// Blocking work handed to a pool: the value, the failure and the thread each part runs on, and
// a loop torn down the moment its coroutine has the answer.
#include "Clients/ClientServiceSupport.hpp"

#include "BridgeTestSupport.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace bridge_test;
using keelbridge::runOnPool;

TEST(RunOnPool, ValueVoidAndFailureComeBackOnTheCallersLoop) {
  asio::thread_pool pool(2);
  asio::io_context ioc;
  const auto loopThread = std::this_thread::get_id();
  int value = 0;
  bool ranElsewhere = false, resumedHere = true, voidRan = false;
  std::string failure;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto compute = [&] {
      ranElsewhere = std::this_thread::get_id() != loopThread;
      return 42;
    };
    value = co_await runOnPool(pool, compute);
    resumedHere = resumedHere && std::this_thread::get_id() == loopThread;
    auto nothing = [&] { voidRan = true; };
    co_await runOnPool(pool, nothing);
    resumedHere = resumedHere && std::this_thread::get_id() == loopThread;
    auto fail = []() -> std::string { throw std::runtime_error("disk full"); };
    try {
      co_await runOnPool(pool, fail);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    resumedHere = resumedHere && std::this_thread::get_id() == loopThread;
  }, asio::detached);
  ioc.run();  // the pending work keeps the loop running
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(ranElsewhere);
  EXPECT_TRUE(voidRan);
  EXPECT_EQ(failure, "disk full");
  EXPECT_TRUE(resumedHere);
}

// A value slow to drop on the pool: the pool thread drops its moved-from copy after handing
// the answer over, which leaves time for the caller's loop to be gone by then.
thread_local bool onPool = false;

struct SlowToDrop {
  int round = 0;
  SlowToDrop() = default;
  explicit SlowToDrop(int r) : round(r) {}
  SlowToDrop(SlowToDrop&&) = default;
  SlowToDrop& operator=(SlowToDrop&&) = default;
  ~SlowToDrop() {
    if (onPool) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// A server stops and destroys its loop as soon as the last request is answered; the pool thread
// that produced the answer must hold nothing of that loop by then.
TEST(RunOnPool, ALoopDestroyedRightAfterTheAnswerIsNotReachedFromThePool) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 20; ++round) {
    auto ioc = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*ioc);
    std::thread loop([&] { ioc->run(); });
    std::promise<int> answer;
    asio::co_spawn(*ioc, [&]() -> asio::awaitable<void> {
      auto compute = [round] {
        onPool = true;
        return SlowToDrop(round);
      };
      auto value = co_await runOnPool(pool, compute);
      answer.set_value(value.round);
    }, asio::detached);
    ASSERT_EQ(answer.get_future().get(), round);
    ioc->stop();
    loop.join();
    work.reset();
    ioc.reset();
  }
  pool.join();
}
