/*
 * Exercises the stream code on real kernel pipes: pumpOutput carries a pipe into a StreamOutbox,
 * while PipeWriter, feedStdin and DockerTCPHandler carry input into one. The tests play the other
 * side, writing or reading the raw descriptor as the process and taking chunks from the outbox as
 * the client. Pipe ends move into the code under test, and closing the write end is what ends a
 * stream. Calls that may block on a pipe run on their own threads, since they would otherwise
 * stall the loop that has to make progress.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "../Bridge/BridgeTestSupport.hpp"
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Server/StdioPipes.hpp"
#include "Utilities/Server/StreamPumps.hpp"

namespace {

using namespace keelbridge;
using bridge_test::runAwaitable;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using StreamType = DockerStreamFrame::StreamType;

// Suspends only the calling coroutine, so others on the same executor run in the meantime; the
// tests use it to let a pump or ticker advance.
asio::awaitable<void> sleepMs(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

ProcessPipe pipeOrFail() {
  auto pipe = ProcessPipe::make();
  // Throws because gtest's ASSERT macros only work in functions that return void.
  if (!pipe) throw std::runtime_error("pipe");
  return std::move(*pipe);
}

// Writes as much as the pipe takes without waiting; the bytes written.
std::size_t writeWhatFits(int fd, char fill, std::string& written) {
  // The descriptor must be non-blocking: the loop ends when write fails on a full pipe, where a
  // blocking one would hang. Partial writes count with the bytes really taken.
  std::string block(4096, fill);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) return total;
    written.append(block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
}

// Payloads of multiplexed frames, checking each header's type and that no payload passes `limit`.
std::string payloadOf(const std::string& frames, StreamType type, std::size_t limit = SIZE_MAX) {
  std::string out;
  std::size_t at = 0;
  // A header has 8 bytes: the type, three bytes not checked here, and a big-endian length, so 0,
  // 0, 16, 0 means 4096. A cut-off header or payload leaves `at` short of or past the end, which
  // the final check catches.
  while (at + 8 <= frames.size()) {
    EXPECT_EQ(static_cast<std::uint8_t>(frames[at]), static_cast<std::uint8_t>(type));
    std::uint32_t length = (std::uint32_t(std::uint8_t(frames[at + 4])) << 24) |
                           (std::uint32_t(std::uint8_t(frames[at + 5])) << 16) |
                           (std::uint32_t(std::uint8_t(frames[at + 6])) << 8) | std::uint8_t(frames[at + 7]);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, limit);
    out += frames.substr(at + 8, length);
    at += 8 + length;
  }
  EXPECT_EQ(at, frames.size());
  return out;
}

TEST(StreamPumps, SlowClientSlowsTheProcessAndLosesNothing) {
  constexpr std::size_t frameLimit = 4096, readSize = 65536;
  auto pipe = pipeOrFail();
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  // The capacity is asked for instead of assumed, because the bounds at the end are computed from
  // it.
  int pipeSize = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  std::string written;
  std::size_t largestChunk = 0;
  auto [buffered, received] = runAwaitable([&]() -> asio::awaitable<std::pair<std::size_t, std::string>> {
    auto executor = co_await asio::this_coro::executor;
    // Room for two chunks; with both slots taken the pump has to wait, stops reading, and the pipe
    // fills up behind it.
    auto outbox = std::make_shared<StreamOutbox>(executor, 2);
    auto pumpDone = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        executor,
        [&pipe, outbox, pumpDone]() -> asio::awaitable<void> {
          co_await pumpOutput(std::move(pipe.read), StreamType::stdOut, OutputFraming::multiplexed, *outbox,
                              frameLimit, readSize);
          *pumpDone = true;
          co_await outbox->end();
        },
        asio::detached);
    // Nobody takes the output: the process can only fill the pipe and the bounded outbox.
    std::size_t total = 0;
    // Each sleep lets the pump move bytes out of the pipe, which makes room for the next round
    // until everything is full. The letter changes from 'a' to 'j', so bytes out of order would
    // show in the final comparison.
    for (int round = 0; round < 10; ++round) {
      total += writeWhatFits(pipe.write.get(), static_cast<char>('a' + round), written);
      co_await sleepMs(10);
    }
    // Now the client reads a little; the process writes more into the room that makes, then
    // ends its output, and the client reads the rest.
    std::string frames;
    auto take = [&](std::string chunk) {
      // A full read of 65536 bytes makes 16 frames of 4096, each with an 8-byte header, so a chunk
      // may reach 65664 bytes.
      largestChunk = std::max(largestChunk, chunk.size());
      frames += chunk;
    };
    std::size_t beforeDrain = total;
    // Two chunks taken free both slots, so the pump can push again and read on; the write after
    // the sleep relies on that room.
    for (int i = 0; i < 2; ++i) {
      auto chunk = co_await outbox->next();
      if (!chunk) break;
      take(std::move(*chunk));
    }
    co_await sleepMs(10);
    EXPECT_GT(writeWhatFits(pipe.write.get(), 'z', written), 0u);
    // Gives the pump its end of file; without it the drain below would wait forever.
    pipe.write.close();
    while (auto chunk = co_await outbox->next()) take(std::move(*chunk));
    // Set before outbox->end(), so it must be true once next() has come back empty.
    EXPECT_TRUE(*pumpDone);
    co_return std::make_pair(beforeDrain, frames);
  }());
  // One pipe buffer, two queued reads and the one in the pump's hands.
  EXPECT_GT(buffered, static_cast<std::size_t>(pipeSize));
  // With a 64 KiB pipe this allows 65536 + 3 * 65536 = 262144 bytes.
  EXPECT_LE(buffered, static_cast<std::size_t>(pipeSize) + 3 * readSize);
  // One read's frames go out as one chunk; every frame within the limit, no byte lost.
  EXPECT_LE(largestChunk, readSize + readSize / frameLimit * 8);
  EXPECT_EQ(payloadOf(received, StreamType::stdOut, frameLimit), written);
}

TEST(StreamPumps, OutputAfterTheClientLeftIsReadAndDroppedToTheEnd) {
  auto pipe = pipeOrFail();
  auto pumped = runAwaitable([&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto outbox = std::make_shared<StreamOutbox>(executor, 1);
    // Called before the pump starts. With room for one chunk only, a pump that still queued its
    // output would soon stall, and so would the writer.
    outbox->clientGone();
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        executor,
        [&pipe, outbox, done]() -> asio::awaitable<void> {
          co_await pumpOutput(std::move(pipe.read), StreamType::stdErr, OutputFraming::raw, *outbox);
          *done = true;
        },
        asio::detached);
    // A blocking writer of 4 MiB finishes although nobody reads the stream any more.
    std::thread writer([&pipe] {
      std::string block(65536, 'x');
      for (int i = 0; i < 64; ++i)
        if (::write(pipe.write.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
      pipe.write.close();
    });
    // Waits at most about 5 seconds. The sleeps hand the loop to the pump, which must empty the
    // pipe before join() may block this thread.
    for (int i = 0; i < 500 && !*done; ++i) co_await sleepMs(10);
    writer.join();
    EXPECT_FALSE(co_await outbox->push("late"));
    co_return done->load();
  }());
  EXPECT_TRUE(pumped);
}

TEST(StreamPumps, FramingAndEndOfFile) {
  struct Case {
    OutputFraming framing;
    StreamType type;
    std::size_t frameLimit;
    std::string expected;
  };
  // The lengths are explicit because the headers contain zero bytes: 8 + 5 = 13, and three headers
  // plus five bytes make 29. The literals are split after the length byte because a hex escape
  // would swallow the letters a to e as further digits.
  const Case cases[] = {
      {OutputFraming::multiplexed, StreamType::stdOut, 4096, std::string("\x01\0\0\0\0\0\0\x05" "abcde", 13)},
      {OutputFraming::multiplexed, StreamType::stdErr, 1024, std::string("\x02\0\0\0\0\0\0\x05" "abcde", 13)},
      // One read larger than the limit: whole frames, the last one short.
      {OutputFraming::multiplexed, StreamType::stdErr, 2,
       std::string("\x02\0\0\0\0\0\0\x02" "ab" "\x02\0\0\0\0\0\0\x02" "cd" "\x02\0\0\0\0\0\0\x01" "e", 29)},
      {OutputFraming::raw, StreamType::stdOut, 2, "abcde"},
  };
  for (const auto& c : cases) {
    auto pipe = pipeOrFail();
    // Five bytes fit into the pipe, so this does not block although nobody reads yet.
    ASSERT_EQ(::write(pipe.write.get(), "abcde", 5), 5);
    pipe.write.close();
    // Noted now because the pump takes over the read end; the number is needed later to check that
    // it was closed.
    int readFd = pipe.read.get();
    auto out = runAwaitable([&]() -> asio::awaitable<std::string> {
      StreamOutbox outbox(co_await asio::this_coro::executor);
      // Awaited to the end before anything is taken out, so the whole output has to fit into the
      // outbox's default capacity.
      co_await pumpOutput(std::move(pipe.read), c.type, c.framing, outbox, c.frameLimit);
      co_await outbox.end();
      std::string all;
      while (auto chunk = co_await outbox.next()) all += *chunk;
      co_return all;
    }());
    EXPECT_EQ(out, c.expected) << c.frameLimit;
    // The pump closed its read end.
    EXPECT_EQ(::fcntl(readFd, F_GETFD), -1);
  }
}

TEST(StreamPumps, PipeWriterWaitsForRoomWithoutBlockingTheLoop) {
  auto pipe = pipeOrFail();
  int readFd = pipe.read.get();
  auto result = runAwaitable([&]() -> asio::awaitable<std::pair<int, bool>> {
    auto executor = co_await asio::this_coro::executor;
    PipeWriter writer(executor, std::move(pipe.write));
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // Five ticks take about 50 ms, well inside the reader's 100 ms delay. A write that blocked the
    // loop thread would keep them from being counted.
    asio::co_spawn(
        executor,
        [ticks]() -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            co_await sleepMs(10);
            ++*ticks;
          }
        },
        asio::detached);
    // 1 MiB into a 64 KiB pipe: the loop keeps ticking while the reader starts late.
    std::string reads;
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(readFd, buffer, sizeof buffer)) > 0) reads.append(buffer, static_cast<std::size_t>(n));
    });
    bool ok = co_await writer.write(std::string(1 << 20, 'q'));
    // Taken before join(), which blocks the loop, so it counts only ticks from the time of the
    // write.
    int ticksMeanwhile = *ticks;
    // The reader loops until end of file, so joining it before this close would hang.
    writer.close();
    reader.join();
    EXPECT_EQ(reads.size(), std::size_t(1) << 20);
    co_return std::make_pair(ticksMeanwhile, ok);
  }());
  EXPECT_TRUE(result.second);
  EXPECT_GE(result.first, 5);
}

TEST(StreamPumps, PipeWriterReportsAGoneReader) {
  ::signal(SIGPIPE, SIG_IGN);  // as the server does: a write to a gone reader is an error, not a signal
  auto pipe = pipeOrFail();
  // With the only read end closed, every write to the pipe fails.
  pipe.read.close();
  auto results = runAwaitable([&]() -> asio::awaitable<std::pair<bool, bool>> {
    PipeWriter writer(co_await asio::this_coro::executor, std::move(pipe.write));
    bool first = co_await writer.write("x");
    bool second = co_await writer.write("y");
    co_return std::make_pair(first, second);
  }());
  EXPECT_FALSE(results.first);
  EXPECT_FALSE(results.second);
}

TEST(StreamPumps, FeedStdinCopiesInOrderThenClosesThePipe) {
  auto pipe = pipeOrFail();
  std::vector<std::string> pieces{"one ", "two ", "three"};
  runAwaitable([&]() -> asio::awaitable<int> {
    std::size_t at = 0;
    // An empty optional means end of input. The closure refers to `at` and `pieces`, so all three
    // must live until feedStdin is done.
    std::function<asio::awaitable<std::optional<std::string>>()> next = [&]() -> asio::awaitable<std::optional<std::string>> {
      if (at == pieces.size()) co_return std::nullopt;
      co_return pieces[at++];
    };
    co_await feedStdin(std::move(pipe.write), next);
    co_return 0;
  }());
  // The 13 bytes fit into the pipe and are all there once feedStdin returns, so one read gets
  // them.
  std::string got(64, '\0');
  ssize_t n = ::read(pipe.read.get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "one two three");
  char extra;
  // Returns 0 only because feedStdin closed the write end; with it open, this read would block.
  EXPECT_EQ(::read(pipe.read.get(), &extra, 1), 0);  // end of input
}

// The client's input to a process that does not read it: reading from the client pauses
// instead of queueing without bound, and resumes once the process caught up.
TEST(StreamPumps, UpgradedInputPausesWhileTheProcessDoesNotRead) {
  asio::io_context context;
  // Keeps run() from returning while the loop has nothing to do.
  auto guard = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });
  auto handler = std::make_shared<DockerTCPHandler>(context.get_executor(), "c1", false);
  auto pipe = pipeOrFail();
  handler->setStdinWriter(std::move(pipe.write));
  const std::string chunk(65536, 'i');
  std::size_t sent = 0;
  bool paused = false;
  // The 8 MiB cap ends the loop even if the handler never asks for a pause, so the test fails
  // instead of running on.
  while (!paused && sent < (8u << 20)) {
    // The chunk that triggers the pause is accepted too and counts as sent. With a limit of 1 MiB
    // plus one chunk, the pause must come by the 17th chunk.
    paused = handler->writeToStdin(chunk);
    sent += chunk.size();
  }
  EXPECT_TRUE(paused);
  EXPECT_LE(sent, (1u << 20) + chunk.size());
  // The process reads everything: reading from the client may go on.
  std::thread reader([&] {
    std::string buffer(65536, '\0');
    std::size_t got = 0;
    // Stops at the byte count, not at end of file, because the handler still holds the write end
    // open.
    while (got < sent) {
      ssize_t n = ::read(pipe.read.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, sent);
  });
  // Waits on a loop and thread of its own, so the test thread can put a time limit on it. f.get()
  // passes on an exception from the wait.
  auto resumed = std::async(std::launch::async, [&] {
    asio::io_context waiter;
    auto f = asio::co_spawn(waiter, handler->waitUntilResumed(), asio::use_future);
    waiter.run();
    f.get();
    return handler->readPaused();
  });
  ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(resumed.get());
  reader.join();
  // The handler goes while the loop still runs; then dropping the guard lets run() return once no
  // work is left, and only then can join() finish.
  handler.reset();
  guard.reset();
  loop.join();
}

}  // namespace
