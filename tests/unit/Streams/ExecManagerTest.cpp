/*
 * Checks the bookkeeping of exec instances: their path from created through started to finished,
 * the wait for an exit code, and their removal when containers go away. Exit codes are held by id
 * and can exist without an instance, which is why several tests query both. The timed tests drive
 * the polling wait on an event loop.
 */
#include <gtest/gtest.h>

#include <regex>

#include "StreamsTestSupport.hpp"
#include "Utilities/Bridge/ExecManager.hpp"

namespace {

using keelbridge::ExecManager;
using namespace std::chrono_literals;

// Uses one id for both container fields, so the trimming tests can match an instance by the name
// they gave.
ExecManager::ExecConfig configIn(const std::string& nativeId) {
  ExecManager::ExecConfig config;
  config.containerId = nativeId;
  config.nativeId = nativeId;
  config.cmd = {"sh"};
  return config;
}

TEST(ExecManager, InstanceMovesFromCreatedToStartedToFinished) {
  ExecManager manager;
  auto id = manager.create(configIn("c1"));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  std::string lower = id;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF. The lowered id must then find nothing, as lookup is case-sensitive.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(manager.get(lower));

  EXPECT_FALSE(manager.isRunning(id));
  EXPECT_TRUE(manager.markStarted(id));
  EXPECT_FALSE(manager.markStarted(id)) << "one start only";
  EXPECT_TRUE(manager.isRunning(id));
  manager.setExitCode(id, 3);
  EXPECT_FALSE(manager.isRunning(id));
  EXPECT_EQ(manager.exitCode(id), 3);
  manager.setExitCode(id, 4);
  EXPECT_EQ(manager.exitCode(id), 4) << "a later code replaces the first";
  // Finishing does not make an instance startable again.
  EXPECT_FALSE(manager.markStarted(id));
}

TEST(ExecManager, UnknownIdsAreNeverStartedButTakeCodes) {
  ExecManager manager;
  EXPECT_FALSE(manager.markStarted("NOPE"));
  EXPECT_FALSE(manager.isRunning("NOPE"));
  // The code is stored although no such instance exists: exitCode gives 9 while get still finds
  // nothing.
  manager.setExitCode("NOPE", 9);
  EXPECT_EQ(manager.exitCode("NOPE"), 9);
  EXPECT_FALSE(manager.get("NOPE"));
  EXPECT_NE(manager.create(configIn("c1")), manager.create(configIn("c1")));
}

TEST(ExecManager, WaitForExitCode) {
  ExecManager manager;
  auto id = manager.create(configIn("c1"));
  manager.markStarted(id);
  auto started = std::chrono::steady_clock::now();
  // With no code recorded the wait gives nullopt, and not before the full 100ms have passed.
  EXPECT_EQ(kbtest::runAwaitable(manager.waitForExitCode(id, 100ms, 10ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  auto waitWhileRecorded = [&]() -> boost::asio::awaitable<std::optional<std::int32_t>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Records the code from a second coroutine on the same loop, so this also shows that the wait
    // yields between its 5ms polls; if it blocked, the code could never be set.
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          co_await streams_test::sleepFor(30ms);
          manager.setExitCode(id, 7);
        },
        boost::asio::detached);
    co_return co_await manager.waitForExitCode(id, 5s, 5ms);
  };
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(kbtest::runAwaitable(waitWhileRecorded()), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The interval of 1s is longer than the bound of zero, so the code must be looked up before any
  // sleep or time-out.
  EXPECT_EQ(kbtest::runAwaitable(manager.waitForExitCode(id, 0ms, 1s)), 7) << "a recorded code comes at once";
}

TEST(ExecManager, TrimsInstancesOfContainersThatAreGone) {
  ExecManager manager;
  auto finished = manager.create(configIn("gone"));
  manager.markStarted(finished);
  manager.setExitCode(finished, 0);
  auto created = manager.create(configIn("gone"));
  auto running = manager.create(configIn("gone"));
  manager.markStarted(running);
  auto kept = manager.create(configIn("live"));

  // Two go: the finished instance and the one never started. The running one stays although its
  // container is not in the list, and goes in the next trim once its code is set, leaving only the
  // live one.
  EXPECT_EQ(manager.retainContainers({"live"}), 2u);
  EXPECT_FALSE(manager.get(finished));
  EXPECT_FALSE(manager.exitCode(finished)) << "its code goes with it";
  EXPECT_FALSE(manager.get(created));
  EXPECT_TRUE(manager.get(running)) << "a running instance stays until its exit is recorded";
  EXPECT_TRUE(manager.get(kept));
  manager.setExitCode(running, -1);
  EXPECT_EQ(manager.retainContainers({"live"}), 1u);
  EXPECT_EQ(manager.size(), 1u);
  // A removed container takes every instance with it, a running one too.
  auto busy = manager.create(configIn("live"));
  manager.markStarted(busy);
  // Counts both instances of the container, the idle one and the busy one; a second call finds
  // none and gives 0.
  EXPECT_EQ(manager.forgetContainer("live"), 2u);
  EXPECT_FALSE(manager.get(busy));
  EXPECT_EQ(manager.forgetContainer("live"), 0u);
  EXPECT_EQ(manager.size(), 0u);
}

}  // namespace
