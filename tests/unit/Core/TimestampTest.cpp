/*
 * Pins how container timestamps are read: strict ISO 8601 text to a time point, the same text to
 * whole Unix seconds with 0 for unreadable input, and a creation date taken from a label first and
 * from the container's directory second. The last test points HOME at a temporary directory, so
 * the lookup stays out of the real home.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"

using namespace keelbridge::AppleContainerTimestampResolver;
using namespace std::chrono;

TEST(Timestamps, Iso8601) {
  auto a = iso8601Date(std::string("2024-05-01T10:00:00.123Z"));
  ASSERT_TRUE(a);
  EXPECT_EQ(duration_cast<milliseconds>(a->time_since_epoch()).count(), 1714557600123);
  auto b = iso8601Date(std::string("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(b);
  EXPECT_EQ(duration_cast<seconds>(b->time_since_epoch()).count(), 1714557600);
  // 12:00 at +02:00 is 10:00 UTC, the same instant as b.
  EXPECT_EQ(iso8601Date(std::string("2024-05-01T12:00:00+02:00")), b);
  // In turn: no time, empty, month 13, no zone, a day February lacks, a point without digits, and
  // leading text.
  for (const char* bad : {"2024-05-01", "", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00", "2024-02-30T00:00:00Z",
                          "2024-05-01T10:00:00.Z", "x2024-05-01T10:00:00Z"})
    EXPECT_EQ(iso8601Date(std::string(bad)), std::nullopt) << bad;
  EXPECT_EQ(iso8601Date(std::nullopt), std::nullopt);
}

TEST(Timestamps, UnixSeconds) {
  EXPECT_EQ(unixTimestampSeconds(std::string("2024-05-01T10:00:00.999Z")), 1714557600);
  EXPECT_EQ(unixTimestampSeconds(std::string("1969-12-31T23:59:59.500Z")), 0);  // truncated towards zero
  EXPECT_EQ(unixTimestampSeconds(std::string("garbage")), 0);
  EXPECT_EQ(unixTimestampSeconds(std::nullopt), 0);
}

TEST(Timestamps, CreationDateFromLabelOrDirectory) {
  // The label holds seconds and keeps its fraction: 1700000000.5 becomes 1700000000500 ms.
  auto fromLabel = legacyLabelCreationDate({{creationTimestampLabel, "1700000000.5"}});
  ASSERT_TRUE(fromLabel);
  EXPECT_EQ(duration_cast<milliseconds>(fromLabel->time_since_epoch()).count(), 1700000000500);
  EXPECT_EQ(legacyLabelCreationDate({{creationTimestampLabel, "soon"}}), std::nullopt);
  EXPECT_EQ(legacyLabelCreationDate({}), std::nullopt);
  EXPECT_EQ(containerCreationDate("abc", {{creationTimestampLabel, "1700000000.5"}}), fromLabel);

  // Without a usable label the container directory's creation time counts (in a private home).
  keelbridge::test::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ASSERT_EQ(appSupportURL(), home.path() / "Library/Application Support/com.apple.container");
  const auto dir = appSupportURL() / "containers" / "kb-timestamp-test";
  std::filesystem::create_directories(dir);
  // Five seconds of slack keep a coarse or slightly lagging file timestamp from failing the
  // comparison.
  auto before = system_clock::now() - seconds(5);
  auto date = containerCreationDate("kb-timestamp-test", {{creationTimestampLabel, "soon"}});
  std::filesystem::remove_all(dir);
  if (date) EXPECT_GT(*date, before);  // file systems without birth times give none
  EXPECT_EQ(containerCreationDate("kb-no-such-container", {}), std::nullopt);
  EXPECT_EQ(epoch.time_since_epoch().count(), 0);
}
