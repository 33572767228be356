/*
 * Checks how container logs are cut and framed for the client. The tail value is parsed, the last
 * lines are picked from a backlog read in pieces, and chunks are then wrapped in Docker's 8-byte
 * stream header or sent raw for a terminal. With timestamps the framing works line by line and
 * hands back an unfinished line, which the caller must put before the next chunk.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Routes/Containers/ContainerLogsRoute.hpp"

namespace {

using keelbridge::ContainerLogsRoute;

std::string header(std::uint32_t length) {
  // Built from single characters because a string literal would end at the first zero byte. Byte 1
  // marks stdout; the length follows as four bytes, highest first, so 10 becomes 0, 0, 0, 10.
  std::string h{'\x01', '\0', '\0', '\0'};
  h += static_cast<char>(length >> 24);
  h += static_cast<char>(length >> 16);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length);
  return h;
}

// A reader over fixed bytes in pieces of at most `piece` bytes.
ContainerLogsRoute::Read reader(std::string bytes, std::size_t piece = 3) {
  // The offset is shared so that copies of the returned function continue from the same place. The
  // piece size must be at least 1, or the reader would give empty chunks without reaching the end.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, piece, at](std::size_t max) -> std::optional<std::string> {
    if (*at >= bytes.size()) return std::nullopt;
    auto n = std::min({piece, max, bytes.size() - *at});
    auto chunk = bytes.substr(*at, n);
    *at += n;
    return chunk;
  };
}

TEST(ContainerLogs, ParseTail) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> tail;
  };
  // No value means no limit, so unusable text acts like "all". The whole text must be a number, a
  // plus sign is allowed, and the 20-digit value exceeds 64 bits.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"", std::nullopt},
                                         {"all", std::nullopt},
                                         {"ALL", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"-3", std::nullopt},
                                         {" 3", std::nullopt},
                                         {"3 ", std::nullopt},
                                         {"0", 0},
                                         {"+7", 7},
                                         {"12", 12},
                                         {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(ContainerLogsRoute::parseTail(c.text), c.tail) << c.text.value_or("<absent>");
}

TEST(ContainerLogs, LastLines) {
  // A newline ends a line and does not begin another, so two lines of "a\nb\nc\n" are b and c. A
  // last line without a newline still counts as one.
  EXPECT_EQ(ContainerLogsRoute::lastLines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(ContainerLogsRoute::lastLines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(ContainerLogsRoute::lastLines("a\nb", 5), "a\nb");
  EXPECT_EQ(ContainerLogsRoute::lastLines("a\nb", 1), "b");
  EXPECT_EQ(ContainerLogsRoute::lastLines("a\nb\n", 0), "");
  EXPECT_EQ(ContainerLogsRoute::lastLines("\n", 1), "\n");
  EXPECT_EQ(ContainerLogsRoute::lastLines("", 3), "");
}

TEST(ContainerLogs, TailBacklogKeepsTheLastLinesOfALongLog) {
  std::string log;
  for (int i = 0; i < 1000; ++i) log += "line" + std::to_string(i) + "\n";
  // Pieces of 7 bytes are shorter than the 8-byte lines at the end, so lines must be joined across
  // reads.
  EXPECT_EQ(ContainerLogsRoute::tailBacklog(3, reader(log, 7)), "line997\nline998\nline999\n");
  EXPECT_EQ(ContainerLogsRoute::tailBacklog(1, reader("a\nb\nc\nd\n")), "d\n");
  EXPECT_EQ(ContainerLogsRoute::tailBacklog(5000, reader(log, 4096)), log);
  EXPECT_EQ(ContainerLogsRoute::tailBacklog(2, reader("")), "");
}

TEST(ContainerLogs, FramesWithoutTimestampsCarryTheChunkAsRead) {
  std::vector<std::string> out;
  auto collect = [&out](std::string frame) { out.push_back(std::move(frame)); };
  EXPECT_EQ(ContainerLogsRoute::processDockerLogFrames("hello\npart", false, false, collect), "");
  ASSERT_EQ(out.size(), 1u);
  // The whole chunk is one frame of 10 bytes, unfinished line included, and nothing is held back.
  EXPECT_EQ(out[0], header(10) + "hello\npart");
  out.clear();
  ContainerLogsRoute::processDockerLogFrames("hello\n", true, false, collect);
  EXPECT_EQ(out, std::vector<std::string>{"hello\n"}) << "terminal output goes raw";
}

TEST(ContainerLogs, TimestampedLinesWaitForTheirNewline) {
  std::vector<std::string> out;
  auto collect = [&out](std::string frame) { out.push_back(std::move(frame)); };
  auto pending = ContainerLogsRoute::processDockerLogFrames("x\ny", true, true, collect);
  EXPECT_EQ(pending, "y");
  ASSERT_EQ(out.size(), 1u);
  std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z x\n");
  EXPECT_TRUE(std::regex_match(out[0], line)) << out[0];
  // Joins the held-back "y" with the next chunk, so the line gets a single timestamp when its
  // newline arrives.
  pending = ContainerLogsRoute::processDockerLogFrames(pending + "z\n", true, true, collect);
  EXPECT_EQ(pending, "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].ends_with("Z yz\n"));

  out.clear();
  ContainerLogsRoute::processDockerLogFrames("a\n", false, true, collect);
  ASSERT_EQ(out.size(), 1u);
  // 25 bytes of timestamp with its space, plus 2 for "a\n", make 27: the header's length covers
  // the prefix too.
  EXPECT_EQ(out[0].substr(0, 8), header(27));
}

TEST(ContainerLogs, TimestampPrefixFormat) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735787045678));
  EXPECT_EQ(ContainerLogsRoute::timestampPrefix(t), "2025-01-02T03:04:05.678Z ");
}

}  // namespace
