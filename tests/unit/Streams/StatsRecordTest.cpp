/*
 * Turns pairs of counter samples and clock readings into stats records and checks them through
 * their JSON form, so key names and number formats are tested along with the arithmetic. One test
 * sets some counters, one leaves them unset, and one covers a container that is not running. The
 * expected values keep a counter that is absent apart from one that is zero.
 */
#include <gtest/gtest.h>

#include "Models/Codec.hpp"
#include "Routes/Containers/ContainerStatsRoute.hpp"

namespace {

using keelbridge::ContainerStatsRoute;
using Clock = std::chrono::system_clock;

const std::string hexId(64, 'a');

TEST(ContainerStats, RunningRecordFromTwoSamples) {
  hostservice::ContainerStats previous, current;
  // Samples hold CPU time in microseconds and the record gives nanoseconds: 1000 becomes 1000000
  // and 3000 becomes 3000000.
  previous.cpuUsageUsec = 1000;
  current.cpuUsageUsec = 3000;
  current.memoryUsageBytes = 4096;
  current.networkRxBytes = 10;
  current.blockWriteBytes = 20;
  current.numProcesses = 2;
  ContainerStatsRoute::Host host{4, 1u << 30};
  auto before = Clock::time_point(std::chrono::seconds(1735787045));
  auto now = before + std::chrono::milliseconds(1500);
  auto record = ContainerStatsRoute::runningRecord(hexId, "/c1", current, previous, now, before, host);

  auto json = Models::toJson(record);
  EXPECT_EQ(json["id"], hexId);
  EXPECT_EQ(json["name"], "/c1");
  EXPECT_EQ(json["read"], "2025-01-02T03:04:06.500Z");
  EXPECT_EQ(json["preread"], "2025-01-02T03:04:05.000Z");
  EXPECT_EQ(json["cpu_stats"]["cpu_usage"]["total_usage"], 3000000u);
  EXPECT_EQ(json["cpu_stats"]["cpu_usage"]["usage_in_usermode"], 3000000u);
  EXPECT_EQ(json["cpu_stats"]["cpu_usage"]["usage_in_kernelmode"], 0u);
  // System CPU time is the elapsed wall time times the CPU count: 1.5 s is 1500000000 ns, which
  // makes 6000000000 with 4 CPUs. The precpu value stays 0, so the difference of the two covers
  // the whole interval.
  EXPECT_EQ(json["cpu_stats"]["system_cpu_usage"], 1500000000ull * 4);
  EXPECT_EQ(json["cpu_stats"]["online_cpus"], 4);
  EXPECT_EQ(json["precpu_stats"]["cpu_usage"]["total_usage"], 1000000u);
  EXPECT_EQ(json["precpu_stats"]["system_cpu_usage"], 0u);
  EXPECT_EQ(json["memory_stats"], Models::Json::parse(R"({"usage":4096,"limit":1073741824})"))
      << "no limit in the sample: the host's memory";
  EXPECT_EQ(json["networks"]["eth0"]["rx_bytes"], 10u);
  EXPECT_EQ(json["networks"]["eth0"]["tx_bytes"], 0u);
  // The read counter was not set, yet its entry is there with 0 because the write counter has a
  // value. With neither set, the next test expects an empty object.
  EXPECT_EQ(json["blkio_stats"]["io_service_bytes_recursive"],
            Models::Json::parse(R"([{"major":8,"minor":0,"op":"read","value":0},{"major":8,"minor":0,"op":"write","value":20}])"));
  EXPECT_EQ(json["pids_stats"]["current"], 2u);
}

TEST(ContainerStats, AbsentCountersLeaveKeysOut) {
  hostservice::ContainerStats empty;
  auto now = Clock::now();
  auto record = ContainerStatsRoute::runningRecord(hexId, "/c1", empty, empty, now, now + std::chrono::seconds(1),
                                                   ContainerStatsRoute::Host{2, 100});
  auto json = Models::toJson(record);
  EXPECT_FALSE(json.contains("networks"));
  // An empty object is not equal to null, which operator[] would give for an absent key, so the
  // key itself has to be there.
  EXPECT_EQ(json["blkio_stats"], Models::Json::object());
  EXPECT_EQ(json["pids_stats"], Models::Json::object());
  EXPECT_FALSE(json["memory_stats"].contains("usage"));
  EXPECT_EQ(json["memory_stats"]["limit"], 100u);
  EXPECT_EQ(json["cpu_stats"]["system_cpu_usage"], 0u) << "a clock that went back gives 0";
}

TEST(ContainerStats, NotRunningRecordIsAllZero) {
  auto record = ContainerStatsRoute::notRunningRecord(hexId, "/c1", Clock::now());
  auto json = Models::toJson(record);
  EXPECT_EQ(json["read"], json["preread"]);
  EXPECT_EQ(json["cpu_stats"]["online_cpus"], 0);
  EXPECT_EQ(json["memory_stats"], Models::Json::parse(R"({"usage":0,"limit":0})"));
  EXPECT_FALSE(json.contains("networks"));
  EXPECT_EQ(json["blkio_stats"], Models::Json::object());
  EXPECT_EQ(json["pids_stats"]["current"], 0u);
}

}  // namespace
