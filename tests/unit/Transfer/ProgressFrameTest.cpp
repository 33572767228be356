// The progress-line stream: frame encoding and the pipes over pull and text streams.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../Core/TestSupport.hpp"
#include "Utilities/Transfer/DockerProgressFrame.hpp"

namespace keelbridge {
namespace {

namespace P = DockerProgressFrame;

// Keeps the joined body and counts the writes, which shows whether lines are sent one at a time.
// Setting gone makes it act as a client that has left: writes then throw before anything is
// appended.
class CollectingWriter : public Http::BodyWriter {
 public:
  Http::awaitable<void> write(std::string_view bytes) override {
    if (gone) throw std::runtime_error("client gone");
    body.append(bytes);
    ++writes;
    co_return;
  }
  bool isOpen() const override { return !gone; }
  Http::awaitable<void> waitUntilClosed() override { co_return; }
  std::string body;
  int writes = 0;
  bool gone = false;
};

TEST(ProgressFrame, EncodesEachFrameAsOneCompactLine) {
  struct Case {
    P::Frame frame;
    std::string line;
  };
  // Line breaks inside a text are escaped, so a frame cannot spread over two lines. An error
  // appears both as a message object and as plain text, and a total of 0 is still written. Text
  // that is not valid UTF-8 cannot become JSON, so the fixed fallback line takes its place.
  const std::vector<Case> cases = {
      {P::StatusFrame{"Loading"}, "{\"status\":\"Loading\"}\n"},
      {P::StatusFrame{"a\nb \"q\""}, "{\"status\":\"a\\nb \\\"q\\\"\"}\n"},
      {P::StreamFrame{"Loaded image: x\n"}, "{\"stream\":\"Loaded image: x\\n\"}\n"},
      {P::ProgressBarFrame{"Downloading", "abc", {5, 0}},
       "{\"status\":\"Downloading\",\"id\":\"abc\",\"progressDetail\":{\"current\":5,\"total\":0}}\n"},
      {P::ErrorFrame{"boom"}, "{\"errorDetail\":{\"message\":\"boom\"},\"error\":\"boom\"}\n"},
      {P::StatusFrame{"bad \xff utf8"}, P::fallbackLine},
  };
  for (const auto& c : cases) EXPECT_EQ(P::encode(c.frame), c.line);
  // The last case compares encode with the constant itself and would not notice a change to it, so
  // its length is pinned here.
  EXPECT_EQ(std::string(P::fallbackLine).size(), 28u);
}

// Queues all values and ends the stream before anyone reads it. With an error, the reader gets the
// values first and the failure after them; null means a normal end.
std::shared_ptr<AsyncEventStream<PullProgress>> pullStream(std::vector<PullProgress> values,
                                                           std::exception_ptr error = nullptr) {
  auto stream = std::make_shared<AsyncEventStream<PullProgress>>();
  for (auto& v : values) stream->yield(v);
  stream->finish(error);
  return stream;
}

TEST(ProgressFrame, PipesPullValuesInOrderAndRunsCompletionBeforeTheEnd) {
  using K = PullProgress::Kind;
  // The two equal downloading values must both come out: repeated progress is not merged. A
  // message becomes a status line without an id, while the other kinds carry the id given to pipe.
  auto stream = pullStream({{K::message, "Pulling"}, {K::downloading, "", 1, 2}, {K::downloading, "", 1, 2},
                            {K::extracting, "", 2, 2}});
  CollectingWriter writer;
  int completions = 0;
  std::function<Http::awaitable<void>()> done = [&]() -> Http::awaitable<void> {
    ++completions;
    co_return;
  };
  test::run(P::pipe(stream, "img", writer, done));
  EXPECT_EQ(writer.body,
            "{\"status\":\"Pulling\"}\n"
            "{\"status\":\"Downloading\",\"id\":\"img\",\"progressDetail\":{\"current\":1,\"total\":2}}\n"
            "{\"status\":\"Downloading\",\"id\":\"img\",\"progressDetail\":{\"current\":1,\"total\":2}}\n"
            "{\"status\":\"Extracting\",\"id\":\"img\",\"progressDetail\":{\"current\":2,\"total\":2}}\n");
  // One write for each line, so a client sees progress as it happens.
  EXPECT_EQ(writer.writes, 4);
  EXPECT_EQ(completions, 1);
}

TEST(ProgressFrame, EmptyAndFailingStreams) {
  int completions = 0;
  std::function<Http::awaitable<void>()> done = [&]() -> Http::awaitable<void> {
    ++completions;
    co_return;
  };
  CollectingWriter empty;
  // An empty stream counts as success: nothing is written, yet the completion runs.
  test::run(P::pipe(pullStream({}), "x", empty, done));
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(completions, 1);

  auto texts = std::make_shared<AsyncEventStream<std::string>>();
  texts->yield("Pushing");
  texts->finish(std::make_exception_ptr(std::runtime_error("denied")));
  CollectingWriter failed;
  // The failure becomes an error line after the text already sent, and pipe itself returns
  // normally.
  test::run(P::pipe(texts, failed, done));
  EXPECT_EQ(failed.body, "{\"status\":\"Pushing\"}\n{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied\"}\n");
  EXPECT_EQ(completions, 1);  // not run after a failure
}

TEST(ProgressFrame, ClientThatLeftDoesNotStopTheWork) {
  CollectingWriter writer;
  writer.gone = true;
  int produced = 0;
  P::Work work = [&](P::Lines lines) -> Http::awaitable<void> {
    // With the client gone, every write to the writer would throw. Reaching 3 shows that this
    // failure does not come back into the work, which runs on to its end.
    for (int i = 0; i < 3; ++i, ++produced) lines.write(P::StatusFrame{"line"});
    co_return;
  };
  test::run(P::run(writer, work));
  EXPECT_EQ(produced, 3);
  EXPECT_EQ(writer.body, "");
}

}  // namespace
}  // namespace keelbridge
