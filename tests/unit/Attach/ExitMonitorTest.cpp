/*
 * Runs ContainerProcessExitMonitor::run to its end with a scripted wait and checks what a
 * container's exit leaves behind: the returned code, the shared stores, the published events and
 * the auto-remove clean-up. inputsFor builds the inputs around a FlakyWait closure, and a test
 * adds a broadcaster, a run epoch or a clean-up where it needs one. The stores and the ownership
 * table are process-wide, so each run uses its own container ID. Event stream, epoch, reservation
 * and auto-remove mark are set up before run is called.
 */
#include <gtest/gtest.h>

#include "../Bridge/BridgeTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "Events/DieEventOwnership.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Lifecycle/ContainerProcessExitMonitor.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace {

using namespace keelbridge;
using bridge_test::runAwaitable;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A wait that fails `failures` times, then gives `code`.
struct FlakyWait {
  int failures;
  std::int32_t code;
  // Shared with the returned closure, so a test can read the count after the closure has moved
  // into the inputs.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  // The closure copies both numbers, so a change to `code` after this call has no effect. Its
  // coroutine reads the captures through the closure, which must therefore outlive the awaitable.
  std::function<asio::awaitable<std::int32_t>()> operator()() const {
    return [failures = failures, code = code, calls = calls]() -> asio::awaitable<std::int32_t> {
      // The count rises before the comparison: with 4 failures, calls 1 to 4 throw and call 5
      // returns the code.
      if (++*calls <= failures) throw std::runtime_error("connection interrupted");
      co_return code;
    };
  }
};

ContainerProcessExitMonitor::Inputs inputsFor(const std::string& nativeId, std::function<asio::awaitable<std::int32_t>()> wait) {
  ContainerProcessExitMonitor::Inputs inputs;
  inputs.wait = std::move(wait);
  // Overwrites the front of 64 filler characters, so the ID keeps its length and is unique
  // whenever nativeId is: a 15-character name is followed by 49 times 'a'.
  inputs.hexId = std::string(64, 'a').replace(0, nativeId.size(), nativeId);
  inputs.nativeId = nativeId;
  inputs.fallbackImage = "busybox";
  inputs.fallbackLabels = {{"team", "a"}};
  inputs.outputFlushGrace = 0ns;
  inputs.exitCodeRetryDelay = 1ms;
  return inputs;
}

TEST(ExitMonitor, RetriesTheWaitThenGivesUpWithMinusOne) {
  struct Case {
    int failures;
    std::int32_t expected;
    int calls;
  };
  // The limit is five attempts: 4 failures still succeed on the fifth call, while 5 and 9 failures
  // both stop after five calls with -1.
  const Case cases[] = {{0, 7, 1}, {4, 3, 5}, {5, -1, 5}, {9, -1, 5}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "monitor-retry-" + std::to_string(n++);
    FlakyWait wait{c.failures, 3};
    // Has to come before wait() below, which copies the code.
    if (c.failures == 0) wait.code = 7;
    auto inputs = inputsFor(id, wait());
    auto hexId = inputs.hexId;
    ProcessRegistry::shared().set(id, nullptr);
    auto code = runAwaitable(ContainerProcessExitMonitor::run(inputs));
    EXPECT_EQ(code, c.expected) << id;
    EXPECT_EQ(*wait.calls, c.calls) << id;
    // Recorded under both IDs; the process left the registry.
    EXPECT_EQ(ContainerExitCodeStore::shared().get(id), c.expected);
    EXPECT_EQ(ContainerExitCodeStore::shared().get(hexId), c.expected);
    EXPECT_EQ(ProcessRegistry::shared().get(id), nullptr);
  }
}

TEST(ExitMonitor, ClaimedRunPublishesDieAndCleansUpAnAutoRemovedContainer) {
  auto broadcaster = std::make_shared<EventBroadcaster>();
  auto events = broadcaster->stream();
  const std::string id = "monitor-claimed";
  auto inputs = inputsFor(id, FlakyWait{0, 42}());
  inputs.broadcaster = broadcaster;
  inputs.runEpoch = DieEventOwnership::shared().beginRun(id);
  ContainerInfoCache::shared().markAutoRemove(inputs.hexId, id);
  auto cleanups = std::make_shared<int>(0);
  inputs.autoRemoveCleanup = [cleanups](ContainerProcessExitMonitor::CleanupContext context) -> asio::awaitable<void> {
    EXPECT_EQ(context.nativeId, "monitor-claimed");
    ++*cleanups;
    co_return;
  };
  EXPECT_EQ(runAwaitable(ContainerProcessExitMonitor::run(inputs)), 42);
  EXPECT_EQ(*cleanups, 1);
  // Read only after run has returned, so the event must have been queued in the stream by then.
  auto die = runAwaitable(events->next());
  ASSERT_TRUE(die);
  EXPECT_EQ(die->event.Action, "die");
  EXPECT_EQ(die->event.id, inputs.hexId);
  EXPECT_EQ(die->event.Actor.Attributes.at("exitCode"), "42");
  EXPECT_EQ(die->event.Actor.Attributes.at("name"), id);
  EXPECT_EQ(die->event.Actor.Attributes.at("team"), "a");
  EXPECT_EQ(events->queued(), 0u);  // the injected clean-up published nothing
}

// Both runs exit with 137 and differ only in what oomKilled answers, so the code alone must not
// produce an oom event.
TEST(ExitMonitor, ARunKilledForItsMemoryTellsOomBeforeDie) {
  for (bool killed : {true, false}) {
    auto broadcaster = std::make_shared<EventBroadcaster>();
    auto events = broadcaster->stream();
    const std::string id = killed ? "monitor-oom" : "monitor-no-oom";
    auto inputs = inputsFor(id, FlakyWait{0, 137}());
    inputs.broadcaster = broadcaster;
    inputs.runEpoch = DieEventOwnership::shared().beginRun(id);
    inputs.oomKilled = [killed]() -> asio::awaitable<bool> { co_return killed; };
    EXPECT_EQ(runAwaitable(ContainerProcessExitMonitor::run(inputs)), 137);
    if (killed) {
      auto oom = runAwaitable(events->next());
      ASSERT_TRUE(oom);
      EXPECT_EQ(oom->event.Type, "container");
      EXPECT_EQ(oom->event.Action, "oom");
      EXPECT_EQ(oom->event.id, inputs.hexId);
      EXPECT_EQ(oom->event.Actor.Attributes.at("name"), id);
      EXPECT_EQ(oom->event.Actor.Attributes.count("exitCode"), 0u);
    }
    auto die = runAwaitable(events->next());
    ASSERT_TRUE(die);
    EXPECT_EQ(die->event.Action, "die") << id;
    EXPECT_EQ(events->queued(), 0u);
  }
}

TEST(ExitMonitor, RunReservedForTheStartPathPublishesNothing) {
  auto broadcaster = std::make_shared<EventBroadcaster>();
  auto events = broadcaster->stream();
  const std::string id = "monitor-reserved";
  auto inputs = inputsFor(id, FlakyWait{0, 0}());
  inputs.broadcaster = broadcaster;
  inputs.runEpoch = DieEventOwnership::shared().beginRun(id);
  // Needs the epoch from beginRun and has to precede run, which then still records the exit code
  // but leaves events, clean-up and mark alone.
  DieEventOwnership::shared().reserveForStart(id, inputs.runEpoch, 1);
  ContainerInfoCache::shared().markAutoRemove(inputs.hexId, id);
  auto cleanups = std::make_shared<int>(0);
  inputs.autoRemoveCleanup = [cleanups](ContainerProcessExitMonitor::CleanupContext) -> asio::awaitable<void> {
    ++*cleanups;
    co_return;
  };
  EXPECT_EQ(runAwaitable(ContainerProcessExitMonitor::run(inputs)), 0);
  EXPECT_EQ(*cleanups, 0);
  EXPECT_EQ(events->queued(), 0u);
  EXPECT_EQ(ContainerExitCodeStore::shared().get(id), 0);
  // The mark stays for the path that owns the run.
  EXPECT_TRUE(ContainerInfoCache::shared().consumeAutoRemove(id));
}

// Neither a broadcaster nor a run epoch is set here, so the clean-up must depend on the mark and
// not on publishing a die event.
TEST(ExitMonitor, WithoutBroadcasterTheMarkedContainerIsStillCleanedUp) {
  const std::string id = "monitor-quiet";
  auto inputs = inputsFor(id, FlakyWait{0, 1}());
  ContainerInfoCache::shared().markAutoRemove(inputs.hexId, id);
  auto cleanups = std::make_shared<int>(0);
  inputs.autoRemoveCleanup = [cleanups](ContainerProcessExitMonitor::CleanupContext) -> asio::awaitable<void> {
    ++*cleanups;
    co_return;
  };
  EXPECT_EQ(runAwaitable(ContainerProcessExitMonitor::run(inputs)), 1);
  EXPECT_EQ(*cleanups, 1);
}

}  // namespace
