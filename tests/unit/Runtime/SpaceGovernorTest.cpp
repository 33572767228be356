// The reserves that hold loop-mounted images to what the host can still give.

#include <gtest/gtest.h>

#include "SpaceGovernor.hpp"

using hostservice::runtime::detail::ImageSpace;
using hostservice::runtime::detail::reservesFor;

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t defaultReserve = 16 * MiB;

// A fresh sparse image: 2 GiB free, nothing of it allocated on the host yet.
ImageSpace fresh(std::uint64_t pending = 0) { return ImageSpace{2 * GiB, pending, 2 * GiB + 100 * MiB, defaultReserve}; }
}  // namespace

TEST(SpaceGovernor, ReservesFollowWhatTheHostCanGive) {
  struct Case {
    const char* what;
    std::vector<ImageSpace> images;
    std::uint64_t hostAvailable;
    std::vector<std::uint64_t> expected;
  };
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
    EXPECT_EQ(reservesFor(c.images, c.hostAvailable, 64 * MiB), c.expected);
  }
}
