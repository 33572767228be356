/*
 * Exercises the parsers and host queries behind HostFacts.hpp, with no state carried from one test
 * to the next. Signal texts run through tables of accepted and refused inputs, and the tool lookup
 * works on real files in temporary directories. Facts that differ between machines are held only
 * to lower bounds, a time format or a direct system call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "TestSupport.hpp"
#include "Utilities/Server/HostFacts.hpp"

using namespace keelbridge;

TEST(Signals, ParseSignalTable) {
  // Results use Darwin's numbers, while 10, 12, 18, 19 and 20 are read as Linux ones: "19" is
  // Linux SIGSTOP and gives 17. The other integers pass unchanged, so "17" gives 17 too.
  const std::vector<std::pair<std::string, int>> cases{
      {"sigkill", 9}, {"kill", 9},   {"9", 9},     {"SIGTERM", 15}, {"usr1", 30}, {"10", 30},
      {"USR2", 31},   {"12", 31},    {"stop", 17}, {"19", 17},      {"17", 17},   {"30", 30},
      {"-1", -1},     {"cont", 19},  {"18", 19},   {"tstp", 18},    {"20", 18},   {"SIGWINCH", 28},
      {"+7", 7},      {"2147483647", 2147483647},  {"-2147483648", -2147483648LL},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parseSignal(text), number) << text;
}

TEST(Signals, ParseSignalFailures) {
  for (std::string text : {"sigfoo", "", "+", "2147483648", "9x", " 9"}) {
    try {
      parseSignal(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "SignalParsing");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(std::string(e.what()), "Invalid signal: " + text);
    }
  }
}

TEST(Signals, DockerSignalValidity) {
  for (const char* ok : {"SIGKILL", "kill", "sigrtmin+3", "RTMAX-14", "15", "-9", "RTMIN", "sigwinch", "RTMIN+15"})
    EXPECT_TRUE(DockerSignal::isValid(ok)) << ok;
  for (const char* bad : {"0", "", "SIG", "RTMIN+16", "RTMAX-15", "SIGFOO", "12abc", "RTMIN+01", "+0"})
    EXPECT_FALSE(DockerSignal::isValid(bad)) << bad;
}

TEST(ToolDiscovery, SearchesPathThenFallbacksAndResolvesLinks) {
  test::TempDir a, b, c, fallback;
  const std::string target = c.script("real-container", "exit 0");
  std::filesystem::create_symlink(target, b.path() / "container");
  // A non-executable file is skipped.
  std::ofstream(a.path() / "container") << "not a program";

  // The double colon makes an empty entry, which the search must get past to reach b.
  const std::string pathValue = a.str() + "::" + b.str();
  EXPECT_EQ(discoverContainerCLIPath(pathValue, {fallback.str()}), target);

  // The fallback directory is still empty here, so this check must come before the script is
  // created.
  EXPECT_EQ(discoverContainerCLIPath(a.str(), {fallback.str()}), std::nullopt);
  const std::string inFallback = fallback.script("container", "exit 0");
  EXPECT_EQ(discoverContainerCLIPath("", {fallback.str()}), inFallback);
  EXPECT_EQ(discoverContainerCLIPath(a.str(), {fallback.str()}), inFallback);
}

TEST(HostFacts, Utf8Repair) {
  bool valid = false;
  EXPECT_EQ(toValidUtf8("host-ä", &valid), "host-ä");
  EXPECT_TRUE(valid);
  EXPECT_EQ(toValidUtf8("a\xff" "b\xc3", &valid), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(valid);
  // A cut-off sequence costs one replacement character per byte, so two bytes give two.
  EXPECT_EQ(toValidUtf8("\xe2\x82" "x"), "\xEF\xBF\xBD\xEF\xBF\xBD" "x");
}

TEST(HostFacts, Values) {
  EXPECT_GT(findAvailablePort(), 0);
  EXPECT_GE(hostCPUCoreCount(), 1);
  EXPECT_GT(hostPhysicalMemory(), 0u);
  EXPECT_FALSE(getKernel().empty());
  char name[256] = {};
  ::gethostname(name, sizeof name);
  EXPECT_EQ(hostName(), name);
  EXPECT_TRUE(std::regex_match(currentTime(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << currentTime();
}
