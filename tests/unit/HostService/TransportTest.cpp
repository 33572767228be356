/*
 * Exercises the framed channel over a connected pair of local sockets, with both ends in one
 * process. The socket tests give an end to a wire::Channel, or write raw bytes into it, and drive
 * the coroutines through run, which blocks until they finish and rethrows what they threw. A frame
 * is an eight-byte header, holding payload length and descriptor count as big-endian 32-bit
 * numbers, followed by a JSON object. The last test needs no socket: it holds wire::decodePayload
 * to the results of nlohmann's parser.
 */
#include "Transport.hpp"
#include "../HostCommon/ErrorCodeOf.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace hostservice;
using hosttest::codeOf;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// io comes first because members are destroyed in reverse order and the sockets must go before
// their context. A Channel built from one of them must likewise be destroyed before the Pair, so
// tests declare it later.
struct Pair {
  asio::io_context io;
  Socket a{io}, b{io};
  Pair() {
    asio::local::connect_pair(a, b);
  }
};

// F_GETFD fails on a closed descriptor. An open number may have been reused: once 7 is closed, the
// next descriptor received can be 7 again, so the caller compares numbers too.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Runs one coroutine to its end on the calling thread. Capturing locals by reference works because
// io.run() returns only when no work is left; a coroutine that waits for something that never
// comes blocks the test. The optional spares T a default constructor.
template <class T>
T run(asio::io_context& io, std::function<Task<T>()> f) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await f()); }, [&](std::exception_ptr e) { failure = e; });
  // A context that ran out of work stays stopped until restarted, so a second run on the same io
  // would otherwise return at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace

TEST(Transport, FramesCarryDescriptorsAndCloseTheSendersCopies) {
  Pair p;
  wire::Channel tx(std::move(p.a)), rx(std::move(p.b));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int sentWriteEnd = fds[1];
  UniqueFd readEnd(fds[0]);
  auto frames = run<std::vector<wire::Frame>>(p.io, [&]() -> Task<std::vector<wire::Frame>> {
    std::vector<UniqueFd> handed;
    handed.emplace_back(sentWriteEnd);
    co_await tx.send(wire::obj("n", 1), std::move(handed));
    co_await tx.send(wire::obj("n", 2));
    // The first read stops behind the descriptors: it takes less than it could while the second
    // frame already waits, and the reader must still get that frame.
    std::vector<wire::Frame> got;
    got.push_back(std::move(*co_await rx.receive()));
    got.push_back(std::move(*co_await rx.receive()));
    co_return got;
  });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body["n"], 1);
  ASSERT_EQ(frames[0].fds.size(), 1u);
  EXPECT_TRUE(frames[1].fds.empty());
  // The sender's copy is closed; the received copy works and is the only writer left.
  EXPECT_FALSE(isOpen(sentWriteEnd) && sentWriteEnd != frames[0].fds[0].get());
  ASSERT_EQ(::write(frames[0].fds[0].get(), "x", 1), 1);
  frames[0].fds[0].close();
  char buf[2];
  EXPECT_EQ(::read(readEnd.get(), buf, 2), 1);
  // The read gives 0 only once the last write end is closed. A leaked copy would make it block
  // here instead of failing.
  EXPECT_EQ(::read(readEnd.get(), buf, 2), 0);  // no writer remains
}

TEST(Transport, MalformedFramesAreErrorsNotCrashes) {
  struct Case {
    std::string bytes;
    ErrorCode code;
  };
  // Builds the header with the most significant byte first: a length of 1 << 30 becomes 40 00 00
  // 00, and 99 descriptors become 00 00 00 63, in hex.
  auto header = [](std::uint32_t len, std::uint32_t fds) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
      h[i] = static_cast<char>(len >> (24 - 8 * i));
      h[4 + i] = static_cast<char>(fds >> (24 - 8 * i));
    }
    return h;
  };
  // A frame that breaks the rules gives invalidArgument; a stream that ends inside a frame gives
  // interrupted. The last entry passes its length, since a plain C string would end at the first
  // zero byte.
  const Case cases[] = {
      {header(1u << 30, 0), ErrorCode::invalidArgument},   // too large
      {header(2, 99), ErrorCode::invalidArgument},         // too many descriptors
      {header(3, 0) + "{x}", ErrorCode::invalidArgument},  // not JSON
      {header(2, 0) + "[]", ErrorCode::invalidArgument},   // not an object
      {header(2, 1) + "{}", ErrorCode::invalidArgument},   // descriptor announced, none sent
      {header(10, 0) + "{}", ErrorCode::interrupted},      // cut short
      {std::string("\x00\x00", 2), ErrorCode::interrupted}, // cut inside the header
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_EQ(::write(p.a.native_handle(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // The bytes already wait in the socket buffer. Closing the writer lets the reader meet the end
    // of the stream instead of waiting for more.
    p.a.close();
    wire::Channel rx(std::move(p.b));
    EXPECT_EQ(codeOf([&] { run<int>(p.io, [&]() -> Task<int> { co_await rx.receive(); co_return 0; }); }), c.code)
        << c.bytes.size();
  }
}

TEST(Transport, CleanEndOfStreamIsNoFrame) {
  Pair p;
  p.a.close();
  wire::Channel rx(std::move(p.b));
  // An end on a frame boundary gives an empty optional, unlike the two stray header bytes above,
  // which give an error.
  auto got = run<bool>(p.io, [&]() -> Task<bool> { co_return (co_await rx.receive()).has_value(); });
  EXPECT_FALSE(got);
}

// Equal values of the same kinds all the way down (unsigned and signed numbers compare equal).
static bool sameKinds(const nlohmann::json& a, const nlohmann::json& b) {
  // type() keeps integers and floating numbers apart, while == on json values treats 1 and 1.0 as
  // equal.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  // With equal sizes and unique keys, finding each key of a in b proves the key sets equal.
  if (a.is_object())
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameKinds(*it, b[it.key()])) return false;
  if (a.is_array())
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameKinds(a[i], b[i])) return false;
  // Scalar values are not compared here, so callers pair this with an == check.
  return true;
}

TEST(Transport, PayloadDecodingAgreesWithTheFullParser) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // No case states whether it is valid; the full parser decides at run time. In the "n" case the
  // first two numbers are the largest unsigned and the smallest signed 64-bit integer, and the
  // third fits neither, so it becomes floating.
  const std::vector<std::string> cases = {
      R"({"id":7,"reply":{"appRoot":"/var/lib/x","installRoot":"","version":"1.2"}})",
      R"( { "a" : [ 1 , -2 , 0 , true , false , null , "" ] , "b" : { } , "c" : [ ] } )",
      R"({"k":"v","k":"w"})",                                 // the last of a repeated key holds
      R"({"esc":"q\" b\\ s\/ \b\f\n\r\t"})",
      R"({"u":"\u00e9\ud83d\ude00"})",                        // unicode escapes
      "{\"raw\":\"caf\xc3\xa9\"}",                            // bytes above 0x7f
      "{\"bad\":\"\xff\"}",                                   // not UTF-8
      R"({"n":[18446744073709551615,-9223372036854775808,123456789012345678901]})",
      R"({"f":[1.5,-0.25,1e3,2E-2,-0]})",
      R"({"z":[01]})", R"({"z":-})", R"({"z":1.})", R"({"z":.5})",
      "{\"ctl\":\"a\tb\"}",                                   // a raw control character
      R"({"a":1,})", R"({"a" 1})", R"({"a":1)", R"([1,2)", R"("open)", R"({"a":tru})",
      R"({"a":1} x)", "", "   ", "\xef\xbb\xbf{}",           // trailing text, nothing, a byte-order mark
      R"(42)", R"("text")", R"(null)",
      deep,
  };
  for (const auto& text : cases) {
    // With exceptions off, invalid text gives a discarded value, which serves as the expected
    // refusal.
    auto expected = nlohmann::json::parse(text, nullptr, false);
    auto got = wire::decodePayload(text);
    EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << text;
    if (expected.is_discarded()) continue;
    EXPECT_EQ(got, expected) << text;
    EXPECT_TRUE(sameKinds(got, expected)) << text;
  }
}
