/*
 * Checks that the process raises its own open-file limit and that connection timeouts are read
 * from the environment with defaults for unusable values.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>

#include "Utilities/Server/ProcessLimits.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;

TEST(ProcessLimits, SoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowering only the soft limit gives the call something to raise, and an unprivileged process
  // may still raise it back up to the untouched hard limit.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto limit = raiseOpenFileLimit();
  ASSERT_TRUE(limit);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limit->soft, static_cast<unsigned long long>(after.rlim_cur));
  EXPECT_EQ(limit->hard, static_cast<unsigned long long>(after.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(ProcessLimits, ConnectionBoundsFromTheEnvironment) {
  // Zero, negative, suffixed, empty and overflowing values fall back to 60 s and 120 s. So does
  // 86400001, one millisecond more than a day.
  struct Case {
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds head, idle;
  } cases[] = {
      {{}, 60s, 120s},
      {{{"KEELBRIDGE_HEAD_TIMEOUT_MS", "1500"}, {"KEELBRIDGE_IDLE_TIMEOUT_MS", "250"}}, 1500ms, 250ms},
      {{{"KEELBRIDGE_HEAD_TIMEOUT_MS", "0"}}, 60s, 120s},
      {{{"KEELBRIDGE_HEAD_TIMEOUT_MS", "-5"}}, 60s, 120s},
      {{{"KEELBRIDGE_HEAD_TIMEOUT_MS", "12s"}}, 60s, 120s},
      {{{"KEELBRIDGE_IDLE_TIMEOUT_MS", "86400001"}}, 60s, 120s},
      {{{"KEELBRIDGE_IDLE_TIMEOUT_MS", "99999999999999999999999"}}, 60s, 120s},
      {{{"KEELBRIDGE_IDLE_TIMEOUT_MS", ""}}, 60s, 120s},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable. Other results point into the case's own map,
    // which outlives the call.
    auto limits = connectionLimitsFromEnvironment([&](const char* name) -> const char* {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(limits.headTimeout, c.head);
    EXPECT_EQ(limits.idleTimeout, c.idle);
  }
}
