/*
 * Checks the store that keeps each container's exit code and finish time by id, and lets
 * coroutines wait for a code. A set overwrites and wakes the waiters, a seed only fills a gap, and
 * a remove clears the record so that the next run can be awaited. Plain reads are checked
 * directly, waits on a local loop, and the last test runs setters and waiters on four threads.
 */
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"

#include "BridgeTestSupport.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

using namespace bridge_test;
using keelbridge::ContainerExitCodeStore;

namespace {
// A fixed instant, so comparisons of finish times do not depend on the clock.
const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

TEST(ContainerExitCodeStore, RecordedCodeIsReadAndReturnedWithoutWaiting) {
  ContainerExitCodeStore store;
  EXPECT_FALSE(store.get("c1"));
  EXPECT_FALSE(store.finishedAt("c1"));
  store.set("c1", 3, when);
  EXPECT_EQ(store.get("c1"), 3);
  EXPECT_EQ(store.finishedAt("c1"), when);
  // Nothing on this fresh loop could set a code later, so the wait has to be answered from the
  // record.
  EXPECT_EQ(runAwaitable(store.waitForCode("c1")), 3);
  store.remove("c1");
  EXPECT_FALSE(store.get("c1"));
  EXPECT_FALSE(store.finishedAt("c1"));
}

TEST(ContainerExitCodeStore, TheHostsLastRunFillsInWhereNothingIsRecorded) {
  ContainerExitCodeStore store;
  hostservice::ContainerSnapshot host;
  host.configuration.id = "c1";
  EXPECT_FALSE(store.lastRun(host));
  host.lastExitStatus = 3;
  host.finishedDate = when;
  // The store is still empty here, so both values come from the snapshot.
  auto last = store.lastRun(host);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, 3);
  EXPECT_EQ(last->finishedAt, when);
  // A seed records the host's code once; a code recorded here wins over it.
  store.seed("c1", 3, std::nullopt);
  EXPECT_EQ(store.get("c1"), 3);
  EXPECT_FALSE(store.finishedAt("c1"));
  // Ignored as a whole: the code stays 3, and the new time does not fill the gap either.
  store.seed("c1", 4, when);
  EXPECT_EQ(store.get("c1"), 3);
  store.set("c1", 5, when + std::chrono::seconds(1));
  EXPECT_EQ(store.lastRun(host)->code, 5);
  EXPECT_EQ(store.lastRun(host)->finishedAt, when + std::chrono::seconds(1));
  EXPECT_EQ(runAwaitable(store.waitForCode("c1")), 5);
}

TEST(ContainerExitCodeStore, WaitersGetTheNextCodeInArrivalOrderAndRemoveWakesNobody) {
  asio::io_context ioc;
  ContainerExitCodeStore store;
  std::vector<std::pair<int, int>> woken;  // (waiter, code)
  auto waiter = [&](int n) -> asio::awaitable<void> { woken.emplace_back(n, co_await store.waitForCode("c")); };
  for (int i = 0; i < 3; ++i) asio::co_spawn(ioc, waiter(i), asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    // Three waiters are suspended at this point; they must neither wake nor be dropped by the
    // remove.
    store.remove("c");
    co_await sleepFor(2ms);
    EXPECT_TRUE(woken.empty());
    // A negative code is delivered like any other, so -1 cannot serve as a marker for "no code".
    store.set("c", -1, when);
    co_await sleepFor(2ms);
    // The next run: a waiter that arrives after the first code is resumed by the second set.
    store.remove("c");
    // Spawned after the remove; with -1 still recorded it would return at once instead of waiting
    // for 7.
    asio::co_spawn(ioc, waiter(3), asio::detached);
    co_await sleepFor(2ms);
    store.set("c", 7, when + std::chrono::seconds(1));
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(woken, (std::vector<std::pair<int, int>>{{0, -1}, {1, -1}, {2, -1}, {3, 7}}));
  EXPECT_EQ(store.finishedAt("c"), when + std::chrono::seconds(1));
}

TEST(ContainerExitCodeStore, SetAndWaitOnManyThreadsNeverMissEachOther) {
  asio::io_context ioc;
  ContainerExitCodeStore store;
  std::atomic<int> received{0};
  for (int i = 0; i < 100; ++i) {
    auto id = "c" + std::to_string(i);
    asio::co_spawn(asio::make_strand(ioc), [&, id, i]() -> asio::awaitable<void> {
      if (co_await store.waitForCode(id) == i) ++received;
    }, asio::detached);
    // Waiter and setter sit on separate strands, so either may come first; the waiter must get its
    // code in both orders.
    asio::co_spawn(asio::make_strand(ioc), [&, id, i]() -> asio::awaitable<void> {
      store.set(id, i, when);
      co_return;
    }, asio::detached);
  }
  runThreads(ioc, 4);
  EXPECT_EQ(received, 100);
}
