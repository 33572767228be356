/*
 * Table-driven checks of small pure helpers: the two readings of boolean words, the container
 * state names, the Docker stream frame, the test for a raw stream upgrade, and byte counts with a
 * unit. Most tests call a function directly on literal input and compare the value, with nullopt
 * standing for text that is not accepted. The upgrade tests build an Http::Request by hand, so no
 * socket or running application is involved. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "Utilities/Server/MobyBool.hpp"

namespace {

using namespace keelbridge;
using std::nullopt;
using std::optional;
using std::string;

// Strict parsing knows three spellings of each long word, so "True" passes while "tRUE" and "TrUe"
// give nullopt. Nothing is trimmed: " true" is refused.
TEST(MobyBool, StrictWords) {
  const std::pair<const char*, optional<bool>> cases[] = {
      {"1", true},     {"t", true},      {"T", true},      {"TRUE", true},   {"true", true},  {"True", true},
      {"0", false},    {"f", false},     {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", nullopt}, {"", nullopt},   {"tRUE", nullopt}, {"TrUe", nullopt}, {" true", nullopt}, {"2", nullopt},
  };
  // The text is quoted in the failure message so that an empty or space-led case can be told
  // apart.
  for (auto [text, expected] : cases) EXPECT_EQ(MobyBool::parse(text), expected) << '"' << text << '"';
}

// The lenient reading gives a plain bool and works the other way round: an absent or empty value
// and a few negative words are false, and other text such as "anything" is true. Surrounding white
// space and letter case do not count, so "  0 " and "No" are both false.
TEST(MobyBool, LenientQueryFlags) {
  const std::pair<optional<string>, bool> cases[] = {
      {nullopt, false}, {"", false},  {"1", true},      {"yes", true},       {"TRUE", true},     {"on", true},
      {"anything", true}, {"No", false}, {"NONE", false}, {"  0 ", false},  {" false\n", false}, {"none", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MobyBool::queryValue(text), expected) << text.value_or("<absent>");
}

TEST(MobyContainerStatus, StateWords) {
  enum class Status { unknown, running, stopped, stopping };
  EXPECT_EQ(MobyContainerStatus::toMobyState(Status::unknown), "created");
  EXPECT_EQ(MobyContainerStatus::toMobyState(Status::running), "running");
  EXPECT_EQ(MobyContainerStatus::toMobyState(Status::stopped), "exited");
  EXPECT_EQ(MobyContainerStatus::toMobyState(Status::stopping), "exited");
  // The string overload must agree with the enum overload above, word for word.
  EXPECT_EQ(MobyContainerStatus::toMobyState(std::string_view("stopping")), "exited");
  EXPECT_EQ(MobyContainerStatus::toMobyState(std::string_view("unknown")), "created");
}

TEST(DockerStreamFrame, HeaderAndPayload) {
  using Type = DockerStreamFrame::StreamType;
  // The header is 8 bytes: the stream number, three zeros, then the payload length as four
  // big-endian bytes. The explicit 13 (8 + 5) is needed because the literal holds zero bytes, at
  // which a plain C string would end.
  EXPECT_EQ(makeDockerFrame(Type::stdOut, "hello", false), string("\x01\0\0\0\0\0\0\x05hello", 13));
  EXPECT_EQ(makeDockerFrame(Type::stdOut, "hello", true), "hello");
  EXPECT_EQ(makeDockerFrame(Type::stdErr, "", false), string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(makeDockerFrame(Type::stdErr, "", true), "");
  // 65536 is 0x00010000, so its length bytes are 00 01 00 00. A length written in the wrong byte
  // order would show here.
  auto big = makeDockerFrame(Type::stdOut, string(65536, 'x'), false);
  EXPECT_EQ(big.substr(0, 8), string("\x01\0\0\0\0\x01\0\0", 8));
  EXPECT_EQ(big.size(), 65536u + 8);

  string buffer = "prefix";
  // The frame is appended and "prefix" stays: 6 + 8 + 2 = 16 bytes. The expected literal is split
  // before "ab" because a and b are hex digits and would otherwise be read as part of the \x02
  // escape.
  writeDockerFrame(buffer, Type::stdIn, "ab", false);
  EXPECT_EQ(buffer, string("prefix\0\0\0\0\0\0\0\x02" "ab", 16));

  EXPECT_EQ(DockerStreamFrame::streamTypeFromRaw(2), Type::stdErr);
  EXPECT_EQ(DockerStreamFrame::streamTypeFromRaw(3), nullopt);
}

TEST(RawStreamUpgrade, UpgradeTest) {
  struct Case {
    optional<const char*> connection, upgrade;
    bool expected;
  } cases[] = {
      {"Upgrade", "tcp", true},
      {"keep-alive, Upgrade", "TCP", true},
      {"Upgrade", nullopt, false},
      {"close", "tcp", false},
      {nullopt, "tcp", false},
      {"upgrade", "websocket", false},
  };
  // Both headers must agree: Connection has to list the upgrade token, possibly among others, and
  // Upgrade has to be tcp in either case. A nullopt column leaves the header out altogether, which
  // differs from sending it empty.
  for (const auto& c : cases) {
    Http::Headers headers;
    if (c.connection) headers.add("Connection", *c.connection);
    if (c.upgrade) headers.add("Upgrade", *c.upgrade);
    Http::Request request("POST", "/containers/x/attach", headers);
    EXPECT_EQ(isRawStreamUpgradeRequest(request), c.expected)
        << c.connection.value_or("<none>") << " / " << c.upgrade.value_or("<none>");
  }
}

TEST(RawStreamUpgrade, StreamingAnswerContentTypes) {
  Http::Request request("POST", "/containers/x/attach");
  // The producer is finished at once, as only the head and the kind of body are examined here.
  auto noop = [](std::shared_ptr<DockerStreamProducer> p) -> boost::asio::awaitable<void> {
    p->finish();
    co_return;
  };
  auto tty = ConnectionHijackingMiddleware::createDockerStreamingResponse(request, true, noop);
  auto plain = ConnectionHijackingMiddleware::createDockerStreamingResponse(request, false, noop);
  EXPECT_EQ(tty.status, 200u);
  ASSERT_EQ(tty.headers.size(), 1u);
  EXPECT_EQ(tty.headers.get("Content-Type").value_or(""), "application/vnd.docker.raw-stream");
  EXPECT_EQ(plain.headers.get("Content-Type").value_or(""), "application/vnd.docker.multiplexed-stream");
  EXPECT_EQ(plain.bodyKind(), Http::Response::BodyKind::stream);
}

TEST(DockerConnectionState, FinishRunsItsCompletionOnce) {
  DockerConnectionState state;
  int runs = 0;
  EXPECT_FALSE(state.shouldStop());
  // The second call must leave its callback alone, so the counter stays at 1 while shouldStop
  // remains true.
  state.finish([&] { ++runs; });
  state.finish([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(state.shouldStop());
}

TEST(ByteCount, FrameworkSizeNotation) {
  // Units are powers of 1024, in either case, and a bare number is bytes. A unit without digits
  // and an unknown unit both give nullopt, not zero.
  EXPECT_EQ(Http::Application::parseByteCount("64mb"), 64u * 1048576);
  EXPECT_EQ(Http::Application::parseByteCount("512kb"), 512u * 1024);
  EXPECT_EQ(Http::Application::parseByteCount("1GB"), 1073741824u);
  EXPECT_EQ(Http::Application::parseByteCount("100"), 100u);
  EXPECT_EQ(Http::Application::parseByteCount("mb"), nullopt);
  EXPECT_EQ(Http::Application::parseByteCount("5tb"), nullopt);
}

}  // namespace
