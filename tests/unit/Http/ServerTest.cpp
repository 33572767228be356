/*
 * Starts a server on a local socket and checks the bytes it exchanges: message framing, connection
 * reuse, body limits, streaming, file answers and WebSocket messages. The fixture registers its
 * handlers first and starts the server last; a test then writes raw requests and reads the
 * replies, often sending a further request on the same connection to show that the previous
 * exchange ended at the right byte. Handlers report what the client cannot see through atomic
 * fields, which the tests poll with eventually().
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "Http/WebSocketSession.hpp"
#include "TestSupport.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;
using kbtest::RawClient;

// Polls every 5 ms until the predicate holds or the time is up. The last call after the loop
// counts a condition that came true during the final sleep. Tests need it because a handler may
// finish after the client has read its last byte.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds bound = 5s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// Suspends the calling coroutine on a timer of its own executor, so the server thread stays free
// for other connections, which a thread sleep would hold up.
Http::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit holds for collectBody(). Handlers that read piece by piece are not bound by it:
    // tests below send them 1 MiB and 3 MiB.
    server.app.setMaxBodySize(1024);
    auto& app = server.app;
    registerVersionedRoute(app, "GET", "/echo", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      co_return Http::Response::text(200, r.target());
    });
    // Answers with the length and at most the first 16 bytes, so "hello" gives "5:hello" and a
    // large body still makes a short reply.
    registerVersionedRoute(app, "POST", "/body", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      auto body = co_await r.collectBody();
      co_return Http::Response::text(200, std::to_string(body.size()) + ":" + body.substr(0, 16));
    });
    // Leaves its body unread on purpose: the server then has to pass over those bytes before it
    // can parse the next request on the connection.
    registerVersionedRoute(app, "POST", "/ignore-body", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::text(200, "ignored");
    });
    registerVersionedRoute(app, "GET", "/fail", [](Http::Request&) -> Http::awaitable<Http::Response> {
      throw std::runtime_error("handler broke");
      co_return Http::Response(200);
    });
    registerVersionedRoute(app, "GET", "/ticks", [this](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [this](Http::BodyWriter& writer) -> Http::awaitable<void> {
            // Tells the two ways out apart: 1 when a write or the timer throws, 2 when every tick
            // was written. The exception is thrown on, so that the server also learns that the
            // stream broke off.
            try {
              for (int i = 0; i < 2000; ++i) {  // bounded: at most about 10 s
                co_await writer.write("tick\n");
                co_await sleepFor(5ms);
              }
            } catch (...) {
              streamEnded = 1;
              throw;
            }
            streamEnded = 2;
          },
          "text/plain");
    });
    registerVersionedRoute(app, "GET", "/quiet", [this](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [this](Http::BodyWriter& writer) -> Http::awaitable<void> {
            // Writes nothing, so no failing write can reveal that the client has left;
            // waitUntilClosed() is the only notice. A plain return stores 1 and an exception 2,
            // and the test accepts either.
            try {
              co_await writer.waitUntilClosed();
              quietEnded = 1;
            } catch (...) {
              quietEnded = 2;
            }
          },
          "text/plain");
    });
    registerVersionedRoute(app, "GET", "/three", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [](Http::BodyWriter& writer) -> Http::awaitable<void> {
            for (const char* part : {"a", "bb", "ccc"}) co_await writer.write(part);
          },
          "text/plain");
    });
    // A chunk from a pipe larger than the socket takes at once, between two written ones.
    registerVersionedRoute(app, "GET", "/from-pipe", [this](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [this](Http::BodyWriter& writer) -> Http::awaitable<void> {
            int ends[2];
            // Non-blocking ends keep the single large write below from hanging a server thread: if
            // the pipe cannot take everything, the write comes back short and filled is false.
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
            ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
            // The size is read back because the kernel may refuse the requested 1 MiB or round it.
            // The data then fills the pipe exactly, whatever its real size.
            const auto held = static_cast<std::size_t>(::fcntl(ends[1], F_GETPIPE_SZ));
            pipedBytes.assign(held, '\0');
            // The value depends on the position beyond its low byte: index 0 gives 0 and index 256
            // gives 1792 + 1, which is 1 modulo 256. Blocks that were swapped, lost or repeated
            // therefore show up in the comparison.
            for (std::size_t i = 0; i < held; ++i) pipedBytes[i] = static_cast<char>(i * 7 + i / 251);
            const bool filled = ::write(ends[1], pipedBytes.data(), held) == static_cast<ssize_t>(held);
            co_await writer.write("head:");
            // If the pipe was not filled, this chunk is left out and the body comparison in the
            // test fails, where waiting for missing bytes could hang.
            if (filled) co_await writer.writeFromPipe(ends[0], held);
            co_await writer.write(":tail");
            ::close(ends[0]);
            ::close(ends[1]);
          },
          "application/octet-stream");
    });
    registerVersionedRoute(app, "GET", "/cut", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [](Http::BodyWriter& writer) -> Http::awaitable<void> {
            // By the time of the exception the head with status 200 and one chunk have been
            // written, so the failure can no longer be told by a status, only by the way the body
            // ends.
            co_await writer.write("partial");
            throw Http::IncompleteBody("source unreadable");
          },
          "application/x-tar");
    });
    // The body function keeps a reference to the request and uses it after the handler has
    // returned, so the request has to live until the stream ends. The brackets make each piece
    // that was read visible in the answer.
    registerVersionedRoute(app, "POST", "/relay", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      co_return Http::Response::stream(
          200,
          [&r](Http::BodyWriter& writer) -> Http::awaitable<void> {
            while (auto chunk = co_await r.readBodyChunk()) co_await writer.write("[" + *chunk + "]");
          },
          "text/plain");
    });
    // Two fields must not reach the wire as given: a value holding a line break, which would start
    // a header line of its own, and a length that contradicts the two-byte body.
    registerVersionedRoute(app, "GET", "/headers", [](Http::Request&) -> Http::awaitable<Http::Response> {
      Http::Response response = Http::Response::text(200, "ok");
      response.headers.add("X-Fine", "yes");
      response.headers.add("X-Split", "a\r\nInjected: 1");
      response.headers.add("Content-Length", "999");
      co_return response;
    });
    // The loop ends when receive() yields no message. The binary flag is handed back with the
    // data, so a text message is answered as text.
    registerVersionedRoute(app, "GET", "/ws", [](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::webSocket([](std::shared_ptr<Http::WebSocketSession> session) -> Http::awaitable<void> {
        while (auto message = co_await session->receive()) co_await session->send("echo:" + message->data, message->binary);
      });
    });
    filePath = server.dir + "/data.bin";
    {
      // The inner block closes the stream, which flushes it, before a route can serve the file.
      // Byte i is the letter at i modulo 26, so a test can work out any byte from its position.
      std::ofstream out(filePath, std::ios::binary);
      for (int i = 0; i < 300000; ++i) out.put(static_cast<char>('a' + i % 26));
    }
    registerVersionedRoute(app, "GET", "/file", [this](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::file(200, filePath, "application/octet-stream");
    });
    registerVersionedRoute(app, "GET", "/file-done", [this](Http::Request&) -> Http::awaitable<Http::Response> {
      auto response = Http::Response::file(200, filePath, "application/octet-stream");
      // Stores 1 for a file sent whole and 2 otherwise; 0 means that the callback has not run yet.
      response.onFileSent([this](bool sent) -> Http::awaitable<void> {
        fileSent = sent ? 1 : 2;
        co_return;
      });
      co_return response;
    });
    registerVersionedRoute(app, "POST", "/pieces", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      std::size_t pieces = 0, bytes = 0;
      // Counts the reads as well as the bytes, since the test is about how large the pieces are.
      while (auto chunk = co_await r.readBodyChunk(65536)) {
        ++pieces;
        bytes += chunk->size();
      }
      co_return Http::Response::text(200, std::to_string(bytes) + " in " + std::to_string(pieces));
    });
    registerVersionedRoute(app, "POST", "/read-into", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      std::string buffer(1 << 20, '\0'), body;
      std::size_t pieces = 0;
      // A result of 0 marks the end of the body. The buffer is used again for each read, so its
      // bytes are appended before the next one.
      while (auto got = co_await r.readBody(buffer.data(), buffer.size())) {
        ++pieces;
        body.append(buffer.data(), got);
      }
      co_return Http::Response::text(200, std::to_string(pieces) + ":" + body);
    });
    // Comes last, so that the routes above are in place before the first connection is accepted.
    server.start();
  }

  kbtest::TestServer server;
  std::string filePath;
  std::atomic<int> fileSent{0};
  std::atomic<int> streamEnded{0};
  std::atomic<int> quietEnded{0};
  std::string pipedBytes;
};

// The extra text must be whole header lines, each with its own line ending, because only the blank
// line that closes the head is added here.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// The length is taken from the body itself, so an empty one is sent with Content-Length: 0.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  EXPECT_TRUE(server.app.isRunning());
  RawClient client(server.socketPath);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(get("/echo?i=" + std::to_string(i))));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "/echo?i=" + std::to_string(i));
  }
  // A count of one after three replies shows that the connection was reused and not replaced.
  EXPECT_EQ(server.app.connectionCount(), 1u);
}

// Five requests go out together, so the server may hold the later ones in its buffer while it
// answers the first. The unread "xyz" must be dropped: left in place, it would turn the last
// request line into "xyzGET /v1.41/echo".
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/echo?n=1") + post("/body", "hello") + get("/three") + post("/ignore-body", "xyz") +
                          get("/v1.41/echo?n=5")));
  EXPECT_EQ(client.readReply().body, "/echo?n=1");
  EXPECT_EQ(client.readReply().body, "5:hello");
  auto streamed = client.readReply();
  EXPECT_TRUE(streamed.chunked);
  EXPECT_EQ(streamed.body, "abbccc");
  EXPECT_EQ(client.readReply().body, "ignored");
  EXPECT_EQ(client.readReply().body, "/v1.41/echo?n=5");
}

// The rows break the request line, a header line, the version, the length value and the agreement
// of two lengths. Where a message is malformed, its end is not known, so nothing after it can be
// read as a new request and the connection has to close after the 400.
TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /echo HTTP/9.9\r\n\r\n",
      "POST /body HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /body HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(request));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("\"message\""), std::string::npos);
    client.readToEnd(2s);
    EXPECT_TRUE(client.atEnd());
  }
  // The server is still there.
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/echo")));
  EXPECT_EQ(client.readReply().status, 200);
}

// The limit is inclusive and counts body bytes without framing: 1024 pass and 1025 do not. Chunk
// sizes are hexadecimal, so two chunks of 200 make 512 + 512 = 1024, while 400 followed by 1 makes
// 1025 and is refused although no length was announced.
TEST_F(ServerTest, CollectedBodiesAreBoundByTheLimit) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {post("/body", std::string(1024, 'x')), 200},
      {post("/body", std::string(1025, 'x')), 413},
      {"POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'y') + "\r\n200\r\n" +
           std::string(512, 'y') + "\r\n0\r\n\r\n",
       200},
      {"POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 413) EXPECT_EQ(nlohmann::json::parse(reply.body)["message"], "Payload Too Large");
    else EXPECT_EQ(reply.body.substr(0, 5), "1024:");
  }
}

// Neither error touches the framing of the connection, so the third request, already sent, still
// gets its 200.
TEST_F(ServerTest, ErrorsAnswerInDockerFormAndKeepTheConnection) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/nowhere") + get("/fail") + get("/echo")));
  auto missing = client.readReply();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["message"], "Not Found");
  auto failed = client.readReply();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(nlohmann::json::parse(failed.body)["message"], "handler broke");
  EXPECT_EQ(client.readReply().status, 200);
}

TEST_F(ServerTest, StreamedAnswerEndsWhenTheClientLeaves) {
  {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(get("/ticks")));
    auto head = client.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    // Waiting for the first tick makes sure the stream is running before the client goes away at
    // the end of the block.
    EXPECT_NE(client.readUntil("tick"), "");
  }
  // The full run of ticks takes about 10 s and this wait ends after 5 s, so a stream that merely
  // ran to its end would not pass.
  EXPECT_TRUE(eventually([&] { return streamEnded.load() == 1; }));
  {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(get("/quiet")));
    EXPECT_NE(client.readUntil("\r\n\r\n"), "");
  }
  EXPECT_TRUE(eventually([&] { return quietEnded.load() != 0; }));
  EXPECT_TRUE(eventually([&] { return server.app.connectionCount() == 0; }));
}

// A chunked body is complete only with its zero-size chunk. Leaving that out and closing is how
// the client learns that the data is partial. The second request must stay unanswered, since its
// reply would be read as more of the broken body.
TEST_F(ServerTest, StreamCutShortEndsTheConnectionWithoutTheLastChunk) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/cut") + get("/echo")));
  auto rest = client.readToEnd();
  EXPECT_TRUE(client.atEnd());
  EXPECT_NE(rest.find("\r\n7\r\npartial\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("\r\n0\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("/echo"), std::string::npos) << "the next request was answered after a cut answer";
}

TEST_F(ServerTest, FilesAndHeadAnswers) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/file")));
  auto reply = client.readReply();
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 300000u);
  EXPECT_EQ(reply.body.substr(0, 3), "abc");
  // 299999 modulo 26 is 11, so the last byte is an l; a file cut short or shifted would not end
  // there.
  EXPECT_EQ(reply.body[299999], static_cast<char>('a' + 299999 % 26));

  // HEAD carries the length but no body; the next answer on the connection is intact.
  server.router->registerRoute("HEAD", "/echo", [](Http::Request& r) -> Http::awaitable<Http::Response> {
    co_return Http::Response::text(200, r.target());
  });
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\n\r\n" + get("/echo?after")));
  // The argument tells the reader to expect no body despite the announced length of 5, the size of
  // "/echo". Body bytes sent by mistake would stand in front of the next reply and spoil it.
  auto head = client.readReply(true);
  EXPECT_NE(head.head.find("Content-Length: 5"), std::string::npos);
  EXPECT_EQ(client.readReply().body, "/echo?after");
}

TEST_F(ServerTest, AChunkFromAPipeArrivesWholeAndInPlace) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/from-pipe") + get("/echo?after")));
  auto reply = client.readReply();
  EXPECT_TRUE(reply.chunked);
  // Without this check an empty pattern would let "head::tail" pass as a correct answer.
  ASSERT_GT(pipedBytes.size(), 0u);
  // Compared inside EXPECT_TRUE, so a mismatch prints the size and not up to a megabyte of binary
  // data.
  EXPECT_TRUE(reply.body == "head:" + pipedBytes + ":tail") << reply.body.size() << " bytes";
  EXPECT_EQ(client.readReply().body, "/echo?after");
}

TEST_F(ServerTest, FileAnswerReportsItsCompletionAndStreamedBodiesArriveInLargePieces) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/file-done")));
  EXPECT_EQ(client.readReply().body.size(), 300000u);
  // The callback runs on the server's side and may come after the client has the last byte, hence
  // the polling.
  EXPECT_TRUE(eventually([&] { return fileSent.load() == 1; }));

  // A body read piece by piece comes in reads of up to the piece size, not 512 bytes.
  const std::string body(1 << 20, 'x');
  ASSERT_TRUE(client.send(post("/pieces", body)));
  auto reply = client.readReply().body;
  auto pieces = std::stoul(reply.substr(reply.find(" in ") + 4));
  EXPECT_EQ(reply.substr(0, reply.find(' ')), std::to_string(body.size()));
  // Reads of 512 bytes would need 2048 pieces for this 1 MiB and full pieces of 65536 bytes only
  // 16. The bound of 200 leaves room for short reads from the socket.
  EXPECT_LT(pieces, 200u) << reply;
}

// The client holds its four bytes back until the interim answer arrives, so a server that waited
// for the body first would leave both sides waiting.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n"), "");
  ASSERT_TRUE(client.send("data"));
  EXPECT_EQ(client.readReply().body, "4:data");
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/echo", "Connection: close\r\n")));
  auto reply = client.readReply();
  EXPECT_EQ(reply.status, 200);
  client.readToEnd(2s);
  EXPECT_TRUE(client.atEnd());
}

// Only the first chunk is sent before its echo is awaited, so a server that gathered the whole
// body first could not answer. Reading on through the zero-size chunk puts the client at the start
// of the next reply.
TEST_F(ServerTest, StreamedAnswerCanReadTheRequestBodyWhileItRuns) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("POST /relay HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
  EXPECT_NE(client.readUntil("[abc]"), "");
  ASSERT_TRUE(client.send("2\r\nde\r\n0\r\n\r\n" + get("/echo?next")));
  EXPECT_NE(client.readUntil("[de]"), "");
  EXPECT_NE(client.readUntil("0\r\n\r\n"), "");
  EXPECT_EQ(client.readReply().body, "/echo?next");
}

TEST_F(ServerTest, ExpectContinueComesBeforeTheHeadOfAStreamThatReadsTheBody) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send("POST /relay HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.readUntil("\r\n\r\n");
  // Searching backwards from position 0 is a test for a prefix: the interim answer has to be the
  // very first thing on the wire, as a final head in its place would tell the client not to send
  // its body.
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(client.send("3\r\nabc\r\n0\r\n\r\n"));
  auto reply = client.readReply();
  EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head;
  EXPECT_TRUE(reply.chunked);
  EXPECT_EQ(reply.body, "[abc]");
}

TEST_F(ServerTest, BodiesReadIntoTheCallersMemoryKeepTheirBytesAndComeInFewPieces) {
  // Many small chunks already sent arrive joined; every framing byte is gone.
  std::string chunked, expected;
  // Each number and its semicolon form one chunk of 2 to 5 bytes, 13890 bytes in all, with the
  // size line in hexadecimal.
  for (int i = 0; i < 3000; ++i) {
    auto piece = std::to_string(i) + ";";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
    expected += piece;
  }
  const std::string large(3 << 20, 'q');
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {"POST /read-into HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", expected},
      {post("/read-into", large), large},
      {post("/read-into", ""), ""},
  };
  for (const auto& c : cases) {
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(c.request + get("/echo?after")));
    auto reply = client.readReply().body;
    auto colon = reply.find(':');
    ASSERT_NE(colon, std::string::npos) << reply.substr(0, 64);
    EXPECT_TRUE(reply.substr(colon + 1) == c.body) << "body of " << c.body.size() << " bytes differs";
    // Allows one read for each full 4096 bytes and one more: 13890 / 4096 + 1 is 4 for the 3000
    // small chunks, so they have to be joined, and 769 for the 3 MiB body.
    EXPECT_LE(std::stoul(reply.substr(0, colon)), c.body.size() / 4096 + 1);
    EXPECT_EQ(client.readReply().body, "/echo?after");
  }
}

// Reading exactly "ok" shows that the length sent is the real one and not the 999 the handler
// added.
TEST_F(ServerTest, HeaderFieldsCannotSplitTheHead) {
  RawClient client(server.socketPath);
  ASSERT_TRUE(client.send(get("/headers")));
  auto reply = client.readReply();
  EXPECT_EQ(reply.body, "ok");
  EXPECT_NE(reply.head.find("X-Fine: yes"), std::string::npos);
  EXPECT_EQ(reply.head.find("Injected"), std::string::npos);
  EXPECT_EQ(reply.head.find("999"), std::string::npos);
}

// Whole-body answers: the exact head, for fields written as given and for a repeated name,
// which the general writer keeps together.
TEST_F(ServerTest, WholeBodyAnswerHeads) {
  // Heads are compared as a whole, so field order and the empty value of B count too. The handler
  // gives the body "ok" each time, yet status 204 carries no length. Names compare without regard
  // to case, which is why "a" moves up beside "A".
  struct Case {
    const char* name;
    unsigned status;
    Http::Headers headers;
    const char* request;
    std::string head;  // up to and with the blank line
    bool closes;
  } cases[] = {
      {"plain", 200, {{"A", "1"}, {"B", ""}}, "GET /heads HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: \r\nContent-Length: 2\r\n\r\n", false},
      {"client asks to close", 201, {{"A", "1"}}, "GET /heads HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nA: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", true},
      {"no body status", 204, {{"A", "1"}}, "GET /heads HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n",
       false},
      {"framing fields dropped", 200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"A", "1"}},
       "GET /heads HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 2\r\n\r\n", false},
      {"repeated name kept together", 200, {{"A", "1"}, {"B", "2"}, {"a", "3"}}, "GET /heads HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA: 1\r\na: 3\r\nB: 2\r\nContent-Length: 2\r\n\r\n", false},
  };
  // The route holds a reference to this pointer, so one handler serves every row. It is set before
  // the request is sent and not moved on until that row's head has been read.
  const Case* current = nullptr;
  server.router->registerRoute("GET", "/heads", [&current](Http::Request&) -> Http::awaitable<Http::Response> {
    co_return Http::Response(current->status, current->headers, "ok");
  });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // A new connection for each row, because only the head is read and the two body bytes would
    // otherwise stand before the next one.
    RawClient client(server.socketPath);
    ASSERT_TRUE(client.send(c.request));
    auto head = client.readUntil("\r\n\r\n");
    EXPECT_EQ(head, c.head);
    if (c.closes) {
      client.readToEnd(2s);
      EXPECT_TRUE(client.atEnd());
    }
  }
}

// The client side uses blocking calls, so its io_context is never run. The versioned path shows
// that an upgrade request goes through the same routing as others, and the final close carries out
// the closing handshake with the server.
TEST_F(ServerTest, WebSocketSessionsExchangeMessages) {
  boost::asio::io_context context;
  boost::asio::local::stream_protocol::socket socket(context);
  socket.connect({server.socketPath});
  boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket> ws(std::move(socket));
  ws.handshake("localhost", "/v1.51/ws");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo:hi");
  EXPECT_TRUE(ws.got_text());
  ws.close(boost::beast::websocket::close_code::normal);
}

// stop() may run before or after wait() has begun, so wait() has to return in either order. The
// thread is joined before the running flag is read, so that stop() has finished by then.
TEST(ServerLifecycle, StopEndsWaitAndRunning) {
  kbtest::TestServer server;
  server.start();
  EXPECT_TRUE(server.app.isRunning());
  std::thread stopper([&] { server.app.stop(); });
  server.app.wait();
  stopper.join();
  EXPECT_FALSE(server.app.isRunning());
}

}  // namespace
