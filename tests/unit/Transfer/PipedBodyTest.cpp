// Chunked bodies written by blocking code through a pipe: order, the producer's failure and a
// client that goes away while the producer still writes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "../Core/CollectedResponse.hpp"
#include "Routes/PipedBody.hpp"

namespace keelbridge {
namespace {

// i * 13 alone repeats every 256 bytes, so the slowly growing i / 4099 is added to tell distant
// blocks apart. Byte 0 is 0 and byte 65536 is 15, so swapped or lost 64 KiB pieces show up in the
// comparison.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 4099) & 0xff);
  return bytes;
}

// Loops because a write to a pipe may take fewer bytes than offered. An interrupted call is
// repeated; any other error is thrown, and that is how a producer learns that the reading end is
// closed.
void writeAll(int fd, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), std::min(piece, bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes `limit` bytes, then reports the client gone.
class LeavingWriter : public test::CollectingWriter {
 public:
  explicit LeavingWriter(std::size_t limit) : limit_(limit) {}
  Http::awaitable<void> write(std::string_view bytes) override {
    // Checked before appending, so the piece that reaches the limit is still taken and the next
    // write fails.
    if (body.size() >= limit_) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    body.append(bytes);
    co_return;
  }

 private:
  std::size_t limit_;
};

class PipedBody : public ::testing::Test {
 protected:
  // By default, writing to a pipe without a reader kills the process. With the signal ignored,
  // write returns EPIPE, which writeAll turns into an exception.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Runs the transfer to its end on a loop of its own. An exception from pipeToBody is kept in the
  // future, and get() throws it again in the test.
  void run(test::CollectingWriter& writer, std::function<void(int)> produce) {
    boost::asio::io_context loop;
    auto body = [&]() -> Http::awaitable<void> { co_await pipeToBody(writer, produce); };
    auto done = boost::asio::co_spawn(loop, body, boost::asio::use_future);
    loop.run();
    done.get();
  }
};

TEST_F(PipedBody, SendsEveryByteInOrder) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  } cases[] = {{0, 1}, {1, 1}, {(3 << 20) + 5, 65536}, {(1 << 20) + 1, 1 << 20}, {200000, 333}};
  // The sizes include an empty body, a single byte and one byte past 1 MiB, where a full 1 MiB
  // piece is followed by a piece of one byte.
  for (const auto& c : cases) {
    auto bytes = pattern(c.size);
    test::CollectingWriter writer;
    run(writer, [&](int fd) { writeAll(fd, bytes, c.piece); });
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(writer.body == bytes) << c.size << " bytes in pieces of " << c.piece;
  }
}

TEST_F(PipedBody, ProducerFailureCutsTheBodyShortAfterWhatItWrote) {
  auto bytes = pattern((2 << 20) + 3);
  test::CollectingWriter writer;
  try {
    run(writer, [&](int fd) {
      writeAll(fd, bytes, 65536);
      throw std::runtime_error("image unreadable");
    });
    // Reached only if the failure was swallowed, in which case a client would take a truncated
    // body for a whole one.
    ADD_FAILURE() << "a failed producer ended the body as if complete";
  } catch (const Http::IncompleteBody& e) {
    EXPECT_STREQ(e.what(), "image unreadable");
  }
  // Bytes written before the failure must still arrive, all 2 MiB + 3 of them.
  EXPECT_TRUE(writer.body == bytes);
}

TEST_F(PipedBody, ClientThatLeavesStopsTheProducer) {
  // The producer would write 256 MiB; it must end on the broken pipe, before the call returns.
  std::atomic<bool> producerEnded{false};
  std::atomic<std::size_t> produced{0};
  LeavingWriter writer(1 << 20);
  EXPECT_THROW(run(writer,
                   [&](int fd) {
                     // The destructor also runs when writeAll throws, so the flag is set however
                     // the producer ends. Seeing it set once run has returned shows that the
                     // producer does not outlive the call.
                     struct Ended {
                       std::atomic<bool>& flag;
                       ~Ended() { flag = true; }
                     } ended{producerEnded};
                     auto block = pattern(1 << 20);
                     for (int i = 0; i < 256; ++i) {
                       writeAll(fd, block, block.size());
                       produced += block.size();
                     }
                   }),
               std::system_error);
  EXPECT_TRUE(producerEnded);
  // Producing less than 256 MiB shows that the producer was cut off and did not simply finish.
  EXPECT_LT(produced.load(), std::size_t{256} << 20);
}

}  // namespace
}  // namespace keelbridge
