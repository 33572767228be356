// Pure rules of the lifecycle: restart decisions, the health status machine and its settings,
// wait conditions and the Docker status texts.

#include <gtest/gtest.h>

#include <limits>

#include "Events/DockerEvent.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerListRoute.hpp"
#include "Routes/Containers/ContainerWaitRoute.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;
using Policy = std::optional<Models::RestartPolicy>;

namespace {
// The result is an engaged optional, so policy("") is a policy with an empty name. The tables
// write std::nullopt for a container that has no policy at all.
Policy policy(const char* name, std::optional<std::int64_t> max = std::nullopt) {
  return Policy(Models::RestartPolicy{name, max});
}
}  // namespace

// Policy names match by exact case, so "Always" behaves like an unknown policy and does not
// restart. A client's stop overrides the policy in each row that sets it. For "on-failure" the
// maximum is inclusive: with 2, attempt 2 goes ahead and attempt 3 is refused. A maximum of 0 or
// -1 sets no limit, which the rows with attempt 1000 show.
TEST(RestartDecision, Table) {
  struct Case {
    Policy policy;
    bool stopped;
    std::int32_t code;
    // Number of the restart being decided, counted from 1, not the number already made.
    std::int64_t next;
    bool restart;
  } cases[] = {
      {std::nullopt, false, 1, 1, false},       {policy("no"), false, 1, 1, false},
      {policy(""), false, 1, 1, false},         {policy("always"), false, 0, 1, true},
      {policy("always"), true, 1, 1, false},    {policy("unless-stopped"), false, 0, 99, true},
      {policy("unless-stopped"), true, 0, 1, false},
      {policy("on-failure"), false, 0, 1, false},  // a clean exit is never restarted
      {policy("on-failure"), false, -1, 1, true},  // no status obtained counts as a failure
      {policy("on-failure", 2), false, 1, 2, true}, {policy("on-failure", 2), false, 1, 3, false},
      {policy("on-failure", 0), false, 1, 1000, true}, {policy("on-failure", -1), false, 1, 1000, true},
      {policy("on-failure"), true, 1, 1, false},    {policy("Always"), false, 1, 1, false},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so the trace identifies the failing one. The missing policy
    // needs its own text because there is no Name to read.
    SCOPED_TRACE((c.policy ? c.policy->Name : "<none>") + " stopped=" + std::to_string(c.stopped) +
                 " code=" + std::to_string(c.code) + " next=" + std::to_string(c.next));
    EXPECT_EQ(ContainerLifecycle::shouldRestart(c.policy, c.stopped, c.code, c.next), c.restart);
  }
}

// These rules differ from shouldRestart in two ways. A client's stop holds back "unless-stopped"
// but not "always", and a container that has never run stays down even under "always".
TEST(RestartDecision, WhenTheServerStarts) {
  struct Case {
    Policy policy;
    bool hasRun;
    bool stoppedByClient;
    // Empty when no exit code is known. For "on-failure" that means no restart here, while
    // shouldRestart treats the code -1 as a failure.
    std::optional<std::int32_t> code;
    // Restarts already made, so the comparison with the maximum is strict: with a maximum of 2, a
    // count of 1 leaves one more and a count of 2 leaves none.
    std::int64_t restarts;
    bool restart;
  } cases[] = {
      {policy("always"), true, false, 0, 0, true},
      {policy("always"), true, true, 0, 0, true},  // "always" restarts even after a client's stop
      {policy("always"), true, false, 0, 40, true},
      {policy("always"), false, false, std::nullopt, 0, false},  // created, never run
      {policy("unless-stopped"), true, false, 137, 0, true},
      {policy("unless-stopped"), true, true, 143, 0, false},
      {policy("on-failure"), true, false, 3, 0, true},
      {policy("on-failure"), true, false, 3, 1000, true},  // no maximum
      {policy("on-failure"), true, false, 0, 0, false},
      {policy("on-failure"), true, false, std::nullopt, 0, false},  // no code known
      {policy("on-failure", 1), true, false, 3, 0, true},
      {policy("on-failure", 2), true, false, 3, 1, true},
      {policy("on-failure", 2), true, false, 3, 2, false},  // the budget is used up
      {policy("no"), true, false, 3, 0, false},
      {std::nullopt, true, false, 3, 0, false},
  };
  for (const auto& c : cases) {
    // The value -99 appears in the trace alone and stands for a missing code; no row uses it as a
    // real one.
    SCOPED_TRACE((c.policy ? c.policy->Name : "<none>") + " run=" + std::to_string(c.hasRun) +
                 " stopped=" + std::to_string(c.stoppedByClient) + " code=" + std::to_string(c.code.value_or(-99)) +
                 " restarts=" + std::to_string(c.restarts));
    EXPECT_EQ(ContainerLifecycle::restartsWhenServerStarts(c.policy, c.hasRun, c.stoppedByClient, c.code, c.restarts),
              c.restart);
  }
}

TEST(HealthSettings, DefaultsFloorsAndRangeChecks) {
  // Durations in the configuration are nanoseconds, so this lower limit is one second.
  const std::uint64_t floor = 1'000'000'000;
  auto t = HealthCheckManager::timing(Models::HealthcheckConfig{}, floor);
  EXPECT_EQ(t.interval, 30s);
  EXPECT_EQ(t.timeout, 30s);
  EXPECT_EQ(t.retries, 3);
  EXPECT_EQ(t.startInterval, 5s);
  // An absent start period stays absent instead of becoming a zero duration.
  EXPECT_FALSE(t.startPeriod);

  Models::HealthcheckConfig small;
  // 0.1 s for the interval and 0.5 s for the timeout are both below one second and are raised to
  // it.
  small.Interval = 100'000'000;
  small.Timeout = 500'000'000;
  // Zero selects the default of 5 s here; it is not raised to the one-second floor as a short
  // interval is.
  small.StartInterval = 0;
  // Zero retries is a real setting and must not turn into the default of 3. The status machine
  // then reports unhealthy on the first failure.
  small.Retries = 0;
  t = HealthCheckManager::timing(small, floor);
  EXPECT_EQ(t.interval, 1s);
  EXPECT_EQ(t.timeout, 1s);
  EXPECT_EQ(t.startInterval, 5s);
  EXPECT_EQ(t.retries, 0);

  // Extreme values neither overflow nor go negative.
  Models::HealthcheckConfig extreme;
  extreme.Interval = std::numeric_limits<std::int64_t>::max();
  extreme.Timeout = std::numeric_limits<std::int64_t>::min();
  extreme.StartPeriod = std::numeric_limits<std::int64_t>::max();
  // The floor is unsigned and its maximum does not fit a signed 64-bit count: a plain cast would
  // give -1 and let a negative interval through.
  t = HealthCheckManager::timing(extreme, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(t.interval, 0ns);
  EXPECT_EQ(t.timeout, 1s);
  ASSERT_TRUE(t.startPeriod);
  // A start time plus a start period of the largest 64-bit nanosecond count would overflow a
  // 64-bit nanosecond clock. The pause must still come out positive, or there would be no wait
  // between probes.
  HealthCheckManager::Tracker tracker(t, HealthCheckManager::Clock::now());
  EXPECT_GT(tracker.pause(HealthCheckManager::Clock::now()), 0ns);
}

// Each case replays its probes through one Tracker, which carries the failure streak and the start
// period from probe to probe, so their order matters. With a 60 s start period, failures at 0 s
// and 30 s leave the streak at 0, and the ones at 61, 62 and 63 s count 1, 2 and 3. A success
// inside the period ends it, so a failure one second later already counts.
TEST(HealthStatusMachine, Table) {
  using Clock = HealthCheckManager::Clock;
  struct Probe {
    std::int32_t code;
    std::chrono::seconds at;  // after the loop started
    const char* status;
    // Consecutive counted failures after this probe: a success resets it to 0, and failures hidden
    // by the start period leave it at 0.
    std::int64_t streak;
  };
  struct Case {
    const char* name;
    std::optional<std::int64_t> retries;
    std::optional<std::int64_t> startPeriodSeconds;
    std::vector<Probe> probes;
  } cases[] = {
      {"defaults: third failure is unhealthy", std::nullopt, std::nullopt,
       {{1, 0s, "starting", 1}, {1, 1s, "starting", 2}, {1, 2s, "unhealthy", 3}, {0, 3s, "healthy", 0}}},
      {"failures below retries keep healthy", 3, std::nullopt,
       {{0, 0s, "healthy", 0}, {1, 1s, "healthy", 1}, {1, 2s, "healthy", 2}, {1, 3s, "unhealthy", 3}}},
      {"retries 0: first failure is unhealthy", 0, std::nullopt, {{1, 0s, "unhealthy", 1}}},
      {"start period hides failures", 3, 60,
       {{1, 0s, "starting", 0}, {1, 30s, "starting", 0}, {1, 61s, "starting", 1}, {1, 62s, "starting", 2},
        {1, 63s, "unhealthy", 3}}},
      {"a success ends the start period", 1, 60, {{0, 0s, "healthy", 0}, {1, 1s, "unhealthy", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Models::HealthcheckConfig config;
    config.Retries = c.retries;
    if (c.startPeriodSeconds) config.StartPeriod = *c.startPeriodSeconds * 1'000'000'000;
    // The Tracker and the probe times share this one instant, so the offsets are exact and the
    // test never sleeps.
    auto start = Clock::now();
    HealthCheckManager::Tracker tracker(HealthCheckManager::timing(config, 1'000'000'000), start);
    std::string current = "starting";
    for (const auto& probe : c.probes) {
      // The caller holds the status: record takes the current one and returns the next, which must
      // be passed back in with the following probe.
      auto step = tracker.record(probe.code, start + probe.at, current);
      EXPECT_EQ(step.status, probe.status);
      EXPECT_EQ(step.streak, probe.streak);
      current = step.status;
    }
  }
}

TEST(HealthTest, CommandsFromTests) {
  using V = std::vector<std::string>;
  // An empty list, "NONE" and a "CMD" without arguments all yield no command.
  EXPECT_FALSE(HealthCheckManager::parseTest(V{}));
  EXPECT_FALSE(HealthCheckManager::parseTest(V{"NONE"}));
  EXPECT_FALSE(HealthCheckManager::parseTest(V{"CMD"}));
  EXPECT_EQ(*HealthCheckManager::parseTest(V{"CMD", "true"}), V{"true"});
  // The words after "CMD-SHELL" are joined with single spaces into one script argument, not passed
  // to the shell separately.
  EXPECT_EQ(*HealthCheckManager::parseTest(V{"CMD-SHELL", "curl -f localhost", "|| exit 1"}),
            (V{"/bin/sh", "-c", "curl -f localhost || exit 1"}));
  // Unlike a bare "CMD", a bare "CMD-SHELL" still yields a command, with an empty script.
  EXPECT_EQ(*HealthCheckManager::parseTest(V{"CMD-SHELL"}), (V{"/bin/sh", "-c", ""}));
  // A first word that is no known keyword is taken as the program itself, and the list is kept
  // whole.
  EXPECT_EQ(*HealthCheckManager::parseTest(V{"/bin/check", "x"}), (V{"/bin/check", "x"}));
}

TEST(WaitConditions, QueryTexts) {
  struct Case {
    std::optional<std::string> text;
    ContainerWaitCondition condition;
  } cases[] = {
      {std::nullopt, ContainerWaitCondition::notRunning},   {"", ContainerWaitCondition::notRunning},
      {"Not-Running", ContainerWaitCondition::notRunning},  {"bogus", ContainerWaitCondition::notRunning},
      {"next-exit", ContainerWaitCondition::nextExit},      {"removed", ContainerWaitCondition::removed},
      {"healthy", ContainerWaitCondition::healthy},
  };
  // Absent, empty, unknown and differently cased texts fall back to notRunning instead of being
  // reported as errors.
  for (const auto& c : cases) EXPECT_EQ(ContainerWaitRoute::condition(c.text), c.condition) << c.text.value_or("<none>");
}

TEST(WaitConditions, ExitCodeAttributes) {
  EXPECT_EQ(ContainerWaitRoute::exitCodeAttribute("5"), 5);
  EXPECT_EQ(ContainerWaitRoute::exitCodeAttribute("+5"), 5);
  EXPECT_EQ(ContainerWaitRoute::exitCodeAttribute("-1"), -1);
  // The whole text has to be one number with at most one sign. "+-5" catches a parser that strips
  // the plus and hands on the rest, and the long row of nines exceeds 64 bits.
  for (const char* bad : {"", "5 ", "x", "+", "99999999999999999999", "+-5"})
    EXPECT_FALSE(ContainerWaitRoute::exitCodeAttribute(bad)) << bad;
}

TEST(WaitConditions, DieEventsMatchTheContainerExactly) {
  const std::string mine(64, 'a');
  std::string other = mine;
  other.back() = 'b';  // shares every digit but the last
  // "aaaa" is a prefix of both IDs, so matching by prefix would also accept the other container's
  // event.
  ContainerWaitRoute::Target target{"aaaa", "web", mine, std::chrono::system_clock::now()};
  EXPECT_TRUE(ContainerWaitRoute::isDieOf(DockerEvent::simpleEvent(mine, "container", "die", "", "web"), target));
  EXPECT_FALSE(ContainerWaitRoute::isDieOf(DockerEvent::simpleEvent(other, "container", "die", "", "db"), target));
  EXPECT_FALSE(ContainerWaitRoute::isDieOf(DockerEvent::simpleEvent(mine, "container", "start", "", "web"), target));
  // A health event names the container by its host ID: not a die of it either.
  EXPECT_FALSE(ContainerWaitRoute::isDieOf(DockerEvent::simpleEvent("web", "container", "die", "", ""), target));
}

TEST(WaitConditions, NextExitTakesOnlyCodesRecordedAfterTheRequest) {
  // The store is shared, so the test uses a key of its own to keep other entries out of its
  // results.
  auto& store = ContainerExitCodeStore::shared();
  const auto before = std::chrono::system_clock::now() - 10s;
  store.set("wait-next", 4, before);
  // The last member is the time of the request; code 4 was recorded ten seconds before it.
  ContainerWaitRoute::Target target{"wait-next", "wait-next", std::string(64, 'c'), std::chrono::system_clock::now()};
  // With false an older code is good enough; with true the same code is ignored until a newer one
  // replaces it.
  EXPECT_EQ(ContainerWaitRoute::recordedCode(target, false), 4);
  EXPECT_FALSE(ContainerWaitRoute::recordedCode(target, true));
  store.set("wait-next", 6, std::chrono::system_clock::now());
  EXPECT_EQ(ContainerWaitRoute::recordedCode(target, true), 6);
}

// Ages round down to the largest whole unit: 119 s is still "1 minute" and 7199 s still "1 hour".
// Days are the largest unit, so a year reads "365 days", and a time in the future counts as 0
// seconds.
TEST(StatusTexts, AgesAndExits) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::int64_t seconds;
    const char* text;
  } ages[] = {{-5, "0 seconds"},  {0, "0 seconds"},     {1, "1 second"},    {59, "59 seconds"}, {60, "1 minute"},
              {119, "1 minute"},  {120, "2 minutes"},   {3599, "59 minutes"}, {3600, "1 hour"}, {7199, "1 hour"},
              {7200, "2 hours"},  {86399, "23 hours"},  {86400, "1 day"},   {172799, "1 day"}, {172800, "2 days"},
              {31536000, "365 days"}};
  for (const auto& c : ages)
    EXPECT_EQ(ContainerListRoute::humanReadableAge(now - std::chrono::seconds(c.seconds), now), c.text) << c.seconds;
  // Without a code the age is left out too, although the finish time is known.
  EXPECT_EQ(ContainerListRoute::exitedStatus(std::nullopt, now, now), "Exited");
  EXPECT_EQ(ContainerListRoute::exitedStatus(137, std::nullopt, now), "Exited (137)");
  EXPECT_EQ(ContainerListRoute::exitedStatus(0, now - 600s, now), "Exited (0) 10 minutes ago");
  EXPECT_EQ(ContainerListRoute::exitedStatus(-1, now - 1s, now), "Exited (-1) 1 second ago");
}
