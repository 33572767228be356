// The reserves that hold loop-mounted images to what the host can still give.

#include <gtest/gtest.h>

#include "SpaceGovernor.hpp"

using hostservice::runtime::detail::ImageSpace;
using hostservice::runtime::detail::reservesFor;

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
// The least reserve the cases expect for an image, and the one it gets while the host leaves it
// unlimited.
constexpr std::uint64_t defaultReserve = 16 * MiB;

// A fresh sparse image: 2 GiB free, nothing of it allocated on the host yet.
ImageSpace fresh(std::uint64_t pending = 0) { return ImageSpace{2 * GiB, pending, 2 * GiB + 100 * MiB, defaultReserve}; }
}  // namespace

// The budget is what the host has above the 64 MiB floor, less writes still pending. With 164 MiB
// available it is 100 MiB, so an image with 2 GiB free gets a reserve of 2 GiB - 100 MiB and can
// write just the budget. Two such images get 50 MiB each. Where one image can take only 20 MiB,
// the other two split the remaining 80 MiB into 40 MiB each.
TEST(SpaceGovernor, ReservesFollowWhatTheHostCanGive) {
  struct Case {
    const char* what;
    std::vector<ImageSpace> images;
    std::uint64_t hostAvailable;
    std::vector<std::uint64_t> expected;
  };
  // So much larger than fresh() that a split by size would show at once; when space is short it
  // must still get the same 50 MiB as the small image.
  const ImageSpace bigVolume{512 * GiB, 0, 512 * GiB + 1 * GiB, defaultReserve};
  const Case cases[] = {
      {"room for every image: ext4's own reserve", {fresh(), fresh()}, 10 * GiB, {defaultReserve, defaultReserve}},
      {"a roomy host leaves each image unlimited, however large the others",
       {fresh(), bigVolume},
       60 * GiB,
       {defaultReserve, defaultReserve}},
      {"unlimited while the budget covers what can be written between two polls",
       {fresh(), fresh()},
       64 * MiB + 128 * MiB,
       {defaultReserve, defaultReserve}},
      {"host full: nothing more may be written", {fresh()}, 0, {2 * GiB}},
      {"host below the floor", {fresh()}, 50 * MiB, {2 * GiB}},
      {"near full: free space capped at what the host has beyond the floor", {fresh()}, 164 * MiB,
       {2 * GiB - 100 * MiB}},
      {"writes waiting for allocation come off first", {fresh(50 * MiB)}, 164 * MiB, {2 * GiB - 50 * MiB}},
      {"near full: equal shares, not in proportion to size",
       {fresh(), bigVolume},
       64 * MiB + 100 * MiB,
       {2 * GiB - 50 * MiB, 512 * GiB - 50 * MiB}},
      {"an image the host already backs is left free",
       {ImageSpace{1 * GiB, 0, 0, defaultReserve}, fresh()},
       64 * MiB + 100 * MiB,
       {defaultReserve, 2 * GiB - 100 * MiB}},
      {"what one cannot take goes to the others",
       {ImageSpace{1 * GiB, 0, 20 * MiB, defaultReserve}, fresh(), fresh()},
       64 * MiB + 100 * MiB,
       {defaultReserve, 2 * GiB - 40 * MiB, 2 * GiB - 40 * MiB}},
      {"never below ext4's own reserve", {ImageSpace{10 * MiB, 0, 1 * GiB, defaultReserve}}, 100 * MiB,
       {defaultReserve}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Vectors compare by position, so the reserves must come back in the order of the images
    // passed in.
    EXPECT_EQ(reservesFor(c.images, c.hostAvailable, 64 * MiB), c.expected);
  }
}

TEST(SpaceGovernor, DirtyLimitIsStrictOnlyWhenTheHostIsShortOfRoom) {
  using namespace hostservice::runtime::detail;
  EXPECT_EQ(globalDirtyLimit(0, 20, 16 * GiB), 16 * GiB / 100 * 20);
  EXPECT_EQ(globalDirtyLimit(512 * MiB, 20, 16 * GiB), 512 * MiB);  // dirty_bytes wins when set
  // A ratio of 150 is capped at 100. The expectation repeats the integer division because it
  // truncates: 1 GiB / 100 * 100 is 1073741800, which is 24 bytes less than 1 GiB.
  EXPECT_EQ(globalDirtyLimit(0, 150, 1 * GiB), 1 * GiB / 100 * 100);
  // 3 GiB may be dirty: the images' share and as much again for a writer at memory speed.
  const auto threshold = strictBelowFor(3 * GiB, 64 * MiB);
  EXPECT_EQ(threshold, 64 * MiB + kReserveFileBytes + kComfortBytes + 6 * GiB);
  struct Case {
    const char* what;
    std::uint64_t hostAvailable;
    bool limitedNow;
    bool expected;
  };
  // The limit is set below the threshold and lifted only from threshold + kLimitLiftBytes on.
  // Between the two the current state stands, so a host hovering around the level does not switch
  // back and forth.
  const Case cases[] = {
      {"a roomy host", 70 * GiB, false, false},
      {"a roomy host lifts the limit", 70 * GiB, true, false},
      {"just above the level", threshold, false, false},
      {"just below the level", threshold - 1, false, true},
      {"a small disk", 700 * MiB, false, true},
      {"a full host", 0, true, true},
      {"once limited, kept a little above the level", threshold + kLimitLiftBytes - 1, true, true},
      {"lifted with room enough again", threshold + kLimitLiftBytes, true, false},
      {"not set in that band from unlimited", threshold + kLimitLiftBytes - 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dirtyLimitedAt(c.hostAvailable, threshold, c.limitedNow), c.expected);
  }
}
