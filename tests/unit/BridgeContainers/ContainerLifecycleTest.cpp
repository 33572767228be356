/*
 * Runs the container service against a fake host to check stop, kill, restart, delete and first
 * start. Tests prepare containers, inject host errors, call the service, and then look at the
 * recorded host calls, the stop marks and the files awaiting copy. Those marks and files live in
 * process-wide stores, so each test uses container ids of its own. A client that loses replies
 * covers operations which succeed on the host but are retried after the connection breaks.
 */
#include "ContainerServiceFixture.hpp"
#include "ForwardingContainerClient.hpp"

#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <limits>

namespace container_test {
namespace {

using keelbridge::ContainerRestartState;

TEST(StopOptions, SignalAndTimeoutChoice) {
  struct Case {
    std::optional<std::string> signal;
    std::optional<std::int64_t> timeout;
    std::optional<std::string> configured;
    std::string expectedSignal;
    std::int32_t expectedTimeout;
  };
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // The request's signal comes first, then the container's configured one, then SIGTERM, and an
  // empty text counts as absent in both places. The timeout defaults to 5, while an explicit 0 is
  // kept. Values outside 32 bits are clamped: plain truncation would turn the largest 64-bit
  // number into -1.
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, "SIGINT", "SIGINT", 5},
      {"SIGUSR1", std::nullopt, "SIGINT", "SIGUSR1", 5},
      {std::nullopt, std::nullopt, std::nullopt, "SIGTERM", 5},
      {"", 3, "SIGINT", "SIGINT", 3},
      {"", 0, "", "SIGTERM", 0},
      {std::nullopt, huge, std::nullopt, "SIGTERM", std::numeric_limits<std::int32_t>::max()},
      {std::nullopt, -huge, std::nullopt, "SIGTERM", std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) {
    auto o = ClientContainerService::stopOptions(c.signal, c.timeout, c.configured);
    EXPECT_EQ(o.signal, c.expectedSignal);
    EXPECT_EQ(o.timeoutInSeconds, c.expectedTimeout);
  }
}

TEST_F(ContainerServiceTest, StopMarksAnExplicitStopWhateverTheState) {
  add(snapshot("stop-stopped"));
  // The container is already stopped, yet the stop is still passed to the host and still leaves
  // its mark.
  run(service.stop("stop-stopped", std::nullopt, std::nullopt));
  EXPECT_TRUE(ContainerRestartState::shared().consumeExplicitlyStopped("stop-stopped"));
  EXPECT_EQ(host->callCount("container.stop"), 1u);

  auto error = containerError(service.stop("missing", std::nullopt, std::nullopt));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::notFound);
}

TEST_F(ContainerServiceTest, KillRules) {
  add(snapshot("kill-stopped"));
  auto error = containerError(service.kill("kill-stopped", std::nullopt));
  ASSERT_TRUE(error);
  // The refusal comes before the host is asked, and it leaves no stop mark behind.
  EXPECT_EQ(error->kind(), Kind::notRunning);
  EXPECT_EQ(error->id(), "kill-stopped");
  EXPECT_FALSE(ContainerRestartState::shared().consumeExplicitlyStopped("kill-stopped"));
  EXPECT_EQ(host->callCount("container.kill"), 0u);

  // The fake records the signals sent to the init process.
  add(snapshot("kill-running"));
  // The start creates the init process on which the fake records its signals.
  run(service.start("kill-running", std::nullopt));
  run(service.kill("kill-running", std::nullopt));
  run(service.kill("kill-running", std::string()));
  // An absent signal becomes SIGKILL, whereas an empty one is passed on as it is. Stop differs
  // here, since it treats an empty signal as absent.
  EXPECT_EQ(host->process("kill-running", "kill-running")->signals, (std::vector<std::string>{"SIGKILL", ""}));
  EXPECT_TRUE(ContainerRestartState::shared().consumeExplicitlyStopped("kill-running"));
}

TEST_F(ContainerServiceTest, RestartOfStoppedContainerOnlyStarts) {
  add(snapshot("restart-stopped"));
  run(service.restart("restart-stopped", std::nullopt, std::nullopt));
  EXPECT_EQ(host->callCount("container.stop"), 0u);
  EXPECT_EQ(host->container("restart-stopped")->status, RuntimeStatus::running);
  // With nothing to stop, no stop mark is set that could be mistaken for a user's stop later.
  EXPECT_FALSE(ContainerRestartState::shared().consumeExplicitlyStopped("restart-stopped"));
}

TEST_F(ContainerServiceTest, RestartWhoseStopFailsDoesNotStart) {
  add(snapshot("restart-running", RuntimeStatus::running));
  // The host refuses the stop, so the restart has to end there without booting anything.
  host->inject("container.stop", {HostError(ErrorCode::internalError, "stuck")});
  EXPECT_THROW(run(service.restart("restart-running", std::nullopt, std::nullopt)), HostError);
  EXPECT_EQ(host->callCount("container.bootstrap"), 0u);
  // The mark is set although the stop failed, and it stays.
  EXPECT_TRUE(ContainerRestartState::shared().consumeExplicitlyStopped("restart-running"));
  // The failed restart must not hold on to a slot of the shared limiter, or later starts would
  // have fewer to use.
  EXPECT_EQ(keelbridge::VMLifecycleAdmission::shared().available(), keelbridge::VMLifecycleAdmission::shared().limit());
}

TEST_F(ContainerServiceTest, DeleteRemovesStagingAndHostsFile) {
  auto hosts = keelbridge::ExtraHostsFile::create({}, "del1", dir.path() / "hosts");
  // The label value names the directory of the hosts file, which is how the delete finds what to
  // clean up.
  add(snapshot("del1", RuntimeStatus::stopped, {{keelbridge::ExtraHostsFile::label, hosts.labelValue}}));
  stage("del1", "/etc/motd");
  auto hostsDir = dir.path() / "hosts" / hosts.labelValue;
  ASSERT_TRUE(std::filesystem::exists(hostsDir));

  // Refused: everything stays.
  host->inject("container.remove", {HostError(ErrorCode::invalidState, "busy")});
  // Cleaning up depends on the host agreeing to the removal. Had the files gone first, a refused
  // delete would leave a container without its hosts file and staged copies.
  EXPECT_THROW(run(service.deleteContainer("del1")), HostError);
  EXPECT_TRUE(host->container("del1"));
  EXPECT_TRUE(std::filesystem::exists(hostsDir));
  EXPECT_EQ(keelbridge::PreStartInjectionStore::shared().pending("del1").size(), 1u);

  // The injected error was used up by the first try, so this removal goes through.
  run(service.deleteContainer("del1"));
  EXPECT_FALSE(host->container("del1"));
  EXPECT_FALSE(std::filesystem::exists(hostsDir));
  EXPECT_TRUE(keelbridge::PreStartInjectionStore::shared().pending("del1").empty());
}

// A container client whose planned operation goes through on the host but loses its reply
// (an interrupted connection), once; `afterLoss` then sets up what the retry finds.
struct LossPlan {
  // Bare name such as "stop", matched against what each client method reports. Empty means that no
  // reply is lost.
  std::string operation;
  // May be empty, in which case the retry meets the host as the first attempt left it.
  std::function<void()> afterLoss;
};

// Each override lets the inner client finish the work first and throws only afterwards, so the
// host has changed although the caller sees an error. The plan is shared with the clients made on
// reconnecting, which therefore see that the loss was already used up.
class LostReplyClient final : public ForwardingContainerClient {
 public:
  LostReplyClient(std::shared_ptr<hostservice::ContainerClient> inner, std::shared_ptr<LossPlan> plan)
      : ForwardingContainerClient(std::move(inner)), plan_(std::move(plan)) {}
  Task<std::vector<std::string>> create(hostservice::ContainerConfiguration c, hostservice::ContainerCreateOptions o,
                                        hostservice::Kernel k) override {
    // The result is held here and is lost with the exception when the plan applies to create.
    auto warnings = co_await inner_->create(std::move(c), std::move(o), std::move(k));
    lose("create");
    co_return warnings;
  }
  Task<void> stop(std::string id, hostservice::ContainerStopOptions o) override {
    co_await inner_->stop(id, o);
    lose("stop");
  }
  Task<void> kill(std::string id, std::string signal) override {
    co_await inner_->kill(id, signal);
    lose("kill");
  }
  Task<void> remove(std::string id, bool force) override {
    co_await inner_->remove(id, force);
    lose("remove");
  }

 private:
  void lose(const std::string& operation) {
    if (plan_->operation != operation) return;
    // Cleared before the throw, so that the retry, which comes through another client with the
    // same plan, gets its reply.
    plan_->operation.clear();
    // The callback is taken out of the plan before it runs, so it can run just once.
    if (plan_->afterLoss) std::exchange(plan_->afterLoss, nullptr)();
    throw HostError(ErrorCode::interrupted, "connection to the host service interrupted during " + operation);
  }
  std::shared_ptr<LossPlan> plan_;
};

// Adds a second service on the same fake host, whose container client can lose a reply as the plan
// says.
class LostReplyTest : public ContainerServiceTest {
 protected:
  void loseReplyOf(const std::string& operation, ErrorCode retryFinds) {
    plan->operation = operation;
    // The error is injected after the first attempt has gone through. Injected any earlier, it
    // would hit that attempt and not the retry. The captures are copies because this runs after
    // loseReplyOf has returned.
    plan->afterLoss = [this, operation, retryFinds] {
      host->inject("container." + operation, {HostError(retryFinds, "what the retry finds")});
    };
  }
  // Declared before the service below, because members are initialised in order and the service's
  // client factory copies this pointer.
  std::shared_ptr<LossPlan> plan = std::make_shared<LossPlan>();
  // The factory builds a new client for each connection, and all of them share the one plan.
  keelbridge::ClientContainerService lossy{
      host,
      std::make_shared<ClientContainerService::ContainerClient>(
          [h = host, p = plan] { return std::make_shared<LostReplyClient>(h->containers(), p); }),
      options()};
};

// The first attempt did the work and its reply was lost; what the retry then finds must not
// turn that success into a failure.
TEST_F(LostReplyTest, RetriedDeleteKillAndStopCountAsDone) {
  add(snapshot("lost-del"));
  // No callback is set: the first attempt removed the container, so the retry meets a missing one
  // without an injected error.
  plan->operation = "remove";  // the retry finds the container gone on its own
  EXPECT_NO_THROW(run(lossy.deleteContainer("lost-del")));
  EXPECT_FALSE(host->container("lost-del"));
  // One lost reply leads to one reconnect.
  EXPECT_EQ(lossy.containerClient()->reconnectCount(), 1);

  add(snapshot("lost-kill", RuntimeStatus::running));
  loseReplyOf("kill", ErrorCode::notFound);  // exited and auto-removed in between
  EXPECT_NO_THROW(run(lossy.kill("lost-kill", std::nullopt)));
  add(snapshot("lost-kill2", RuntimeStatus::running));
  // A retry that finds the container no longer running also counts as done, since the first signal
  // was delivered.
  loseReplyOf("kill", ErrorCode::invalidState);  // exited in between
  EXPECT_NO_THROW(run(lossy.kill("lost-kill2", std::nullopt)));

  add(snapshot("lost-stop", RuntimeStatus::running));
  loseReplyOf("stop", ErrorCode::notFound);
  EXPECT_NO_THROW(run(lossy.stop("lost-stop", std::nullopt, std::nullopt)));
  // Four replies were lost up to here, one for the delete, two for the kills and one for the stop,
  // with one reconnect for each.
  EXPECT_EQ(lossy.containerClient()->reconnectCount(), 4);
}

TEST_F(LostReplyTest, NotFoundWithoutALostReplyIsStillAFailure) {
  add(snapshot("present"));
  // No plan is set, so the first attempt itself gets this error. Without a lost reply there is no
  // earlier success it could stand for, and it must reach the caller.
  host->inject("container.remove", {HostError(ErrorCode::notFound, "container with id present not found")});
  EXPECT_THROW(run(lossy.deleteContainer("present")), HostError);
  // A retry that fails some other way fails the call.
  add(snapshot("busy", RuntimeStatus::running));
  // Unlike not found or invalid state, an internal error on the retry does not suggest that the
  // first attempt took effect.
  loseReplyOf("stop", ErrorCode::internalError);
  EXPECT_THROW(run(lossy.stop("busy", std::nullopt, std::nullopt)), HostError);
}

// ---- files staged before the first start

using keelbridge::PreStartInjectionError;
using keelbridge::PreStartInjectionStore;

// The files go to the booted container through the host, which puts each where the start
// mounts its path (root image or volume), before the init process runs.
TEST_F(ContainerServiceTest, FirstStartCopiesThemIntoTheBootedContainerBeforeItRuns) {
  add(snapshot("w1"));
  // Records the auto-remove choice, which must still be known after the staged files have been
  // used up.
  PreStartInjectionStore::shared().rememberCreateOptions("w1", true);
  struct Case {
    std::string guestPath, text;
    std::uint32_t mode, owner;
  };
  // The modes and owners differ from case to case, so a default put in place of a staged value
  // would show.
  const std::vector<Case> cases{
      {"/etc/motd", "new motd\n", 0600, 0},
      {"/opt/tool/run", "#!/bin/sh\n", 04755, 1000},  // set-ID bits and owner kept
      {"/data/in-volume.txt", "kept\n", 0640, 33},
  };
  for (const auto& c : cases) stageText("w1", c.guestPath, c.text, c.mode, c.owner);

  run(service.start("w1", std::nullopt));
  // Checked before indexing below. The copies are also expected in the order in which the files
  // were staged.
  ASSERT_EQ(host->copiedIn.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& copied = host->copiedIn[i];
    SCOPED_TRACE(c.guestPath);
    EXPECT_EQ(copied.containerId, "w1");
    EXPECT_EQ(copied.guestPath, c.guestPath);
    EXPECT_EQ(copied.content, c.text);
    EXPECT_EQ(copied.mode, c.mode);
    ASSERT_TRUE(copied.owner);
    EXPECT_EQ(copied.owner->uid, c.owner);
    // The staging helper is expected to give each file a group one above its owner, so swapped ids
    // would be noticed.
    EXPECT_EQ(copied.owner->gid, c.owner + 1);
  }
  auto calls = host->calls();
  // Position of the first such call in the host's log, or the length of the log if there is none.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("container.bootstrap"), at("container.copyIn"));
  EXPECT_LT(at("container.copyIn"), at("process.start"));
  // After the copy the container's staging folder is gone, but the remembered create option stays.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / PreStartInjectionStore::stagingFolderName / "w1"));
  EXPECT_EQ(PreStartInjectionStore::shared().autoRemove("w1"), true);
  // Nothing of the server's own is rewritten or re-created.
  EXPECT_FALSE(std::filesystem::exists(image("w1")));
  EXPECT_EQ(host->callCount("container.remove"), 0u);
  EXPECT_EQ(host->callCount("container.create"), 0u);
  EXPECT_TRUE(host->container("w1")->configuration.mounts.empty());
  EXPECT_EQ(host->container("w1")->status, RuntimeStatus::running);
  // This limiter has a single slot, so 1 means that the start gave it back.
  EXPECT_EQ(ClientContainerService::preStartInjectionAdmission().available(), 1);

  // A later start copies nothing again.
  host->setStatus("w1", RuntimeStatus::stopped);
  // The staged files were used up by the first start, so the number of copies does not grow.
  run(service.start("w1", std::nullopt));
  EXPECT_EQ(host->copiedIn.size(), cases.size());
}

TEST_F(ContainerServiceTest, AFailedWriteFailsTheStartAndKeepsTheFilesForTheNextTry) {
  add(snapshot("w2"));
  stageText("w2", "/etc/motd", "staged\n", 0640);
  stageText("w2", "/etc/second", "second\n", 0644);
  // The error applies to one copy call, so a later start can succeed.
  host->inject("container.copyIn", {HostError(ErrorCode::internalError, "no room left")});
  try {
    run(service.start("w2", std::nullopt));
    FAIL() << "expected the start to fail";
  } catch (const PreStartInjectionError& e) {
    EXPECT_EQ(e.kind(), PreStartInjectionError::Kind::notWritten);
    // The message names the container and carries the host's own reason, so the user can see why a
    // start failed on a copy.
    EXPECT_THAT(std::string(e.what()), testing::HasSubstr("Files copied into container w2 before its first start"));
    EXPECT_THAT(std::string(e.what()), testing::HasSubstr("no room left"));
  }
  // The boot is let go and the init process never ran.
  EXPECT_EQ(host->callCount("container.stop"), 1u);
  EXPECT_EQ(host->callCount("process.start"), 0u);
  EXPECT_EQ(keelbridge::VMLifecycleAdmission::shared().available(), keelbridge::VMLifecycleAdmission::shared().limit());
  // Both files stay pending, not just the one whose copy failed, because the next start boots the
  // container anew and must supply the full set.
  ASSERT_EQ(PreStartInjectionStore::shared().pending("w2").size(), 2u);

  // A staged copy gone from the host fails before the boot.
  auto staged = PreStartInjectionStore::shared().pending("w2");
  // Hides the second file, not the first, so the check has to cover the whole list before the
  // boot.
  std::filesystem::rename(staged[1].hostPath, dir.path() / "aside");
  EXPECT_THROW(run(service.start("w2", std::nullopt)), PreStartInjectionError);
  // The single boot is the one from the first try; this start failed before it asked for another.
  EXPECT_EQ(host->callCount("container.bootstrap"), 1u);
  std::filesystem::rename(dir.path() / "aside", staged[1].hostPath);

  run(service.start("w2", std::nullopt));
  // The failed copy is not among the recorded ones, so these two both come from the last start, in
  // staging order.
  ASSERT_EQ(host->copiedIn.size(), 2u);
  EXPECT_EQ(host->copiedIn[0].content, "staged\n");
  EXPECT_EQ(host->copiedIn[1].content, "second\n");
  EXPECT_TRUE(PreStartInjectionStore::shared().pending("w2").empty());
  EXPECT_EQ(host->container("w2")->status, RuntimeStatus::running);
}

TEST_F(ContainerServiceTest, CopiesAnEarlierVersionMountedStayMounted) {
  stageText("w3", "/etc/motd", "mounted\n", 0644);
  auto staged = PreStartInjectionStore::shared().pending("w3");
  auto s = snapshot("w3");
  hostservice::Filesystem mount;
  mount.type = "virtiofs";
  // The mount points straight at the staged file and has the same destination. That match is what
  // tells the start that the container already sees the file.
  mount.source = staged[0].hostPath;
  mount.destination = staged[0].guestPath;
  s.configuration.mounts.push_back(mount);
  add(s);

  run(service.start("w3", std::nullopt));
  // Copying would be pointless here, and dropping the staged file would break the mount that reads
  // from it. The record and the host file therefore both outlive the start.
  EXPECT_EQ(host->callCount("container.copyIn"), 0u);
  EXPECT_EQ(PreStartInjectionStore::shared().pending("w3"), staged);
  EXPECT_TRUE(std::filesystem::exists(staged[0].hostPath));
  EXPECT_EQ(host->callCount("container.remove"), 0u);
}

}  // namespace
}  // namespace container_test
