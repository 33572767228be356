// Bounds of connections that send no request, oversized fields, the JSON content type and the
// request log's redaction.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "Http/Middleware.hpp"
#include "Http/UpgradedConnection.hpp"
#include "TestSupport.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;
using kbtest::RawClient;

namespace {

// Suspends only the calling coroutine, so a handler that waits here doesn't hold up its thread.
// The timer is a local of the coroutine frame and so stays alive until the wait completes.
Http::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// `extra` must consist of whole header lines, each with its own CRLF, because the last "\r\n"
// added here is the blank line that ends the head.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Bounds of 300 ms for a head and 400 ms for an idle connection, and of 500 ms and 16 MiB for
// the rest of a body after an early answer; streams and upgrades that outlast both.
class ConnectionLimitsTest : public ::testing::Test {
 protected:
  // 16,777,216 bytes. The tests depend on where this lies: above the 12 MiB body that must be
  // taken in full, and below the 64 MiB body that must not be.
  static constexpr std::uint64_t lingerBytes = 16 << 20;

  // Limits and routes are all in place before `start()`, so no connection is ever served under
  // other bounds or finds a route missing.
  void SetUp() override {
    Http::ConnectionLimits limits;
    limits.headTimeout = 300ms;
    limits.idleTimeout = 400ms;
    limits.lingerTime = 500ms;
    limits.lingerBytes = lingerBytes;
    server.app.setConnectionLimits(limits);
    auto& app = server.app;
    // Early failures: answered before the body is read, at once or as a stream.
    registerVersionedRoute(app, "PUT", "/early", [](Http::Request&) -> Http::awaitable<Http::Response> {
      // With no `co_` keyword in it, this lambda is a plain function: the exception leaves the
      // call itself, before there is any awaitable to wait on. The request body has not been
      // touched by then.
      throw Http::HttpError(500, "no space left for the upload");
    });
    registerVersionedRoute(app, "PUT", "/early-stream", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200, [](Http::BodyWriter& writer) -> Http::awaitable<void> { co_await writer.write("{\"error\":\"full\"}\n"); },
          "application/json");
    });
    registerVersionedRoute(app, "GET", "/echo", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      co_return Http::Response::text(200, r.target());
    });
    registerVersionedRoute(app, "POST", "/collect", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      co_return Http::Response::text(200, co_await r.collectBody());
    });
    // The writer runs after the handler has returned its answer and still uses `r` by reference,
    // so the request has to outlive the streaming. An empty optional from `readBodyChunk()` marks
    // the end of the body and ends the loop.
    registerVersionedRoute(app, "POST", "/relay", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [&r](Http::BodyWriter& writer) -> Http::awaitable<void> {
            while (auto chunk = co_await r.readBodyChunk()) co_await writer.write(*chunk);
          },
          "text/plain");
    });
    registerVersionedRoute(app, "GET", "/slow-stream", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [](Http::BodyWriter& writer) -> Http::awaitable<void> {
            // Ten writes 100 ms apart take about a second, longer than both the 300 ms head bound
            // and the 400 ms idle bound, while each single gap stays below them.
            for (int i = 0; i < 10; ++i) {
              co_await writer.write("tick\n");
              co_await sleepFor(100ms);
            }
          },
          "text/plain");
    });
    registerVersionedRoute(app, "POST", "/raw", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::upgrade(
          [](std::shared_ptr<Http::UpgradedConnection> connection) -> Http::awaitable<void> {
            char buffer[256];
            for (;;) {
              // A count of zero is taken as the end of the client's input. Only the first `n`
              // bytes of the buffer are valid, hence the explicit length in the echo.
              auto n = co_await connection->readSome(boost::asio::buffer(buffer));
              if (n == 0) break;
              co_await connection->write(std::string_view(buffer, n));
            }
            connection->close();
          },
          Http::Headers{{"Connection", "Upgrade"}, {"Upgrade", "tcp"}});
    });
    server.start();
  }

  // Waits for the server to close the connection; the time it took.
  static std::chrono::milliseconds timeToClose(RawClient& client) {
    // The clock starts at this call, not at the server's last activity, so callers must allow for
    // time already used up and set their lower limits below the configured bound. `atEnd()` is
    // checked too, so that merely running out of the five seconds does not count as a close.
    auto start = std::chrono::steady_clock::now();
    client.readToEnd(5s);
    EXPECT_TRUE(client.atEnd());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  kbtest::TestServer server;
};

// A head must be complete within 300 ms of the connection's start, whether the client sends
// nothing, stops halfway or keeps sending slowly.
TEST_F(ConnectionLimitsTest, StalledHeadsAreClosedAfterTheBound) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /echo HTTP/1.1\r\nHost:"},
      {"a line without its end", "GET /echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.socketPath);
    if (!c.bytes.empty()) ASSERT_TRUE(client.send(c.bytes));
    auto took = timeToClose(client);
    // The connection was opened before the clock started, so slightly less than the 300 ms bound
    // may be measured; the upper limit is wide to suit slow machines.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
  }
  // A head that trickles in keeps no connection past the bound either.
  RawClient trickle(server.socketPath);
  auto start = std::chrono::steady_clock::now();
  std::string head = get("/echo");
  // Twelve bytes at 50 ms each take 600 ms, twice the head bound, and stop at "GET /echo HT", so
  // the head is never complete. A failed send means the server has already closed, and the loop
  // stops early.
  for (char c : head.substr(0, 12)) {
    if (!trickle.send(std::string(1, c))) break;
    std::this_thread::sleep_for(50ms);
  }
  timeToClose(trickle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The client can see the close before the server has taken the connection off its count, so the
  // count is polled for up to a second (100 times 10 ms) before it is compared.
  for (int i = 0; i < 100 && server.app.connectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.app.connectionCount(), 0u);
}

// Each request starts the idle time afresh: four rounds with 200 ms pauses last about 800 ms,
// twice the 400 ms bound, yet no pause alone reaches it.
TEST_F(ConnectionLimitsTest, IdleKeepAliveConnectionsCloseButActiveOnesLive) {
  RawClient client(server.socketPath);
  // Requests spaced under the idle bound keep the connection; together they outlast it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.send(get("/echo?i=" + std::to_string(i))));
    EXPECT_EQ(client.readReply().body, "/echo?i=" + std::to_string(i));
    std::this_thread::sleep_for(200ms);
  }
  auto took = timeToClose(client);
  // The last pause in the loop has already used 200 of the 400 ms idle time, so about 200 ms
  // remain; 100 ms leaves room for jitter.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ConnectionLimitsTest, StreamedAndUpgradedConnectionsOutlastTheBounds) {
  RawClient streamed(server.socketPath);
  ASSERT_TRUE(streamed.send(get("/slow-stream")));
  auto reply = streamed.readReply();
  EXPECT_EQ(reply.status, 200);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "tick\n";
  EXPECT_EQ(reply.body, expected);

  RawClient raw(server.socketPath);
  ASSERT_TRUE(raw.send("POST /raw HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n"));
  EXPECT_EQ(raw.readReply().status, 101);
  // Three pauses of 400 ms each match the idle bound and add up to 1.2 s, so an upgraded
  // connection that still fell under either bound would be closed before the last echo.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(raw.send("ping" + std::to_string(i)));
    EXPECT_EQ(raw.read(5), "ping" + std::to_string(i));
  }
}

// Every body but the last promises more than it delivers: 16 of 18 bytes, 2 of 5, or chunks
// without the closing zero-length chunk. The request must end with an answer and a close instead
// of waiting for the rest.
TEST_F(ConnectionLimitsTest, ABodyCutShortByTheClientEndsTheRequest) {
  // Collected and streamed (read while the answer streams) bodies, by length and chunked.
  struct Case {
    const char* route;
    std::string framing, body;
  } cases[] = {
      {"/collect", "Content-Length: 18", "{\"Image\":\"busy\"}"},
      {"/relay", "Content-Length: 5", "ab"},
      {"/relay", "Transfer-Encoding: chunked", ""},
      {"/relay", "Transfer-Encoding: chunked", "2\r\nab\r\n"},
      // A coding that is not chunked: the body runs to the end of the stream.
      {"/relay", "Transfer-Encoding: chunkct: 100-continue", "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.framing + " " + c.body);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(std::string("POST ") + c.route + " HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n\r\n" + c.body));
    // Closes only the sending direction: the server sees the end of the input, while the client
    // can still read the answer.
    client.shutdownWrite();
    auto reply = client.readReply();
    // The status itself is left open, since the routes fail at different points, some of them
    // after a stream has begun; what counts is that an answer arrives.
    EXPECT_NE(reply.status, 0);
    client.readToEnd(3s);
    EXPECT_TRUE(client.atEnd());
  }
}

// Builds the head alone. `length` is only what the client announces, so a test can send fewer
// bytes than that, or stop partway.
std::string put(const std::string& target, std::uint64_t length) {
  return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The 12 MiB body fits under the 16 MiB linger bound, so the server must read and drop all of it
// after answering. If it closed at once, the client's writes would fail and the answer could be
// lost.
TEST_F(ConnectionLimitsTest, AnEarlyAnswerReachesAClientStillSendingItsBody) {
  // The client sends its whole body before it reads: every write must succeed, then the answer
  // is there and the connection ends.
  const std::string body(12 << 20, 'b');
  // The loop variable is a `std::string` so that the comparison with "/early" below compares text
  // and not pointers.
  for (std::string route : {"/early", "/early-stream"}) {
    SCOPED_TRACE(route);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(put(route, body.size())));
    EXPECT_TRUE(client.send(body));
    auto reply = client.readReply();
    if (route == "/early") {
      EXPECT_EQ(reply.status, 500);
      EXPECT_NE(reply.body.find("no space left for the upload"), std::string::npos) << reply.body;
      EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << reply.head;
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_NE(reply.body.find("full"), std::string::npos) << reply.body;
    }
    client.readToEnd(3s);
    EXPECT_TRUE(client.atEnd());
  }
}

TEST_F(ConnectionLimitsTest, TheRestOfABodyIsDroppedOnlyWithinTheLingerBounds) {
  // Past the byte bound the server stops reading: the client's writes fail, its answer stays
  // readable.
  {
    RawClient client(server.socketPath);
    const std::string piece(1 << 20, 'b');
    ASSERT_TRUE(client.send(put("/early", 64 << 20)));
    // Counts only pieces that were sent in full, so it never overstates what the connection
    // accepted.
    std::uint64_t sent = 0;
    while (sent < (64u << 20) && client.send(piece)) sent += piece.size();
    EXPECT_LT(sent, 64u << 20);
    // The server drops 16 MiB before it stops reading, and socket buffers may accept more on top,
    // so the total can only be bounded from below by `lingerBytes`.
    EXPECT_GE(sent, lingerBytes);
    EXPECT_EQ(client.readReply().status, 500);
  }
  // A client that stops sending is closed at the time bound.
  RawClient client(server.socketPath);
  // Only 2 of the 8 announced MiB are sent, well under the byte bound, so nothing but the 500 ms
  // time bound can end this connection.
  ASSERT_TRUE(client.send(put("/early", 8 << 20) + std::string(2 << 20, 'b')));
  EXPECT_EQ(client.readReply().status, 500);
  auto waited = timeToClose(client);
  // The linger time is already running while the reply is being read, so less than the full 500 ms
  // is left to measure.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
}

// The two smaller sizes sit on either side of 65,536 and both are refused, while 60,000 bytes pass
// at the end. The longest accepted value therefore lies between 60,000 and 65,534 bytes.
TEST_F(ConnectionLimitsTest, OversizedFieldValueGets431AndTheServerLivesOn) {
  for (std::size_t size : {65535u, 65536u, 200000u}) {
    SCOPED_TRACE(size);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(get("/echo", "X-Big: " + std::string(size, 'v') + "\r\n")));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 431);
    EXPECT_NE(reply.head.find("Content-Type: application/json\r\n"), std::string::npos) << reply.head;
    EXPECT_NE(reply.body.find("\"message\""), std::string::npos);
    client.readToEnd(2s);
    EXPECT_TRUE(client.atEnd());
  }
  // A new connection after three refusals shows that the server still accepts and answers
  // requests.
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/echo", "X-Fine: " + std::string(60000, 'v') + "\r\n")));
  EXPECT_EQ(client.readReply().status, 200);
}

TEST_F(ConnectionLimitsTest, JsonAnswersSayExactlyApplicationJson) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {get("/no-such-route"), 404},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, c.status);
    auto lines = RawClient::headerLines(reply.head);
    // The whole header line is compared, so an added parameter such as a charset would fail here.
    // The 404 comes from routing and the two 400s from malformed heads, so several sources of
    // errors are covered.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: application/json"), lines.end()) << reply.head;
  }
}

// With `false` only the path is logged; with `true` the query stays but secret values become
// `***`. Names match regardless of case and after percent-decoding: `build%61rgs` reads as
// `buildargs`, yet it is logged as it was sent. A fragment is dropped at both levels, and a bare
// trailing "?" stays at the debug level.
TEST(RequestLog, QueriesOnlyAtDebugWithSecretsHidden) {
  struct Case {
    const char* target;
    const char* info;
    const char* debug;
  } cases[] = {
      {"/v1.51/build?t=app&buildargs=%7B%22TOKEN%22%3A%22s3cret%22%7D&q=1", "/v1.51/build",
       "/v1.51/build?t=app&buildargs=***&q=1"},
      {"/images/create?fromImage=busybox&X-Registry-Auth=abc", "/images/create",
       "/images/create?fromImage=busybox&X-Registry-Auth=***"},
      {"/x?access_token=t&Password=p&registryauth=r&authconfig=a&all=1", "/x",
       "/x?access_token=***&Password=***&registryauth=***&authconfig=***&all=1"},
      {"/x?build%61rgs=hidden&flag", "/x", "/x?build%61rgs=***&flag"},
      {"/containers/json", "/containers/json", "/containers/json"},
      {"/x?", "/x", "/x?"},
      {"/x?a=1#frag", "/x", "/x?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Http::loggableTarget(c.target, false), c.info);
    EXPECT_EQ(Http::loggableTarget(c.target, true), c.debug);
  }
}

}  // namespace
