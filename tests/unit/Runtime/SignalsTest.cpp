/*
 * Checks that parseSignal reads names with or without SIG, in either letter case, and plain
 * numbers from 1 to 64, and that it reads back whatever signalName gives.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "hostservice/runtime/Signals.hpp"

namespace hostservice::runtime {
namespace {

TEST(Signals, ParsesNamesAndNumbers) {
  // Real-time names count up from 34 and down from 64, so RTMIN+31 would be 65 and is refused, as
  // is RTMIN-1, which falls to 33.
  struct Case {
    const char* text;
    std::optional<int> expected;
  } cases[] = {
      {"SIGTERM", SIGTERM}, {"TERM", SIGTERM},       {"term", SIGTERM},      {"sigkill", SIGKILL},
      {"15", 15},           {"9", 9},                {"SIGUSR1", SIGUSR1},   {"HUP", SIGHUP},
      {"RTMIN", 34},        {"SIGRTMIN+3", 37},      {"RTMAX-1", 63},        {"RTMAX", 64},
      {"", std::nullopt},   {"0", std::nullopt},     {"65", std::nullopt},   {"NOPE", std::nullopt},
      {"RTMIN+31", std::nullopt}, {"RTMIN-1", std::nullopt}, {"15 ", std::nullopt}, {"+15", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSignal(c.text), c.expected) << c.text;
}

TEST(Signals, NamesRoundTrip) {
  for (int s = 1; s <= 64; ++s) EXPECT_EQ(parseSignal(signalName(s)), s) << signalName(s);
  EXPECT_EQ(signalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(signalName(37), "SIGRTMIN+3");
}

}  // namespace
}  // namespace hostservice::runtime
