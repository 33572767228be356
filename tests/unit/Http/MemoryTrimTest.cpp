// The trim rule: when a resident set is worth trimming, and when the worker checks and trims.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Http/MemoryTrim.hpp"

using keelbridge::Http::MemoryTrim;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

TEST(MemoryTrim, WorthTrimmingAfterGrowthOfEightMiBAndAQuarter) {
  struct Case {
    std::uint64_t resident, baseline;
    bool worth;
  } cases[] = {
      {20 * MiB, 20 * MiB, false},   {27 * MiB, 20 * MiB, false}, {28 * MiB, 20 * MiB, true},
      {124 * MiB, 100 * MiB, false}, {125 * MiB, 100 * MiB, true}, {10 * MiB, 30 * MiB, false},
      {8 * MiB, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MemoryTrim::worthTrimming(c.resident, c.baseline), c.worth) << c.resident / MiB << " over " << c.baseline / MiB;
}

// Waits until `done` holds, at most two seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(MemoryTrim, ChecksOnceAfterRequestsEndAndTrimsOnlyRealGrowth) {
  std::atomic<std::uint64_t> resident{20 * MiB};
  MemoryTrim trim({[&] { return resident.load(); }, [&] { resident = 30 * MiB; }}, 20ms);

  // A request that left 200 MiB: trimmed, and the trimmed size is the new baseline.
  resident = 200 * MiB;
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 1; }));
  EXPECT_EQ(trim.trims(), 1u);
  EXPECT_EQ(resident, 30 * MiB);

  // Growth below the rule's margin is left alone.
  resident = 37 * MiB;
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 2; }));
  EXPECT_EQ(trim.trims(), 1u);

  // A burst of requests is one check; an idle server is not checked at all.
  resident = 100 * MiB;
  for (int i = 0; i < 1000; ++i) trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 3; }));
  EXPECT_EQ(trim.trims(), 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trim.checks(), 3u);
}

TEST(MemoryTrim, MemoryFreedAfterATrimIsTrimmedWithoutNewGrowth) {
  std::atomic<std::uint64_t> resident{20 * MiB}, inUse{5 * MiB}, kept{20 * MiB};
  MemoryTrim trim({[&] { return resident.load(); }, [&] { resident = kept.load(); }, [&] { return inUse.load(); }},
                  20ms);

  // Checked while streams hold 150 MiB: the trim gives little back.
  resident = 200 * MiB;
  inUse = 150 * MiB;
  kept = 190 * MiB;
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 1; }));
  EXPECT_EQ(trim.trims(), 1u);

  // The streams end: the resident set does not grow, but what they held is free now.
  inUse = 6 * MiB;
  kept = 25 * MiB;
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 2; }));
  EXPECT_EQ(trim.trims(), 2u);
  EXPECT_EQ(resident, 25 * MiB);

  // Once given back, the same figures are no reason for another trim; small frees neither.
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 3; }));
  inUse = 1 * MiB;
  trim.workEnded();
  ASSERT_TRUE(eventually([&] { return trim.checks() == 4; }));
  EXPECT_EQ(trim.trims(), 2u);
}

}  // namespace
