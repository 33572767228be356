// Request bodies copied to a file: byte order, the size limit and failures of the body.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Routes/RequestBodySpool.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;

// Gives the bytes in pieces of `piece` bytes; fails after `failAfter` bytes when set.
class PieceBody : public Http::BodySource {
 public:
  // The default failAfter is npos, an offset that is not reached, so such a body ends normally.
  PieceBody(std::string bytes, std::size_t piece, std::size_t failAfter = std::string::npos)
      : bytes_(std::move(bytes)), piece_(piece), failAfter_(failAfter) {}
  Http::awaitable<std::optional<std::string>> next(std::size_t maxBytes) override {
    // Checked only between pieces, so the piece that crosses failAfter is delivered whole. With
    // failAfter 5000 and pieces of 65536, the first call still gives data and the second throws.
    if (offset_ >= failAfter_) throw std::runtime_error("client went away");
    // An empty optional marks the end of the body. A zero-length body gives it on the first call.
    if (offset_ >= bytes_.size()) co_return std::nullopt;
    auto part = bytes_.substr(offset_, std::min(maxBytes, piece_));
    offset_ += part.size();
    co_return part;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t failAfter_;
  std::size_t offset_ = 0;
};

// i * 7 repeats every 256 bytes; adding i / 4093 makes blocks further apart differ, so that lost
// or reordered pieces are noticed.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

class RequestBodySpool : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(directory); }

  // Runs one spool to its end and returns the byte count, or throws what the spool threw. An empty
  // `to` stands for the fixture's file. The loop runs on the calling thread, while the pool handed
  // to the spool has threads of its own.
  std::uint64_t spool(std::shared_ptr<Http::BodySource> body, BodySpoolLimit limit = {},
                      SpoolDurability durability = SpoolDurability::cached, fs::path to = {}) {
    Http::Request request("POST", "/images/load", {}, std::move(body));
    boost::asio::io_context loop;
    if (to.empty()) to = file;
    auto run = [&]() -> Http::awaitable<std::uint64_t> {
      co_return co_await spoolBodyToFile(request, to, pool, limit, durability);
    };
    auto result = boost::asio::co_spawn(loop, run, boost::asio::use_future);
    loop.run();
    return result.get();
  }

  // Reads the fixture's file only, so it says nothing about a spool sent to another path.
  std::string written() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The process id keeps test processes running side by side apart. This must stay declared before
  // file, whose initializer uses it: members are initialized in the order of declaration.
  fs::path directory = [] {
    auto path = fs::temp_directory_path() / ("spool-test-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  fs::path file = directory / "body.bin";
  boost::asio::thread_pool pool{2};
};

TEST_F(RequestBodySpool, KeepsEveryByteInArrivalOrder) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  } cases[] = {{0, 1000}, {1, 1000}, {(1 << 20) - 1, 65536}, {1 << 20, 1 << 20}, {(5 << 20) + 17, 65536}, {300000, 333}};
  // Each case overwrites the same file. The 300000-byte body follows one of 5 MiB + 17, so the
  // comparison also fails if old content is left behind the new.
  for (auto durability : {SpoolDurability::cached, SpoolDurability::synced}) {
    for (const auto& c : cases) {
      auto bytes = pattern(c.size);
      EXPECT_EQ(spool(std::make_shared<PieceBody>(bytes, c.piece), {}, durability), c.size);
      EXPECT_TRUE(written() == bytes) << c.size << " bytes in pieces of " << c.piece;
    }
  }
}

// The syncing form hands the file back once it is written; its sync is waited for apart, and
// the file is whole and closed by then.
TEST_F(RequestBodySpool, SyncingLaterGivesTheWholeFileOnceTheSyncIsWaitedFor) {
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{(3 << 20) + 9}}) {
    auto bytes = pattern(size);
    Http::Request request("POST", "/containers/c/archive", {}, std::make_shared<PieceBody>(bytes, 65536));
    boost::asio::io_context loop;
    auto run = [&]() -> Http::awaitable<std::uint64_t> {
      BodySpoolLimit unlimited;
      auto spooled = co_await spoolBodyToFileSyncing(request, file, pool, std::move(unlimited));
      // The byte count is there as soon as the spool returns, but the content is checked only
      // after this wait. The second wait must complete as well, not hang or fail.
      co_await spooled.sync->wait();
      co_await spooled.sync->wait();  // as often as asked
      co_return spooled.bytes;
    };
    auto result = boost::asio::co_spawn(loop, run, boost::asio::use_future);
    loop.run();
    EXPECT_EQ(result.get(), size);
    EXPECT_TRUE(written() == bytes) << size;
  }
}

TEST_F(RequestBodySpool, ReportsAFileThatCannotBeSynced) {
  // A character device takes the writes but has nothing to sync: only a synced spool fails, and it
  // names the sync.
  auto body = [] { return std::make_shared<PieceBody>(pattern((2 << 20) + 5), 65536); };
  // The unsynced spool to the same device succeeds, which ties the failures below to the sync and
  // not to the writes.
  EXPECT_EQ(spool(body(), {}, SpoolDurability::cached, "/dev/null"), (2u << 20) + 5);
  // One body that fits in a single piece and one that takes many, so the sync failure must be
  // reported for both.
  for (std::size_t size : {std::size_t{5}, std::size_t{(2 << 20) + 5}}) {
    try {
      spool(std::make_shared<PieceBody>(pattern(size), 65536), {}, SpoolDurability::synced, "/dev/null");
      ADD_FAILURE() << "a spool of " << size << " bytes to /dev/null reported success";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot sync /dev/null"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RequestBodySpool, RefusesABodyPastTheLimitWithoutWritingTheCrossingPiece) {
  // Exactly at the limit, one byte past it and far past it. For 3001 bytes, three pieces of 1000
  // fit and the last single byte crosses the limit.
  for (std::size_t size : {std::size_t{3000}, std::size_t{3001}, std::size_t{3 << 20}}) {
    // The second value opens the error text, so a client can tell which kind of body was too
    // large.
    BodySpoolLimit limit{3000, "load"};
    try {
      spool(std::make_shared<PieceBody>(pattern(size), 1000), limit);
      // Only the 3000-byte body may get here; for the others, returning without an error is itself
      // the failure.
      EXPECT_EQ(size, 3000u) << "a body of " << size << " bytes was taken";
      EXPECT_EQ(written().size(), 3000u);
    } catch (const Http::HttpError& e) {
      EXPECT_GT(size, 3000u);
      EXPECT_EQ(e.status(), 413u);
      EXPECT_EQ(e.reason(), "load body exceeds the 3000-byte limit");
      // An upper bound, not an exact size: the crossing piece must be absent, but how much of the
      // earlier pieces reached the file is left open.
      EXPECT_LE(written().size(), 3000u);
    }
  }
}

TEST_F(RequestBodySpool, PassesOnAFailureOfTheBody) {
  // Failing in the first batch and after several batches were written.
  for (std::size_t failAfter : {std::size_t{5000}, std::size_t{(3 << 20) + 5000}}) {
    // The body holds 8 MiB, more than either failAfter, so it cannot end normally before the
    // failure is due.
    EXPECT_THROW(spool(std::make_shared<PieceBody>(pattern(8 << 20), 65536, failAfter)), std::runtime_error);
  }
}

}  // namespace
}  // namespace keelbridge
