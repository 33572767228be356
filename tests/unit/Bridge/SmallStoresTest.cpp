/*
 * Covers two in-memory stores that keep state per container. The first finds container details and
 * auto-remove marks by either of two ids; the second tracks restart attempts, growing delays, stop
 * marks and a generation number. Marks are taken with consume calls that read and clear in one
 * step, so that a single caller acts on each. A restart is bracketed by beginRestart and
 * endRestart, and a stop mark set beforehand makes beginRestart refuse.
 */
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using keelbridge::ContainerInfoCache;
using keelbridge::ContainerRestartState;

TEST(ContainerInfoCache, EntriesAreReachableByBothIdsAndRemovedTogether) {
  ContainerInfoCache cache;
  cache.set("hex", "native", "alpine:latest", {{"a", "b"}}, std::string("192.168.64.2"));
  ASSERT_TRUE(cache.get("hex"));
  EXPECT_EQ(cache.get("hex"), cache.get("native"));
  EXPECT_EQ(cache.get("native")->image, "alpine:latest");
  // Removing by one id has to drop the entry for the other id too, or a stale lookup would remain.
  cache.remove("native");
  EXPECT_FALSE(cache.get("hex"));
  EXPECT_FALSE(cache.get("native"));
  cache.remove("unknown");  // nothing happens
}

TEST(ContainerInfoCache, AutoRemoveMarkIsConsumedOnceFromEitherSide) {
  ContainerInfoCache cache;
  cache.markAutoRemove("hex", "native");
  EXPECT_TRUE(cache.consumeAutoRemove("hex"));
  // The pair shares one mark, so taking it through "hex" also uses it up for "native".
  EXPECT_FALSE(cache.consumeAutoRemove("native"));
  EXPECT_FALSE(cache.consumeAutoRemove("unknown"));

  // remove clears a mark even without an Info entry, in both directions.
  cache.markAutoRemove("hex2", "native2");
  cache.remove("native2");
  EXPECT_FALSE(cache.consumeAutoRemove("hex2"));
}

TEST(ContainerInfoCache, RacingConsumersGetExactlyOneTrue) {
  // A race shows only under some thread timings, hence many rounds, each with a new cache.
  for (int round = 0; round < 200; ++round) {
    ContainerInfoCache cache;
    cache.markAutoRemove("h", "n");
    std::atomic<int> winners{0};
    // The bool adds 0 or 1. A sum of 2 would mean both threads took the mark, and 0 that it was
    // lost.
    std::thread a([&] { winners += cache.consumeAutoRemove("h"); });
    std::thread b([&] { winners += cache.consumeAutoRemove("n"); });
    a.join();
    b.join();
    ASSERT_EQ(winners, 1);
  }
}

TEST(ContainerRestartState, BackoffDoublesUpToSixtySecondsAndRestartsAfterALongRun) {
  ContainerRestartState state;
  std::vector<std::uint64_t> delaysMs;
  // The flag tells whether the last run was a long one; false continues the series. The tenth
  // delay is 100 ms doubled nine times, 51200 ms, and the next doubling to 102400 ms is cut to
  // 60000 ms.
  for (int i = 0; i < 12; ++i) delaysMs.push_back(state.nextBackoffDelayNanoseconds("c", false) / 1'000'000);
  EXPECT_EQ(delaysMs, (std::vector<std::uint64_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000,
                                                  60000}));
  // A long run starts the series over: this call yields 100 ms and the one after it 200 ms.
  EXPECT_EQ(state.nextBackoffDelayNanoseconds("c", true), 100'000'000u);
  EXPECT_EQ(state.nextBackoffDelayNanoseconds("c", false), 200'000'000u);
}

TEST(ContainerRestartState, ResetForgetsEverythingAndRaisesTheGeneration) {
  ContainerRestartState state;
  // An id without any record has generation 0.
  EXPECT_TRUE(state.isCurrent("c", 0));
  EXPECT_EQ(state.nextAttempt("c"), 1);
  EXPECT_EQ(state.nextAttempt("c"), 2);
  state.markExplicitlyStopped("c");
  state.markPendingRestart("c");
  state.nextBackoffDelayNanoseconds("c", false);
  state.nextBackoffDelayNanoseconds("c", false);
  EXPECT_TRUE(state.isPendingRestart("c"));
  state.reset("c");
  EXPECT_EQ(state.count("c"), 0);
  EXPECT_FALSE(state.isPendingRestart("c"));
  EXPECT_FALSE(state.consumeExplicitlyStopped("c"));
  // Two delays were drawn before the reset, so without it this one would be 400 ms.
  EXPECT_EQ(state.nextBackoffDelayNanoseconds("c", false), 100'000'000u);
  EXPECT_EQ(state.currentGeneration("c"), 1);
  // Work that noted generation 0 before the reset can tell from this that it is out of date.
  EXPECT_FALSE(state.isCurrent("c", 0));
  EXPECT_TRUE(state.isCurrent("c", 1));
}

TEST(ContainerRestartState, AStopMarkAndARestartCommitExcludeEachOther) {
  ContainerRestartState state;
  // The mark first: the commit gives up and takes the mark.
  state.markExplicitlyStopped("c");
  // The refused commit also uses up the mark, which is why the consume below finds nothing.
  EXPECT_FALSE(state.beginRestart("c"));
  EXPECT_FALSE(state.isRestarting("c"));
  EXPECT_FALSE(state.consumeExplicitlyStopped("c"));
  // The commit first: a stop that marks now sees the restart under way, and its mark stays for
  // the run the restart begins.
  EXPECT_TRUE(state.beginRestart("c"));
  state.markExplicitlyStopped("c");
  EXPECT_TRUE(state.isRestarting("c"));
  // Ending the restart clears only the restarting flag; the stop mark set during it is still there
  // to be consumed.
  state.endRestart("c");
  EXPECT_FALSE(state.isRestarting("c"));
  EXPECT_TRUE(state.consumeExplicitlyStopped("c"));
}

TEST(ContainerRestartState, ExplicitStopIsConsumedOnce) {
  ContainerRestartState state;
  state.markExplicitlyStopped("c");
  EXPECT_TRUE(state.consumeExplicitlyStopped("c"));
  EXPECT_FALSE(state.consumeExplicitlyStopped("c"));
  state.markPendingRestart("c");
  state.clearPendingRestart("c");
  EXPECT_FALSE(state.isPendingRestart("c"));
}
