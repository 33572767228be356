/*
 * Checks how the service is brought up at startup, and how a child process is waited for and
 * stopped. The bootstrap tests write a shell script that plays the `container` tool, feed scripted
 * ping answers through `bootstrap`, and compare the outcome, the exact printed text and the number
 * of pings. The WaitForExit tests launch real scripts and measure time, with lower bounds that
 * prove a timeout was used and upper bounds that prove nothing waited for the long sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.hpp"
#include "Utilities/Server/AppleContainerBootstrap.hpp"
#include "Utilities/Server/ChildProcess.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = AppleContainerBootstrap::Outcome::Kind;

namespace {

// Printed before the tool is looked for, so it appears even when there is none. These texts are
// compared whole, including spaces and the dash.
constexpr const char* attempting = "[ INFO ] Apple Container service not running — attempting to start it...\n";
constexpr const char* couldNotStart =
    "[ WARN ] Could not start Apple Container service automatically — run `container system start` manually\n";

// A fake `container` tool: prints `versionOutput` for --version (after `versionBody`), records
// the arguments of any other call in a marker file and exits with `startStatus`.
struct FakeTool {
  test::TempDir dir;
  std::string path;
  std::filesystem::path marker;

  // A `versionBody` that doesn't exit falls through to the lines after `fi`: the --version call
  // then writes the marker too and ends with `startStatus`. Tests that read the marker as proof of
  // a start use a body that exits or one that is killed.
  FakeTool(const std::string& versionBody, int startStatus = 0) {
    marker = dir.path() / "started";
    path = dir.script("container", "if [ \"$1\" = --version ]; then\n" + versionBody + "\nfi\necho \"$@\" > " +
                                       marker.string() + "\nexit " + std::to_string(startStatus));
  }
  bool started() const { return std::filesystem::exists(marker); }
  std::string startArguments() const {
    std::ifstream in(marker);
    // Without a marker the read fails and the result is an empty string.
    std::string line;
    std::getline(in, line);
    return line;
  }
};

struct Run {
  AppleContainerBootstrap::Outcome outcome;
  std::string out;
  int pings;
};

Run bootstrap(std::deque<bool> pingAnswers, std::optional<std::string> tool,
              std::chrono::nanoseconds versionTimeout = 10s, std::chrono::nanoseconds grace = 5s) {
  // The counter is shared because the ping callable may be copied into `env`; a plain captured int
  // would leave this function reading its own unchanged copy.
  auto pings = std::make_shared<int>(0);
  std::ostringstream out;
  AppleContainerBootstrap::Environment env;
  env.ping = [pingAnswers, pings](std::chrono::nanoseconds timeout) mutable -> asio::awaitable<bool> {
    EXPECT_EQ(timeout, 2s);
    ++*pings;
    // Answers are used in order, and once they run out the service counts as down: {false, true}
    // means down at first and up after the start.
    bool answer = !pingAnswers.empty() && pingAnswers.front();
    if (!pingAnswers.empty()) pingAnswers.pop_front();
    co_return answer;
  };
  env.discoverTool = [tool] { return tool; };
  env.expectedVersion = "1.6.1";
  env.out = &out;
  env.versionQueryTimeout = versionTimeout;
  // A hung version query can thus take up to `versionTimeout` plus `grace` before the start goes
  // ahead.
  env.killGracePeriod = grace;
  auto outcome = test::run(AppleContainerBootstrap::ensureRunning(env));
  return {outcome, out.str(), *pings};
}

}  // namespace

TEST(Bootstrap, RunningServicePrintsNothingAndNeverRunsTheTool) {
  // This body doesn't exit, so even a --version call would leave the marker; its absence shows the
  // tool wasn't run at all.
  FakeTool tool("echo 1.6.1");
  auto r = bootstrap({true}, tool.path);
  EXPECT_EQ(r.outcome.kind, Kind::alreadyRunning);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(tool.started());
}

TEST(Bootstrap, NoToolPrintsExactlyTwoLines) {
  auto r = bootstrap({false}, std::nullopt);
  EXPECT_EQ(r.outcome.kind, Kind::couldNotStart);
  EXPECT_EQ(r.out, std::string(attempting) + couldNotStart);
  // With nothing to start there is no reason to ask again.
  EXPECT_EQ(r.pings, 1);
}

TEST(Bootstrap, VersionMismatchDoesNotStart) {
  // The version is picked out of a longer sentence: 1.7.0 is read, differs from the expected
  // 1.6.1, and blocks the start. The attempt line isn't printed in this case.
  FakeTool tool("echo 'container CLI version 1.7.0 (build: release)'; exit 0");
  auto r = bootstrap({false}, tool.path);
  EXPECT_EQ(r.outcome.kind, Kind::versionMismatch);
  EXPECT_EQ(r.out, "[ WARN ] " + tool.path +
                       " reports container 1.7.0, but this keelbridge expects 1.6.1 — not starting the service "
                       "automatically.\n         Run `container system start` yourself with the install you intend "
                       "to use, or pass --no-auto-start to skip this step.\n");
  EXPECT_FALSE(tool.started());
}

TEST(Bootstrap, UnreadableVersionsStillStart) {
  struct Case {
    const char* versionBody;
    const char* why;
  };
  for (const Case& c : {Case{"echo v1.7.0; exit 0", "no word boundary before the digits"},
                        Case{"echo 1.7.0; exit 1", "query failed"}, Case{"echo 1.6.1; exit 0", "expected version"},
                        Case{"printf '\\377\\376 1.7.0'; exit 0", "not UTF-8"}}) {
    FakeTool tool(c.versionBody);
    auto r = bootstrap({false, true}, tool.path);
    EXPECT_EQ(r.outcome.kind, Kind::started) << c.why;
    EXPECT_EQ(r.out, std::string(attempting) + "[ INFO ] Apple Container service started\n") << c.why;
    // Every body here exits by itself, so the marker holds the arguments of the start call and not
    // those of the version query.
    EXPECT_EQ(tool.startArguments(), "system start --enable-kernel-install") << c.why;
  }
}

TEST(Bootstrap, StartOutcomes) {
  {
    // Status 1 applies to both calls, since the body falls through: the version query fails, which
    // doesn't block, and then the start fails, which does.
    FakeTool tool("echo 1.6.1", 1);
    auto r = bootstrap({false, true}, tool.path);
    EXPECT_EQ(r.outcome.kind, Kind::couldNotStart);
    EXPECT_EQ(r.out, std::string(attempting) + couldNotStart);
    EXPECT_EQ(r.pings, 1) << "no second ping after a failed start";
  }
  {
    // The tool reports success but the second ping still fails, so exit status 0 alone isn't taken
    // as proof that the service is up.
    FakeTool tool("echo 1.6.1", 0);
    auto r = bootstrap({false, false}, tool.path);
    EXPECT_EQ(r.outcome.kind, Kind::startedButNotResponding);
    EXPECT_EQ(r.out, std::string(attempting) +
                         "[ WARN ] `container system start` exited successfully but the service still isn't "
                         "responding — run `container system start` manually to see why\n");
    EXPECT_EQ(r.pings, 2);
  }
}

TEST(Bootstrap, HangingVersionQueryIsTerminatedThenStartRuns) {
  // Ignores SIGTERM, so only the kill after the grace period ends it.
  FakeTool tool("trap '' TERM; sleep 30 & wait; sleep 30");
  auto begin = std::chrono::steady_clock::now();
  auto r = bootstrap({false, true}, tool.path, 200ms, 200ms);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.outcome.kind, Kind::started);
  EXPECT_TRUE(tool.started());
  // 200 ms until the query times out plus 200 ms of grace before the kill gives at least 400 ms.
  // The upper bound lies well under the script's 30 s sleep, so the query was really cut short.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(WaitForExit, OutcomesAndBounds) {
  test::TempDir dir;
  struct Case {
    std::string body;
    bool expected;
    // The limits follow from the two 300 ms periods passed below: 0 when the script ends by
    // itself, 300 ms when SIGTERM ends it, and 300 + 300 = 600 ms when SIGKILL is needed. A script
    // that exits with 0 only after SIGTERM still counts as failed.
    std::chrono::milliseconds atLeast, below;
  };
  const std::vector<Case> cases{
      {"exit 0", true, 0ms, 2000ms},
      {"exit 3", false, 0ms, 2000ms},
      {"kill -9 $$", false, 0ms, 2000ms},
      {"sleep 30", false, 300ms, 2000ms},                    // ends at SIGTERM
      {"trap '' TERM; while :; do sleep 0.05; done", false, 600ms, 3000ms},  // needs SIGKILL
      {"trap 'exit 0' TERM; while :; do sleep 0.05; done", false, 300ms, 2000ms},  // stopped at the bound
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each script its own file name, so no case overwrites another's.
    auto script = dir.script("case" + std::to_string(i++), c.body);
    auto child = ChildProcess::launch(script, {});
    ASSERT_TRUE(child);
    auto begin = std::chrono::steady_clock::now();
    bool ok = test::run(waitForExit(*child, 300ms, 300ms));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ok, c.expected) << c.body;
    EXPECT_GE(elapsed, c.atLeast) << c.body;
    EXPECT_LT(elapsed, c.below) << c.body;
    EXPECT_TRUE(child->hasExited()) << "returns only after the exit: " << c.body;
  }
}

TEST(WaitForExit, SeesAnExitThatHappenedBeforeTheWait) {
  test::TempDir dir;
  auto child = ChildProcess::launch(dir.script("quick", "exit 0"), {});
  ASSERT_TRUE(child);
  // Lets the child finish before anyone waits for it. A wait that only noticed later exits would
  // run to its 5 s bound and miss the 2 s limit below.
  std::this_thread::sleep_for(200ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::run(waitForExit(*child, 5s, 5s)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// A path that can't be run is reported by the launch itself, as an empty optional, so there is no
// child to wait for.
TEST(WaitForExit, LaunchFailure) { EXPECT_FALSE(ChildProcess::launch("/nonexistent/container", {}).has_value()); }
