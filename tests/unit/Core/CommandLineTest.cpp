/*
 * Checks the command line parser and the values stamped into the build. `parse` adds a program
 * name, calls the parser with string streams, and returns its result with both texts. That result
 * is either the options, when the program should go on, or an exit status, when it should stop, so
 * a test first checks which one it holds.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BuildInfo/BuildInfo.hpp"
#include "Utilities/Server/CLIOptions.hpp"

using namespace keelbridge;

namespace {

struct Parsed {
  // An int means the parser has already written its help or error text and the caller has only to
  // exit.
  std::variant<CLIOptions, int> result;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // Goes in before the pointers are taken, because inserting may move the strings and leave
  // earlier pointers dangling.
  args.insert(args.begin(), "keelbridge");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
  return {result, out.str(), err.str()};
}

}  // namespace

TEST(CommandLine, DefaultsWithNoArguments) {
  auto p = parse({});
  ASSERT_TRUE(std::holds_alternative<CLIOptions>(p.result));
  const auto& o = std::get<CLIOptions>(p.result);
  EXPECT_FALSE(o.version);
  EXPECT_TRUE(o.checkCompatibility);
  EXPECT_TRUE(o.autoStart);
  EXPECT_TRUE(o.dockerContext);
  EXPECT_EQ(o.volumeSync, "nosync");
  EXPECT_FALSE(o.dnsUpstream.has_value());
  // The exact text also fixes the key order and shows that an unset DNS upstream is left out
  // instead of written as null.
  EXPECT_EQ(o.toJson().dump(),
            R"({"version":false,"checkCompatibility":true,"autoStart":true,"dockerContext":true,"volumeSync":"nosync"})");
}

TEST(CommandLine, SwitchPairsLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    // The state expected after all arguments are read. The three switches default to true, so a
    // row shows false only where the last word on that switch was its --no- form.
    bool check, autoStart, context;
  };
  const std::vector<Case> cases{
      {{"--no-auto-start"}, true, false, true},
      {{"--no-auto-start", "--auto-start"}, true, true, true},
      {{"--auto-start", "--no-auto-start"}, true, false, true},
      {{"--no-check-compatibility"}, false, true, true},
      {{"--no-check-compatibility", "--check-compatibility", "--no-check-compatibility"}, false, true, true},
      {{"--no-docker-context"}, true, true, false},
      {{"--no-docker-context", "--docker-context"}, true, true, true},
      {{"--no-auto-start", "--no-check-compatibility", "--no-docker-context"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CLIOptions>(p.result)) << p.err;
    const auto& o = std::get<CLIOptions>(p.result);
    // Failures are labelled with the first argument only, so a row must have at least one.
    EXPECT_EQ(o.checkCompatibility, c.check) << c.args.front();
    EXPECT_EQ(o.autoStart, c.autoStart) << c.args.front();
    EXPECT_EQ(o.dockerContext, c.context) << c.args.front();
  }
}

TEST(CommandLine, OptionValues) {
  // Values are checked without regard to case or outer spaces but stored untouched, so code that
  // uses them must normalise them again.
  auto p = parse({"--volume-sync", "FSYNC", "--dns-upstream", "  AuTo \n"});
  ASSERT_TRUE(std::holds_alternative<CLIOptions>(p.result)) << p.err;
  const auto& o = std::get<CLIOptions>(p.result);
  EXPECT_EQ(o.volumeSync, "FSYNC");
  EXPECT_EQ(o.dnsUpstream, "  AuTo \n");  // kept as written; configuration reads it again

  auto q = parse({"--dns-upstream", "9.9.9.9:5353", "--version"});
  ASSERT_TRUE(std::holds_alternative<CLIOptions>(q.result));
  // --version merely sets a flag here; unlike --help it doesn't end parsing with a status, so
  // acting on it is left to the caller.
  EXPECT_TRUE(std::get<CLIOptions>(q.result).version);
}

// Help ends with 0, and a command line that can't be accepted ends with 64, whether the option is
// unknown, lacks its value, is a stray word or has a bad value.
TEST(CommandLine, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errContains;
  };
  // The --version row shows that asking for the version doesn't skip the check of the other
  // options: the bad upstream still wins. A blank upstream is an error here, although a blank
  // environment variable counts as unset.
  const std::vector<Case> cases{
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--bogus"}, 64, "bogus"},
      {{"--volume-sync"}, 64, "volume-sync"},
      {{"stray"}, 64, "stray"},
      {{"--dns-upstream", "8.8.8.8:0"},
       64,
       "Invalid --dns-upstream: '0' is not a valid port; expected a number between 1 and 65535"},
      {{"--version", "--dns-upstream", "example.com"},
       64,
       "Invalid --dns-upstream: 'example.com' is not an IPv4 address"},
      {{"--dns-upstream", "   "}, 64, "Invalid --dns-upstream: value is empty"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << c.args.front();
    EXPECT_EQ(std::get<int>(p.result), c.status) << c.args.front();
    // Help goes to the output stream and leaves the error stream empty, so it can be piped; errors
    // go to the error stream.
    if (c.status == 0) {
      EXPECT_TRUE(p.err.empty());
      EXPECT_NE(p.out.find("Show version"), std::string::npos);
    } else {
      EXPECT_NE(p.err.find(c.errContains), std::string::npos) << p.err;
      // None of the error messages mentions this switch, so finding it shows that the usage text
      // was printed as well.
      EXPECT_NE(p.err.find("--auto-start"), std::string::npos) << "usage follows the error";
    }
  }
}

TEST(CommandLine, HelpShowsEveryOptionWithItsText) {
  auto p = parse({"--help"});
  for (const char* text :
       {"--check-compatibility", "--no-check-compatibility", "--no-auto-start", "--no-docker-context",
        "Check Apple Container compatibility and exit",
        "Start Apple Container's service automatically if it isn't already running",
        "Create or update the 'keelbridge' Docker context on startup", "ipv4[:port]|auto",
        "Sync mode for named volumes: nosync (default, ~1.5x faster for write-heavy workloads)",
        "Overrides KEELBRIDGE_DNS_UPSTREAM. Default: the 'default' network's vmnet gateway."})
    EXPECT_NE(p.out.find(text), std::string::npos) << text;
}

TEST(BuildInfo, FixedValuesAndStampedRevision) {
  EXPECT_EQ(getDockerEngineApiMinVersion(), "1.32");
  EXPECT_EQ(getDockerEngineApiMaxVersion(), "1.51");
  EXPECT_EQ(getAppleContainerVersion(), "1.6.1");
  // The build version is the commit itself, so the two must change together.
  EXPECT_EQ(getBuildVersion(), getBuildGitCommit());
  EXPECT_EQ(getBuildGitCommit().size(), 7u);
  // Twenty characters ending in Z fit a UTC time to the second: 10 for the date, a T, 8 for the
  // time and the Z.
  EXPECT_EQ(getBuildTime().size(), 20u);
  EXPECT_EQ(getBuildTime().back(), 'Z');
}
