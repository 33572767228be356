/*
 * Checks when buffered log lines reach the file: on a severe enough message, on a flush, after an
 * interval, past a size limit and when the sink is destroyed. A logger writes through the sink
 * into a memory file, which the tests read back as text. The file is declared before the sink so
 * that its descriptor is still open when the destructor writes the remainder.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Server/BufferedLogSink.hpp"

using namespace keelbridge;
using namespace std::chrono_literals;

namespace {

// A memory file the sink writes to; read back from its start.
struct LogFile {
  int fd = ::memfd_create("log", 0);
  ~LogFile() { ::close(fd); }
  std::string text() const {
    std::string out(1 << 20, '\0');
    // Reading at an explicit offset leaves the descriptor's own position alone; the sink writes
    // through the same descriptor, so moving it would put later lines in the wrong place.
    auto n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

std::shared_ptr<spdlog::logger> loggerOn(std::shared_ptr<BufferedLogSink> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  // Leaving out the time makes the output predictable enough to compare exactly.
  logger->set_pattern("[%l] %v");
  // spdlog's default level is info, which would drop the debug line before it reached the sink.
  logger->set_level(spdlog::level::trace);
  return logger;
}

}  // namespace

TEST(BufferedLogSink, InfoWaitsForTheBatchAWarningTakesEverythingOutAtOnce) {
  LogFile file;
  auto sink = std::make_shared<BufferedLogSink>(file.fd, BufferedLogSink::Options{10s, 1 << 20, spdlog::level::warn});
  auto logger = loggerOn(sink);
  logger->info("GET /_ping");
  logger->debug("details");
  // Neither the 10 s interval nor the 1 MiB limit has been reached, and both messages are below
  // warn, so they are still held.
  EXPECT_EQ(file.text(), "");
  logger->warn("accept failed");
  EXPECT_EQ(file.text(), "[info] GET /_ping\n[debug] details\n[warning] accept failed\n");
  logger->info("later");
  logger->flush();
  EXPECT_EQ(file.text(), "[info] GET /_ping\n[debug] details\n[warning] accept failed\n[info] later\n");
}

TEST(BufferedLogSink, TheWriterTheLimitAndTheEndWriteTheRest) {
  LogFile file;
  {
    auto sink = std::make_shared<BufferedLogSink>(file.fd, BufferedLogSink::Options{5ms, 1 << 20, spdlog::level::err});
    auto logger = loggerOn(sink);
    logger->info("soon");
    // Polls for up to 500 × 10 ms = 5 s, so a slow machine doesn't fail the test while a quick one
    // moves on early.
    for (int i = 0; i < 500 && file.text().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(file.text(), "[info] soon\n");
  }
  {
    auto sink = std::make_shared<BufferedLogSink>(file.fd, BufferedLogSink::Options{10s, 64, spdlog::level::err});
    auto logger = loggerOn(sink);
    logger->info("{}", std::string(70, 'x'));
    // The new line is 7 + 70 + 1 = 78 bytes, over the 64-byte limit, so it is written at once
    // behind the 12 bytes of the first block.
    EXPECT_EQ(file.text().size(), 12u + 78u);
    // At 23 bytes this stays under the limit, so only the end of the scope brings it out.
    logger->info("left at the end");
  }
  EXPECT_EQ(file.text().substr(12 + 78), "[info] left at the end\n");
}

TEST(BufferedLogSink, LinesFromManyThreadsStayWholeAndInOrder) {
  LogFile file;
  constexpr int threads = 6, lines = 3000;
  {
    // A short interval and a small limit make timed writes and size-driven writes happen while the
    // threads are still logging.
    auto sink = std::make_shared<BufferedLogSink>(file.fd, BufferedLogSink::Options{1ms, 4096, spdlog::level::err});
    auto logger = loggerOn(sink);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) logger->info("{} {} {}", t, i, std::string(static_cast<std::size_t>(i % 50), 'p'));
      });
    for (auto& w : writers) w.join();
  }
  std::istringstream in(file.text());
  std::vector<int> next(threads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char pad[64] = "";
    // When i % 50 is 0 the padding is empty and only two fields are read, leaving `pad` as "". The
    // longest padding is 49 characters, which fits.
    ASSERT_GE(std::sscanf(line.c_str(), "[info] %d %d %63s", &t, &i, pad), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    // Order is required within one thread only; lines of different threads may interleave freely.
    EXPECT_EQ(i, next[t]) << line;
    EXPECT_EQ(std::string(pad), std::string(static_cast<std::size_t>(i % 50), 'p')) << line;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}
