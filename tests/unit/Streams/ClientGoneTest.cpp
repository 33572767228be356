/*
 * Runs the stats and logs routes on a real socket against a fake host and checks that their
 * polling ends once the client has closed its connection. Each test opens a stream, lets it run,
 * drops the client and then reads a counter twice. Equal readings mean the polling stopped, and a
 * lower bound on the first proves that it had been running at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <hostservice/fake/FakeHost.hpp>

#include "Clients/ClientContainerService.hpp"
#include "Http/TestSupport.hpp"
#include "Routes/Containers/ContainerLogsRoute.hpp"
#include "Routes/Containers/ContainerStatsRoute.hpp"

namespace {

using namespace keelbridge;
using namespace std::chrono_literals;

// Statistics and followed logs poll the host service until the client leaves, then stop.
class ClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostservice::ContainerSnapshot s;
    s.configuration.id = "c1";
    s.status = hostservice::RuntimeStatus::running;
    host->addContainer(s);
    host->appendLog("c1", "first\n");
    ClientContainerService::Options options;
    options.dataDirectory = server.dir + "/data";
    options.hostsRoot = server.dir + "/hosts";
    auto client = std::make_shared<ClientContainerService>(host, options);
    // Stands in for the real statistics source and counts its calls. The route is given a 20ms
    // interval, so a stream held open for 400ms should take around 20 samples.
    ContainerStatsRoute::Sample sample = [this](std::string) -> boost::asio::awaitable<hostservice::ContainerStats> {
      ++samples;
      co_return hostservice::ContainerStats{};
    };
    registerVersionedRoute(server.app, "GET", "/containers/{id}/stats", ContainerStatsRoute::handler(client, sample, 20ms));
    registerVersionedRoute(server.app, "GET", "/containers/{id}/logs", ContainerLogsRoute::handler(client, host));
    server.start();
  }

  // Opens the stream, reads its first bytes, leaves; gives the poll count once it has settled.
  template <class Count>
  std::pair<std::size_t, std::size_t> pollsAfterLeaving(const std::string& target, Count count) {
    {
      // The inner block matters: the client's destructor at its end is what closes the connection,
      // so everything after it runs with the client gone.
      kbtest::RawClient client(server.socketPath);
      client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_FALSE(client.readUntil("\r\n\r\n").empty());
      EXPECT_FALSE(client.readUntil("\r\n", 5s).empty()) << "a first chunk";
      std::this_thread::sleep_for(400ms);
    }
    // Gives the server time to notice the closed connection and finish a poll already under way,
    // which would otherwise count as a late one.
    std::this_thread::sleep_for(400ms);
    auto settled = count();
    std::this_thread::sleep_for(600ms);
    return {settled, count()};
  }

  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  kbtest::TestServer server;
  std::atomic<std::size_t> samples{0};
};

TEST_F(ClientGoneTest, StatsStopSampling) {
  auto [settled, later] = pollsAfterLeaving("/containers/c1/stats", [this] { return samples.load(); });
  // Well under the roughly 20 samples expected, to leave room for a slow machine.
  EXPECT_GT(settled, 5u);
  EXPECT_EQ(settled, later);
}

TEST_F(ClientGoneTest, FollowedLogsStopPolling) {
  auto [settled, later] =
      pollsAfterLeaving("/containers/c1/logs?stdout=1&follow=1", [this] { return host->callCount("container.get"); });
  EXPECT_GT(settled, 1u);
  EXPECT_EQ(settled, later);
}

}  // namespace
