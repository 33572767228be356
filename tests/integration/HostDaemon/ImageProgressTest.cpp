// Load and unpack report their progress through the client while they run, not only with
// the reply: totals first, then items and bytes that add up to them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/HostDaemon.hpp"

namespace {

using hostservice::ProgressEvent;

struct Recorded {
  std::vector<std::vector<ProgressEvent>> batches;
  hostservice::ProgressHandler handler() {
    return [this](const std::vector<ProgressEvent>& batch) { batches.push_back(batch); };
  }
  std::map<std::string, std::int64_t> sums() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& batch : batches)
      for (const auto& e : batch) out[e.event] += e.value;
    return out;
  }
  void expectTotalsFirstAndComplete() const {
    ASSERT_GE(batches.size(), 2u);
    for (const auto& e : batches.front()) EXPECT_TRUE(e.event.rfind("add-total-", 0) == 0) << e.event;
    auto s = sums();
    EXPECT_GT(s["add-total-items"], 0);
    EXPECT_EQ(s["add-items"], s["add-total-items"]);
    EXPECT_GT(s["add-total-size"], 0);
    EXPECT_EQ(s["add-size"], s["add-total-size"]);
  }
};

TEST(ImageProgress, LoadAndUnpackReportItemsAndBytesAsTheyGo) {
  kbtest::HostDaemon daemon;
  auto images = daemon.clients()->images();
  Recorded load, unpack, again;
  auto loaded = hostservice::runBlocking<std::vector<hostservice::ImageRecord>>(
      [&]() -> hostservice::Task<std::vector<hostservice::ImageRecord>> {
        co_return co_await images->load(kbtest::fixtureImage(), load.handler());
      });
  ASSERT_FALSE(loaded.empty());
  load.expectTotalsFirstAndComplete();

  auto platform = hostservice::oci::Platform::current();
  auto unpackOnce = [&](Recorded& into) {
    return hostservice::runBlocking<hostservice::SnapshotInfo>([&]() -> hostservice::Task<hostservice::SnapshotInfo> {
      co_return co_await images->unpack(loaded.front(), platform, into.handler());
    });
  };
  auto snapshot = unpackOnce(unpack);
  EXPECT_FALSE(snapshot.source.empty());
  unpack.expectTotalsFirstAndComplete();
  // A snapshot made before is reused without any work to report.
  unpackOnce(again);
  EXPECT_TRUE(again.batches.empty());
}

}  // namespace
