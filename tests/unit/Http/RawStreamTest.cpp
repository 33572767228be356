#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "Http/UpgradedConnection.hpp"
#include "TestSupport.hpp"
#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "Utilities/Server/StdioPipes.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kbtest::RawClient;

// An attach-like route: upgraded, the client's bytes go through StdioPipes to a stand-in process
// that echoes them back; when its stdin ends it writes "<eof>" and closes. Without the upgrade
// headers it answers 200 with one multiplexed frame.
class RawStreamTest : public ::testing::Test {
 protected:
  // The presence of the upgrade headers picks one of two answers from the same route. The stream
  // handler runs after the route has returned, so it captures `id` by value. For the id "broken"
  // it throws after its first frame and before `finish()`, which leaves the server to end the
  // body.
  void SetUp() override {
    registerVersionedRoute(server.app, "POST", "/containers/{id}/attach",
                           [](Http::Request& request) -> Http::awaitable<Http::Response> {
                             auto id = request.parameter("id").value_or("");
                             if (!isRawStreamUpgradeRequest(request))
                               co_return ConnectionHijackingMiddleware::createDockerStreamingResponse(
                                   request, false, [id](std::shared_ptr<DockerStreamProducer> out) -> asio::awaitable<void> {
                                     out->yield(makeDockerFrame(DockerStreamFrame::StreamType::stdOut, "out:" + id, false));
                                     if (id == "broken") throw std::runtime_error("stream broke");
                                     out->finish();
                                     co_return;
                                   });
                             co_return DockerTCPUpgrader::makeResponse(id, false, echoProcess);
                           });
    server.start();
  }

  // Plays the process side of an attach. The connection is used only for output here; the client's
  // input comes through the handler and the pipe.
  static asio::awaitable<void> echoProcess(std::shared_ptr<Http::UpgradedConnection> connection,
                                           std::shared_ptr<DockerTCPHandler> handler) {
    auto executor = co_await asio::this_coro::executor;
    auto pipes = StdioPipes::make(StdioPipes::standardInput);
    if (!pipes) throw std::runtime_error("no pipes");
    // From here on the process's ends belong to this array, indexed like the standard descriptors,
    // so entry 0 is the read end of standard input.
    auto processEnds = pipes->handOffProcessEnds();
    // The process appears a little later: early client bytes wait in the handler.
    asio::steady_timer timer(executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
    handler->setStdinWriter(std::move(pipes->stdinPipe->write));
    // `release()` gives up ownership because the stream descriptor closes what it is given;
    // otherwise the same number would be closed twice.
    asio::posix::stream_descriptor stdinOfProcess(executor, processEnds[0].release());
    std::array<char, 4096> buffer;
    for (;;) {
      auto [ec, n] = co_await stdinOfProcess.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // End-of-file also arrives as an error code, so this is the normal way out of the loop and
      // leads to the "<eof>" answer.
      if (ec) break;
      co_await connection->write(std::string_view(buffer.data(), n));
    }
    co_await connection->write("<eof>");
    connection->close();
  }

  kbtest::TestServer server;
};

// "hello" travels in the same write as the head, so the server may read it before the upgrade is
// complete. It must not be lost, and it also has to wait in the handler until the writer appears
// 100 ms later.
TEST_F(RawStreamTest, UpgradedConnectionRelaysBytesBothWays) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(
      "POST /v1.51/containers/abc/attach?stream=1&stdin=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
      "Upgrade: tcp\r\n\r\nhello"));
  auto head = client.readUntil("\r\n\r\n");
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The full list is compared, so any further header in the 101 answer fails the test.
  EXPECT_EQ(RawClient::headerLines(head), (std::vector<std::string>{"Connection: Upgrade", "Upgrade: tcp"}));
  EXPECT_EQ(client.read(5), "hello");
  ASSERT_TRUE(client.send("world"));
  EXPECT_EQ(client.read(5), "world");
  // Half-close: the process sees end-of-file and still gets to answer.
  client.shutdownWrite();
  EXPECT_EQ(client.readToEnd(), "<eof>");
  EXPECT_TRUE(client.atEnd());
}

TEST_F(RawStreamTest, WithoutUpgradeTheStreamIsA200Body) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("POST /containers/abc/attach HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  auto reply = client.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Type: application/vnd.docker.multiplexed-stream"), std::string::npos);
  EXPECT_EQ(reply.body, makeDockerFrame(DockerStreamFrame::StreamType::stdOut, "out:abc", false));

  // A failing stream handler ends the body cleanly; the connection stays usable.
  ASSERT_TRUE(client.send("POST /containers/broken/attach HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  auto broken = client.readReply();
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, makeDockerFrame(DockerStreamFrame::StreamType::stdOut, "out:broken", false));
  // Uses the connection that carried the failed stream: a reply here shows that the previous body
  // was properly ended and that the next request is read from the right place.
  ASSERT_TRUE(client.send("POST /containers/abc/attach HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(client.readReply().status, 200);
}

// DockerTCPHandler on its own, with its writes running on a background event loop.
class TCPHandlerTest : public ::testing::Test {
 protected:
  // The loop thread starts first; the work guard keeps `run()` from returning while there is
  // nothing to do yet.
  void SetUp() override {
    worker = std::thread([this] { context.run(); });
    handler = std::make_shared<DockerTCPHandler>(context.get_executor(), "exec1", false);
    auto pipe = ProcessPipe::make();
    ASSERT_TRUE(pipe);
    readEnd = std::move(pipe->read);
    writeEnd = std::move(pipe->write);
  }
  // The order matters: the handler goes while the loop still runs, then the guard is released so
  // that `run()` can return. Joining before that would wait forever.
  void TearDown() override {
    handler.reset();
    guard.reset();
    worker.join();
  }
  // Everything the pipe delivers until end-of-file (bounded by a time-out).
  std::string readAll() {
    std::string out;
    char chunk[65536];
    for (;;) {
      // Waits at most five seconds for each piece. On a time-out the added marker makes the
      // caller's comparison fail, where a bare read would hang the test.
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
      ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread worker;
  std::shared_ptr<DockerTCPHandler> handler;
  hostservice::UniqueFd readEnd, writeEnd;
};

// `writeToStdin` returns true only for the write that reaches the limit. 1,048,575 bytes are one
// short, "b" makes it 1,048,576 and returns true, and the 9 bytes after it are still accepted but
// return false, although reading is now paused.
TEST_F(TCPHandlerTest, ReadingPausesOnceAtOneMebibyte) {
  EXPECT_FALSE(handler->writeToStdin(std::string(1048575, 'a')));
  EXPECT_FALSE(handler->readPaused());
  EXPECT_TRUE(handler->writeToStdin("b"));
  EXPECT_FALSE(handler->writeToStdin("in flight"));
  EXPECT_TRUE(handler->readPaused());
  EXPECT_EQ(handler->pendingDataSize(), 1048576 + 9);

  // The writer takes everything, in order, and reading resumes.
  std::thread reader([&] {
    // A pipe normally holds far less than a mebibyte, so another thread has to empty it while the
    // handler writes. The ten bytes from offset 1,048,575 are the "b" followed by "in flight",
    // which proves the order across separate writes.
    auto all = readAll();
    EXPECT_EQ(all.size(), 1048576u + 9 + 4);
    EXPECT_EQ(all.substr(1048575, 10), "bin flight");
    EXPECT_EQ(all.substr(all.size() - 4), "more");
  });
  handler->setStdinWriter(std::move(writeEnd));
  EXPECT_FALSE(handler->readPaused());
  kbtest::runAwaitable(handler->waitUntilResumed());
  EXPECT_FALSE(handler->writeToStdin("more"));
  // Without this the pipe would stay open, and `readAll` would end with its time-out marker
  // instead of end-of-file.
  handler->inputClosed();
  reader.join();
}

// Input may end before the process exists. Whether the client closed its side or the connection
// vanished, the buffered bytes must still be delivered, and the pipe closed after them.
TEST_F(TCPHandlerTest, WriterSetAfterTheEndGetsTheBufferThenEndOfFile) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "connection gone" : "input closed");
    // The first round moved the write end into its handler, so the second needs a new handler and
    // a new pipe.
    if (!writeEnd) {
      handler = std::make_shared<DockerTCPHandler>(context.get_executor(), "exec1", false);
      auto pipe = ProcessPipe::make();
      readEnd = std::move(pipe->read);
      writeEnd = std::move(pipe->write);
    }
    handler->writeToStdin("first ");
    handler->writeToStdin("second");
    if (gone) handler->connectionGone();
    else handler->inputClosed();
    handler->setStdinWriter(std::move(writeEnd));
    EXPECT_EQ(readAll(), "first second");
  }
}

TEST(StdioPipes, MakeHandOffAndClose) {
  int calls = 0;
  // Stands in for the pipe factory and counts its calls: one pipe for each requested stream, and
  // none for standard input, whose slot in the array is -1.
  auto counting = [&]() -> std::optional<ProcessPipe> {
    ++calls;
    return ProcessPipe::make();
  };
  auto outErr = StdioPipes::make(StdioPipes::standardOutput | StdioPipes::standardError, counting);
  ASSERT_TRUE(outErr);
  EXPECT_EQ(calls, 2);
  auto array = outErr->stdioArray();
  EXPECT_EQ(array[0], -1);
  EXPECT_EQ(array[1], outErr->stdoutPipe->write.get());
  EXPECT_EQ(array[2], outErr->stderrPipe->write.get());

  // The second of three fails: the third is still made and every made end is closed.
  std::vector<int> made;
  calls = 0;
  // Keeps the raw numbers of the ends it makes, so they can be checked after the owning objects
  // are gone. With the second call failing, two pipes and so four ends are recorded.
  auto secondFails = [&]() -> std::optional<ProcessPipe> {
    if (++calls == 2) return std::nullopt;
    auto pipe = ProcessPipe::make();
    made.push_back(pipe->read.get());
    made.push_back(pipe->write.get());
    return pipe;
  };
  EXPECT_FALSE(StdioPipes::make(StdioPipes::standardInput | StdioPipes::standardOutput | StdioPipes::standardError,
                                secondFails));
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(made.size(), 4u);
  // `fcntl` with `F_GETFD` returns -1 for a number that is no longer open, which shows that the
  // failed attempt left no descriptor behind.
  for (int fd : made) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;

  // After the hand-off only the server's ends are closed.
  auto out = StdioPipes::make(StdioPipes::standardOutput);
  ASSERT_TRUE(out);
  // The number is noted now because the object gives up its descriptor when it closes it. The
  // process end belongs to `ends` after the hand-off, so `closeAfterHandoff()` must leave it open.
  int serverEnd = out->stdoutPipe->read.get();
  auto ends = out->handOffProcessEnds();
  int processEnd = ends[1].get();
  out->closeAfterHandoff();
  EXPECT_EQ(::fcntl(serverEnd, F_GETFD), -1);
  EXPECT_NE(::fcntl(processEnd, F_GETFD), -1);
}

// One mebibyte is more than a pipe normally holds, so the writing side blocks unless its output is
// read at the same time. Waiting for the exit first and reading afterwards could hang with a real
// process.
TEST(StdioPipes, CollectOutputDrainsWhileWaiting) {
  auto pipes = StdioPipes::make(StdioPipes::standardOutput | StdioPipes::standardError);
  ASSERT_TRUE(pipes);
  auto ends = pipes->handOffProcessEnds();
  // The thread takes ownership of both write ends and closes them when done; that is the
  // end-of-file the collector needs. `mutable` is required because closing changes the captured
  // objects.
  std::thread process([out = std::move(ends[1]), err = std::move(ends[2])]() mutable {
    std::string data(1048576, 'z');
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::write(out.get(), data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    out.close();
    err.close();
  });
  auto output = kbtest::runAwaitable(pipes->collectOutput([]() -> asio::awaitable<std::int32_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 3;
  }));
  process.join();
  EXPECT_EQ(output.exitCode, 3);
  EXPECT_EQ(output.stdoutData.size(), 1048576u);
  EXPECT_TRUE(output.stderrData.empty());
}

}  // namespace
