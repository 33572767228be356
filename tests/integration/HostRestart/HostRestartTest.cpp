// A daemon that dies leaves no container process behind, and after its restart the
// container reads as stopped by SIGKILL and runs again.
#include <gtest/gtest.h>

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>

#include "support/HostDaemon.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace hostservice;
namespace fs = std::filesystem;

// Host processes whose command line is exactly `argv` (NUL-separated).
int processesRunning(const std::string& cmdline) {
  // Entries of /proc that aren't processes, and processes that end during the scan, give an empty
  // text. That never equals the command line searched for, so they need no special case.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == cmdline) ++count;
  }
  return count;
}

// Tries 500 times with 10 ms between, about five seconds, and once more after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(HostRestart, ContainersDieWithTheDaemonAndRunAgainAfterItsRestart) {
  kbtest::HostDaemon daemon;
  daemon.loadFixtureImage();
  // The literal is split because "\04242" would be read as the octal escape \042 followed by "42".
  // The length 10 covers "sleep", a NUL and "4242", and the last NUL is added since /proc ends
  // each argument with one.
  const std::string cmdline = std::string("sleep\0" "4242", 10) + '\0';
  auto clients = daemon.clients();
  runBlocking([&]() -> Task<void> {
    auto image = co_await clients->images()->get("docker.io/library/busybox:latest");
    auto platform = Platform::current();
    auto kernel = co_await clients->kernel()->defaultKernel(platform);
    ContainerConfiguration c;
    c.id = "sleeper";
    c.image = image.description();
    // Given without a path and found through PATH below, so the first argument stays "sleep" as
    // the search expects.
    c.initProcess.executable = "sleep";
    c.initProcess.arguments = {"4242"};
    c.initProcess.environment = {"PATH=/bin"};
    c.platform = platform;
    ContainerCreateOptions options;
    auto containers = clients->containers();
    co_await containers->create(c, options, kernel);
    Stdio none;
    // The container must be created first, and bootstrap then gives the init process that start()
    // sets running.
    auto init = co_await containers->bootstrap("sleeper", std::move(none));
    co_await init->start();
  });
  // Must hold before the kill, or the later count of zero would also pass for a process that never
  // ran.
  ASSERT_TRUE(eventually([&] { return processesRunning(cmdline) == 1; }));

  daemon.kill();
  // SIGKILL leaves the daemon no chance to stop its containers, so they have to end without its
  // help.
  EXPECT_TRUE(eventually([&] { return processesRunning(cmdline) == 0; })) << "the container outlived its daemon";

  daemon.start();
  clients = daemon.clients();
  auto containers = clients->containers();
  EXPECT_EQ(runBlocking<ContainerSnapshot>([&] { return containers->get("sleeper"); }).status, RuntimeStatus::stopped);
  // A process ended by a signal reports 128 plus the signal's number, and SIGKILL is 9, which
  // gives 137.
  EXPECT_EQ(runBlocking<std::int32_t>([&] { return containers->wait("sleeper"); }), 137);

  // It runs again, and a daemon stopped in order takes it down as well.
  runBlocking([&]() -> Task<void> {
    Stdio none;
    auto init = co_await containers->bootstrap("sleeper", std::move(none));
    co_await init->start();
  });
  EXPECT_TRUE(eventually([&] { return processesRunning(cmdline) == 1; }));
  // This time the daemon is asked to stop and can end the container itself.
  EXPECT_EQ(daemon.container("system stop"), 0);
  EXPECT_TRUE(eventually([&] { return processesRunning(cmdline) == 0; }));
}

}  // namespace
