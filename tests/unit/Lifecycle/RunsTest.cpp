// Runs watched by their exit observer: one "die" per run, restart policies with their
// back-off, a stop that lands during the post-start work, two exit paths racing for one run,
// and the wait route's race.

#include "LifecycleFixture.hpp"

#include "Events/DieEventOwnership.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Routes/Containers/ContainerStopRoute.hpp"
#include "Routes/Containers/ContainerWaitRoute.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

using namespace lifecycle_test;
using namespace keelbridge;

namespace {

class Runs : public LifecycleTest {
 protected:
  void add(const std::string& id, Labels labels = {}) { host->addContainer(snapshot(id, RuntimeStatus::stopped, labels)); }
  // On a network the fake host has not made, so that its start finds no attachment yet.
  void addAwaitingAttachment(const std::string& id, Labels labels = {}) {
    auto s = snapshot(id, RuntimeStatus::stopped, labels);
    s.configuration.networks.push_back(hostservice::AttachmentConfiguration{"not-yet-attached", {}});
    host->addContainer(s);
  }
  Answer start(const std::string& id) { return call(ContainerStartRoute::handler(service), id); }
  // Ends the run of the container's init process with `code`.
  void exit(const std::string& id, std::int32_t code) { host->exitProcess(id, id, code); }
  bool isRunning(const std::string& id) {
    auto c = host->container(id);
    return c && c->status == RuntimeStatus::running;
  }
  std::size_t count(const std::string& action, const std::string& nativeId) {
    std::size_t n = 0;
    for (const auto& e : published(action))
      if (e.Actor.Attributes.count("name") && e.Actor.Attributes.at("name") == nativeId) ++n;
    return n;
  }
};

TEST_F(Runs, OneDiePerRunWithItsExitCode) {
  add("run-once");
  ASSERT_EQ(start("run-once").status, 204u);
  ASSERT_TRUE(isRunning("run-once"));
  EXPECT_EQ(count("start", "run-once"), 1u);
  exit("run-once", 3);
  ASSERT_TRUE(eventually([&] { return count("die", "run-once") == 1; }));
  auto die = published("die").back();
  EXPECT_EQ(die.id, DockerContainerID::hexId(*host->container("run-once")));
  EXPECT_EQ(die.Actor.Attributes["exitCode"], "3");
  EXPECT_TRUE(die.Actor.Attributes.count("execDuration"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("die", "run-once"), 1u);
  EXPECT_FALSE(isRunning("run-once"));  // no policy: no restart
}

TEST_F(Runs, OnFailureRestartsUpToItsMaximumWithGrowingDelays) {
  add("run-fail", {{"keelbridge.restart-policy", R"({"Name":"on-failure","MaximumRetryCount":2})"}});
  ASSERT_EQ(start("run-fail").status, 204u);
  std::vector<std::chrono::steady_clock::time_point> exits;
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(eventually([&] { return isRunning("run-fail"); })) << "run " << run;
    exits.push_back(std::chrono::steady_clock::now());
    exit("run-fail", 1);
    ASSERT_TRUE(eventually([&] { return count("die", "run-fail") == static_cast<std::size_t>(run + 1); }));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(isRunning("run-fail"));
  EXPECT_EQ(ContainerRestartState::shared().count("run-fail"), 2);
  EXPECT_EQ(count("start", "run-fail"), 3u);
  EXPECT_TRUE(published("restart").empty());
}

TEST_F(Runs, AStopDuringThePostStartWorkIsNotLost) {
  // No attachment shows, so the post-start work waits about 500 ms: the stop lands inside it.
  addAwaitingAttachment("run-stop", {{"keelbridge.restart-policy", R"({"Name":"always"})"}});
  auto starting = std::async(std::launch::async, [&] { return start("run-stop"); });
  ASSERT_TRUE(eventually([&] { return isRunning("run-stop"); }));
  auto stop = call(ContainerStopRoute::handler(service), "run-stop", "t=0");
  EXPECT_EQ(stop.status, 204u);
  EXPECT_EQ(starting.get().status, 204u);
  ASSERT_TRUE(eventually([&] { return count("die", "run-stop") == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(isRunning("run-stop"));
  EXPECT_EQ(count("start", "run-stop"), 1u);
}

TEST_F(Runs, OnlyAContainerOnANetworkWaitsForItsAttachments) {
  // One on a network whose attachment does not show looks again each poll; one on no network
  // (network none) has none to wait for.
  auto lookUpsOfAStart = [&](const std::string& id) {
    auto before = host->callCount("container.get");
    EXPECT_EQ(start(id).status, 204u);
    return host->callCount("container.get") - before;
  };
  addAwaitingAttachment("run-net");
  add("run-none");
  auto onNetwork = lookUpsOfAStart("run-net");
  auto onNone = lookUpsOfAStart("run-none");
  EXPECT_GE(onNetwork, onNone + static_cast<std::size_t>(LifecycleServices{}.attachmentPolls));
}

TEST_F(Runs, TwoExitPathsRacingForOneRunPublishOneDie) {
  // An attached client's exit monitor sees the exit before the start route has reserved the
  // run: it claims the run the route took before the start, and the observer stands back.
  addAwaitingAttachment("run-race");
  auto starting = std::async(std::launch::async, [&] { return start("run-race"); });
  ASSERT_TRUE(eventually([&] { return isRunning("run-race"); }));
  auto& ownership = DieEventOwnership::shared();
  auto epoch = ownership.beginRun("run-race");
  ASSERT_TRUE(ownership.claimForMonitor("run-race", epoch));
  exit("run-race", 0);
  EXPECT_EQ(starting.get().status, 204u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("die", "run-race"), 0u);  // the monitor's to publish, not the observer's
  auto run = ownership.run("run-race", epoch);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->emitterDecided);
}

TEST_F(Runs, AutoRemovedRunIsDestroyedOnceAfterItsDie) {
  add("run-rm");
  auto hexId = DockerContainerID::hexId(*host->container("run-rm"));
  ContainerInfoCache::shared().markAutoRemove(hexId, "run-rm");
  ASSERT_EQ(start("run-rm").status, 204u);
  exit("run-rm", 0);
  ASSERT_TRUE(eventually([&] { return count("destroy", "run-rm") == 1; }));
  auto actions = std::vector<std::string>();
  for (const auto& e : published("die")) actions.push_back(e.id);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), hexId), 1);
  EXPECT_FALSE(ContainerInfoCache::shared().get(hexId));
}

TEST_F(Runs, WaitRaceEndsOnTheExitAndNextExitIgnoresTheOldCode) {
  add("run-wait");
  ASSERT_EQ(start("run-wait").status, 204u);
  auto waiting = std::async(std::launch::async, [&] { return call(ContainerWaitRoute::handler(service), "run-wait"); });
  std::this_thread::sleep_for(200ms);
  exit("run-wait", 5);
  EXPECT_EQ(waiting.get().body, R"({"StatusCode":5})");

  // next-exit does not answer the recorded 5; it answers the next run's code.
  auto next = std::async(std::launch::async,
                         [&] { return call(ContainerWaitRoute::handler(service), "run-wait", "condition=next-exit"); });
  EXPECT_EQ(next.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(start("run-wait").status, 204u);
  std::this_thread::sleep_for(100ms);
  exit("run-wait", 6);
  EXPECT_EQ(next.get().body, R"({"StatusCode":6})");
}

TEST_F(Runs, WaitDuringAStopAnswersTheCodeTheRunEndsWith) {
  add("run-stopping");
  ASSERT_EQ(start("run-stopping").status, 204u);
  host->setStatus("run-stopping", RuntimeStatus::stopping);
  auto waiting =
      std::async(std::launch::async, [&] { return call(ContainerWaitRoute::handler(service), "run-stopping"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a stopping container has not ended yet";
  exit("run-stopping", 7);
  EXPECT_EQ(waiting.get().body, R"({"StatusCode":7})");
}

TEST_F(Runs, AStopDuringARestartByPolicyLeavesTheContainerStopped) {
  // The restart's process start is held back, so the stop lands while the restart is under way
  // (committed, its start not yet through).
  add("run-loop", {{"keelbridge.restart-policy", R"({"Name":"always"})"}});
  ASSERT_EQ(start("run-loop").status, 204u);
  host->inject("process.start", hostservice::fake::Fault{std::nullopt, false, 600ms, 1});
  exit("run-loop", 1);
  ASSERT_TRUE(eventually([&] { return ContainerRestartState::shared().isRestarting("run-loop"); }));
  EXPECT_EQ(call(ContainerStopRoute::handler(service), "run-loop", "t=0").status, 204u);
  EXPECT_FALSE(isRunning("run-loop"));
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(isRunning("run-loop")) << "the stop's mark holds for the run the restart began";
  EXPECT_EQ(count("start", "run-loop"), 2u);
}

TEST_F(Runs, AContainerFoundStoppedRestartsByItsPolicyUnlessAStopCameFirst) {
  LifecycleServices services;
  services.client = service;
  services.broadcaster = broadcaster;
  auto& restartState = ContainerRestartState::shared();
  const Labels always{{"keelbridge.restart-policy", R"({"Name":"always"})"}};
  auto restartQueued = [&](const std::string& id) {
    Loop::shared().run(ContainerLifecycle::restartWhenServerStarts(*host->container(id), services));
  };
  add("run-boot", always);
  restartState.seedCount("run-boot", 4);  // kept from the server before
  restartState.markPendingRestart("run-boot");
  restartQueued("run-boot");
  EXPECT_TRUE(isRunning("run-boot"));
  EXPECT_EQ(restartState.count("run-boot"), 5);
  ASSERT_TRUE(eventually([&] { return count("start", "run-boot") == 1; }));
  exit("run-boot", 0);  // the run is watched: its policy starts it again
  ASSERT_TRUE(eventually([&] { return count("start", "run-boot") == 2; }));
  EXPECT_EQ(restartState.count("run-boot"), 6);
  EXPECT_EQ(call(ContainerStopRoute::handler(service), "run-boot", "t=0").status, 204u);
  // The stopped run's observer publishes its "die" and starts nothing; it is waited for, so
  // that it does not outlive the test.
  ASSERT_TRUE(eventually([&] { return count("die", "run-boot") == 2; }));
  EXPECT_FALSE(isRunning("run-boot"));
  EXPECT_EQ(count("start", "run-boot"), 2u);

  // A client's stop while the restart waits its turn: answered as a stop, kept for good.
  add("run-held", always);
  restartState.markPendingRestart("run-held");
  EXPECT_EQ(call(ContainerStopRoute::handler(service), "run-held", "t=0").status, 204u);
  EXPECT_TRUE(ManualStopStore::shared().contains("run-held"));
  restartQueued("run-held");
  EXPECT_FALSE(isRunning("run-held"));
  EXPECT_FALSE(restartState.isPendingRestart("run-held"));
  EXPECT_EQ(restartState.count("run-held"), 0);

  // A client's start meanwhile (its reset ends the pending mark) leaves the container to it.
  add("run-taken", always);
  restartState.markPendingRestart("run-taken");
  restartState.reset("run-taken");
  restartQueued("run-taken");
  EXPECT_FALSE(isRunning("run-taken"));
  EXPECT_EQ(restartState.count("run-taken"), 0);
}

TEST_F(Runs, WaitRaceGivesUpOnceEverySourceHasEnded) {
  // The container goes away without an exit that anyone records, and the bridge's wait fails:
  // the race still ends, with the "no exit observed" record.
  ContainerWaitRoute::Target target{"run-gone", "run-gone", std::string(64, 'e'), std::chrono::system_clock::now()};
  ContainerWaitRoute::Timing timing;
  timing.poll = 5ms;
  timing.polls = 20;
  timing.stopGrace = 5ms;
  auto events = broadcaster->stream();
  auto record = Loop::shared().run(ContainerWaitRoute::resolveNotRunning(
      target, service, ContainerWaitCondition::notRunning, events, timing));
  EXPECT_EQ(record.StatusCode, 0);  // gone at the first poll: answered from the state poll
  (void)record;
}

}  // namespace
