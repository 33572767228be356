/*
 * Checks how a prune request becomes a buildctl command line and how the output of buildctl is
 * read back. Nothing is executed: pruneCommand returns the program and its arguments, and the
 * parsers take strings. Prune output is read line by line and unusable lines are dropped, while
 * disk usage is one JSON document that counts as a whole or not at all.
 */
#include "Utilities/Bridge/BuildctlUtility.hpp"

#include <hostservice/Error.hpp>

#include "StorageTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using keelbridge::BuildctlUtility;
using keelbridge::BuilderPruneRequest;
using ::testing::ElementsAre;

namespace {

// The arguments in front of each prune command; "{{json .}}" makes buildctl print one JSON object
// a line, which parsePruneOutput depends on.
const std::vector<std::string> kFixed = {"--addr", "unix:///run/buildkit/buildkitd.sock", "prune", "--format", "{{json .}}"};

// Checks the fixed start of the command and returns what follows it, so the table rows list just
// what the request added.
std::vector<std::string> extra(const BuildctlUtility::Command& command) {
  EXPECT_EQ(command.executable, "/usr/bin/buildctl");
  EXPECT_GE(command.arguments.size(), kFixed.size());
  EXPECT_TRUE(std::equal(kFixed.begin(), kFixed.end(), command.arguments.begin()));
  return {command.arguments.begin() + static_cast<long>(kFixed.size()), command.arguments.end()};
}

}  // namespace

TEST(BuildctlPruneCommand, ArgumentsFollowTheRequest) {
  using namespace std::chrono;
  // A fixed clock makes "until" exact: 1799996400 lies 3600 seconds before it and gives "3600s".
  // The start of 2030 lies after it, and the age is held at 0 instead of going negative.
  auto now = system_clock::time_point(seconds(1'800'000'000));
  // Sizes go out in units of 1,000,000 bytes: 1,073,741,824 becomes 1073.741824. maxUsedSpace wins
  // over keepStorage, as both fill the same option. Filters come out in key order, so private
  // stands before type; a key without values is passed bare, but an empty "until" is dropped.
  struct Case {
    const char* what;
    BuilderPruneRequest request;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing set", {}, {}},
      {"all", {.all = true}, {"--all"}},
      {"keep-storage", {.keepStorage = 1'000'000}, {"--keep-storage", "1.0"}},
      {"max-used-space wins", {.keepStorage = 1'000'000, .maxUsedSpace = 500'000}, {"--keep-storage", "0.5"}},
      {"sizes", {.reservedSpace = 1'073'741'824, .minFreeSpace = 50}, {"--keep-storage-min", "1073.741824", "--free-storage", "5e-05"}},
      {"until duration", {.filters = {{"until", {"24h"}}}}, {"--keep-duration", "24h"}},
      {"until an hour ago", {.filters = {{"until", {"1799996400"}}}}, {"--keep-duration", "3600s"}},
      {"until in the future", {.filters = {{"until", {"2030-01-01T00:00:00Z"}}}}, {"--keep-duration", "0s"}},
      {"until without value", {.filters = {{"until", {}}}}, {}},
      {"filters", {.filters = {{"id", {"abc"}}, {"type", {"regular", "source.local"}}, {"private", {}}}},
       {"--filter", "id~=abc", "--filter", "private", "--filter", "type==regular", "--filter", "type==source.local"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extra(BuildctlUtility::pruneCommand(c.request, now)), c.expected) << c.what;
}

TEST(BuildctlPruneCommand, BadUntilFiltersAreRefused) {
  // Two values are refused for their number and one for its form; the messages differ so the user
  // can tell which.
  for (auto values : std::vector<std::vector<std::string>>{{"1h", "2h"}, {"yesterday"}}) {
    BuilderPruneRequest request{.filters = {{"until", values}}};
    try {
      BuildctlUtility::pruneCommand(request);
      ADD_FAILURE() << values.front();
    } catch (const hostservice::HostError& e) {
      EXPECT_EQ(e.code(), hostservice::ErrorCode::invalidArgument);
      EXPECT_EQ(e.message(), values.size() > 1 ? "build prune filter 'until' expects exactly one value"
                                               : "Invalid build prune filter 'until': yesterday");
    }
  }
}

TEST(BuildctlPruneCommand, DurationsAndMegabytes) {
  // Units run from large to small and add up: 1h30m is 3600 + 1800 = 5400. "30s1m" breaks that
  // order; milliseconds and a zero length are refused as well.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } durations[] = {{"1h30m", 5400}, {"90m", 5400}, {"1.5h", 5400}, {"2d", 172800}, {"30s1m", std::nullopt},
                   {"500ms", std::nullopt}, {"0s", std::nullopt}, {"abc", std::nullopt}, {"10s", 10}};
  for (const auto& d : durations) EXPECT_EQ(BuildctlUtility::parseDuration(d.text), d.seconds) << d.text;

  // Whole numbers keep one decimal, and very small ones switch to an exponent: 100 bytes are
  // 0.0001, but 1 byte is 1e-06.
  EXPECT_EQ(BuildctlUtility::megabytes(0), "0.0");
  EXPECT_EQ(BuildctlUtility::megabytes(100), "0.0001");
  EXPECT_EQ(BuildctlUtility::megabytes(123'456'789'012), "123456.789012");
  EXPECT_EQ(BuildctlUtility::megabytes(1), "1e-06");
}

TEST(BuildctlOutput, PruneLinesAreReadOneByOne) {
  // The table header, the blank line, the broken object and the id that is a number yield no
  // record. Keys are accepted as id or ID, and a missing field stays empty. The bytes E2 80 A8 are
  // the Unicode line separator, which ends a line too, so the object with c3 is found after "plain
  // text".
  std::string output =
      "ID\tRECLAIMABLE\tSIZE\n"
      "\n"
      "  {\"id\":\"a1\",\"size\":100}  \r\n"
      "{\"ID\":\"b2\",\"Size\":20}\n"
      "{\"size\":7}\n"
      "{\"id\":5}\n"
      "{broken\n"
      "plain text\xE2\x80\xA8{\"id\":\"c3\"}";
  auto records = BuildctlUtility::parsePruneOutput(output, storage_test::quietLogger());
  using R = BuildctlUtility::PruneRecord;
  EXPECT_THAT(records, ElementsAre(R{"a1", 100}, R{"b2", 20}, R{std::nullopt, 7}, R{"c3", std::nullopt}));
}

TEST(BuildctlOutput, DiskUsageIsOneDocument) {
  auto records = BuildctlUtility::parseDuOutput(
      R"([{"ID":"x","Parents":["p"],"Type":"regular","Description":"d","InUse":true,"Shared":false,"Size":42,)"
      R"("CreatedAt":"2024-01-01T00:00:00Z","UsageCount":3},{"size":1}])",
      storage_test::quietLogger());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "x");
  EXPECT_EQ(records[0].parents, std::vector<std::string>{"p"});
  EXPECT_EQ(records[0].inUse, true);
  EXPECT_EQ(records[0].size, 42);
  EXPECT_EQ(records[0].lastUsedAt, std::nullopt);
  EXPECT_EQ(records[0].usageCount, 3);
  EXPECT_EQ(records[1].id, std::nullopt);

  // One entry with a wrong type empties the whole result, unlike prune output, where just its line
  // is lost.
  for (const char* bad : {"not json", "{}", R"([{"id": 1}])", ""})
    EXPECT_TRUE(BuildctlUtility::parseDuOutput(bad, storage_test::quietLogger()).empty()) << bad;
}
