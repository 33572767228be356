/*
 * Checks how a container's Docker-style ID is derived, how a reference is resolved to a container,
 * how long names are shortened and how name filters match. The ID is a SHA-256 over a seed and,
 * when known, the creation time as text. Labels can supply both parts, which keeps the ID stable
 * when a container is renamed. Everything here is a direct call on values, without an event loop
 * or files.
 */
#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"

#include <gtest/gtest.h>
#include <hostservice/Container.hpp>
#include <re2/re2.h>

using keelbridge::ContainerNameUtility;
using keelbridge::DockerContainerID;
using keelbridge::DockerContainerNameMatcher;
using Resolution = DockerContainerID::Resolution;

TEST(DockerContainerID, HashesSeedAndCreationTimeText) {
  // sha256("web\n2.5") and sha256("web") computed independently.
  EXPECT_EQ(DockerContainerID::hexId("web", std::optional<double>(2.5)),
            "d617d1ef4cf941301cbbb33a05fc0b595aec4b5fa62c52cd74ca4f3e457e3a89");
  EXPECT_EQ(DockerContainerID::hexId("web", std::optional<double>()),
            "4b5e57f6eb2f42b9039b3d1e13929295f231749c510cbe341cd68036d9af97e2");
  EXPECT_EQ(DockerContainerID::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto id = DockerContainerID::hexId("web", std::optional<double>(1734000000.123456));
  // The same input has to give the same ID each time, even for a time with a fractional part.
  EXPECT_EQ(id, DockerContainerID::hexId("web", std::optional<double>(1734000000.123456)));
  EXPECT_EQ(id.size(), 64u);
  // The 32 hash bytes are written as 64 lowercase hexadecimal digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// This text goes into the hash, so a change of format would change the IDs of existing containers.
// Whole seconds keep a ".0", and large values such as 1e16 are written out without an exponent.
TEST(DockerContainerID, SecondsTextIsShortestPlainDecimal) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"}, {1734000000.0, "1734000000.0"}, {0.25, "0.25"}, {1734000000.123456, "1734000000.123456"},
      {0.1, "0.1"}, {1e16, "10000000000000000.0"}, {0.0, "0.0"}};
  for (auto [value, text] : cases) EXPECT_EQ(DockerContainerID::secondsText(value), text);
}

TEST(DockerContainerID, SeedLabelWinsEvenWhenEmpty) {
  EXPECT_EQ(DockerContainerID::seed("native", {}), "native");
  // The label beats the current name, so a renamed container keeps its original seed.
  EXPECT_EQ(DockerContainerID::seed("renamed", {{"keelbridge.id-seed", "original"}}), "original");
  EXPECT_EQ(DockerContainerID::seed("renamed", {{"keelbridge.id-seed", ""}}), "");
}

TEST(DockerContainerID, ContainerRecordUsesLabelsAndKeepsItsIdAcrossARename) {
  hostservice::ContainerSnapshot original;
  original.configuration.id = "web";
  original.configuration.labels = {{"keelbridge.creation-timestamp", "1734000000.123456"}};
  const auto id = DockerContainerID::hexId(original);
  // The label's text enters the hash as written, joined to the name by a newline.
  EXPECT_EQ(id, DockerContainerID::sha256Hex("web\n1734000000.123456"));

  hostservice::ContainerSnapshot renamed = original;
  renamed.configuration.id = "web-renamed";
  // Without this label the seed would be "web-renamed" and the ID would change.
  renamed.configuration.labels["keelbridge.id-seed"] = "web";
  EXPECT_EQ(DockerContainerID::hexId(renamed), id);

  // A date given as a time point enters with the same text as the label.
  auto date = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'734'000'000'123'456'000));
  // 1,734,000,000,123,456,000 ns are 1734000000.123456 s, so the conversion must yield exactly the
  // label's digits.
  EXPECT_EQ(DockerContainerID::hexId("web", std::optional(date)), id);
}

TEST(DockerContainerID, ResolutionTable) {
  // Each ID is padded to the full 64 digits, for example 6 + 58 for "web". Three of them start
  // with "ab" and two with "abc", which sets up the prefix cases.
  const std::vector<DockerContainerID::Entry> entries{
      {"web", "abc123" + std::string(58, '0')},
      {"db", "abd456" + std::string(58, '1')},
      {"ab", "ffff" + std::string(60, '2')},  // a name that is also a hexadecimal text
      {"cache", "abc999" + std::string(58, '3')},
  };
  struct Case {
    std::string reference;
    Resolution expected;
  };
  // An exact name is tried first, then an ID prefix in either letter case. "abd" fits only db,
  // while "abc" fits web and cache and is ambiguous, listed in entry order. "0" occurs inside an
  // ID but starts none, and the last reference has 65 digits, one more than an ID, so it cannot be
  // a prefix.
  const Case cases[] = {
      {"web", DockerContainerID::Found{"web"}},
      {"ab", DockerContainerID::Found{"ab"}},  // the name first, though it prefixes three IDs
      {"abd", DockerContainerID::Found{"db"}},
      {"ABD4", DockerContainerID::Found{"db"}},
      {"abc", DockerContainerID::Ambiguous{{"web", "cache"}}},
      {"f", DockerContainerID::Found{"ab"}},
      {"abc123" + std::string(58, '0'), DockerContainerID::Found{"web"}},
      {"", DockerContainerID::NotFound{}},
      {"abz", DockerContainerID::NotFound{}},
      {"0", DockerContainerID::NotFound{}},
      {"abc123" + std::string(59, '0'), DockerContainerID::NotFound{}},
  };
  // The reference is streamed so that a failure names its table row.
  for (const auto& c : cases) EXPECT_EQ(DockerContainerID::resolve(c.reference, entries), c.expected) << c.reference;
}

TEST(ContainerNameUtility, LongNamesAreShortenedByCharacters) {
  const std::string short63(63, 'a');
  // 63 characters is the longest name that passes unchanged.
  EXPECT_EQ(ContainerNameUtility::sanitize(short63), short63);
  const std::string long64(64, 'b');
  auto shortened = ContainerNameUtility::sanitize(long64);
  // 50 characters, a dash and 12 hash digits add up to 63 again. The hash covers the whole long
  // name, so names that differ only after the 50th character still come out different.
  EXPECT_EQ(shortened, std::string(50, 'b') + "-" + DockerContainerID::sha256Hex(long64).substr(0, 12));
  EXPECT_EQ(shortened.size(), 63u);

  std::string multiByte;
  // Two bytes per character, so 64 characters take 128 bytes; cutting by bytes would keep only 25
  // of them.
  for (int i = 0; i < 64; ++i) multiByte += "\xC3\xA9";  // é
  auto result = ContainerNameUtility::sanitize(multiByte);
  std::string first50;
  for (int i = 0; i < 50; ++i) first50 += "\xC3\xA9";
  EXPECT_EQ(result, first50 + "-" + DockerContainerID::sha256Hex(multiByte).substr(0, 12));

  // 63 characters of which one carries a combining mark stay 63 characters.
  std::string marked = std::string(62, 'c') + "e\xCC\x81";
  // The name has 65 bytes and 64 code points, but the "e" and its mark count as one character, so
  // it stays within the limit.
  EXPECT_EQ(ContainerNameUtility::sanitize(marked), marked);
}

TEST(DockerContainerNameMatcher, NameFilterTriesBothFormsAndSkipsBadPatterns) {
  auto anchored = DockerContainerNameMatcher::compile({"^web"});
  EXPECT_TRUE(DockerContainerNameMatcher::passes(anchored, "web-1"));
  auto withSlash = DockerContainerNameMatcher::compile({"^/web"});
  // The name itself has no slash, so this matches only through the form "/web-1".
  EXPECT_TRUE(DockerContainerNameMatcher::passes(withSlash, "web-1"));
  EXPECT_FALSE(DockerContainerNameMatcher::passes(withSlash, "db"));
  // An unanchored pattern may match anywhere in the name.
  EXPECT_TRUE(DockerContainerNameMatcher::passes(DockerContainerNameMatcher::compile({"b-"}), "web-1"));

  const std::string tooLong(4097, 'a');
  const std::string longest(4096, 'a');
  // Three reasons to be skipped: one character over the 4096 limit, a syntax error, and a
  // lookahead, which RE2 does not support.
  auto skipped = DockerContainerNameMatcher::compile({tooLong, "([", "(?=x)"});
  EXPECT_TRUE(skipped.empty());
  // An empty list passes no name, so a filter made only of bad values selects nothing instead of
  // everything.
  EXPECT_FALSE(DockerContainerNameMatcher::passes(skipped, "anything"));
  EXPECT_EQ(DockerContainerNameMatcher::compile({longest}).size(), 1u);
  // A bad value next to a good one leaves the good one working, in order.
  auto mixed = DockerContainerNameMatcher::compile({"([", "db"});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_TRUE(DockerContainerNameMatcher::passes(mixed, "db"));
}
