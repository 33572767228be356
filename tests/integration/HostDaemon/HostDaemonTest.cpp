// The daemon fixture itself: a killed daemon fails calls and a restarted one answers again.
#include <gtest/gtest.h>

#include <hostservice/Error.hpp>

#include "support/HostDaemon.hpp"

namespace {

hostservice::HealthStatus ping(hostservice::ClientFactory& clients) {
  return hostservice::runBlocking<hostservice::HealthStatus>(
      [&]() -> hostservice::Task<hostservice::HealthStatus> { co_return co_await clients.health()->ping(); });
}

TEST(HostDaemon, KilledDaemonFailsCallsAndRestartAnswersAgain) {
  kbtest::HostDaemon daemon;
  auto clients = daemon.clients();
  EXPECT_NO_THROW(ping(*clients));
  daemon.kill();
  EXPECT_THROW(ping(*clients), hostservice::HostError);
  daemon.start();
  EXPECT_NO_THROW(ping(*clients));
}

}  // namespace
