#include "ContainerServiceFixture.hpp"
#include "ForwardingContainerClient.hpp"

#include "Utilities/ContainerRestartState.hpp"
#include "Utilities/ExtraHostsFile.hpp"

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
  EXPECT_EQ(error->kind(), Kind::notRunning);
  EXPECT_EQ(error->id(), "kill-stopped");
  EXPECT_FALSE(ContainerRestartState::shared().consumeExplicitlyStopped("kill-stopped"));
  EXPECT_EQ(host->callCount("container.kill"), 0u);

  // The fake records the signals sent to the init process.
  add(snapshot("kill-running"));
  run(service.start("kill-running", std::nullopt));
  run(service.kill("kill-running", std::nullopt));
  run(service.kill("kill-running", std::string()));
  EXPECT_EQ(host->process("kill-running", "kill-running")->signals, (std::vector<std::string>{"SIGKILL", ""}));
  EXPECT_TRUE(ContainerRestartState::shared().consumeExplicitlyStopped("kill-running"));
}

TEST_F(ContainerServiceTest, RestartOfStoppedContainerOnlyStarts) {
  add(snapshot("restart-stopped"));
  run(service.restart("restart-stopped", std::nullopt, std::nullopt));
  EXPECT_EQ(host->callCount("container.stop"), 0u);
  EXPECT_EQ(host->container("restart-stopped")->status, RuntimeStatus::running);
  EXPECT_FALSE(ContainerRestartState::shared().consumeExplicitlyStopped("restart-stopped"));
}

TEST_F(ContainerServiceTest, RestartWhoseStopFailsDoesNotStart) {
  add(snapshot("restart-running", RuntimeStatus::running));
  host->inject("container.stop", {HostError(ErrorCode::internalError, "stuck")});
  EXPECT_THROW(run(service.restart("restart-running", std::nullopt, std::nullopt)), HostError);
  EXPECT_EQ(host->callCount("container.bootstrap"), 0u);
  EXPECT_TRUE(ContainerRestartState::shared().consumeExplicitlyStopped("restart-running"));
  EXPECT_EQ(keelbridge::VMLifecycleAdmission::shared().available(), keelbridge::VMLifecycleAdmission::shared().limit());
}

TEST_F(ContainerServiceTest, DeleteRemovesStagingAndHostsFile) {
  auto hosts = keelbridge::ExtraHostsFile::create({}, "del1", dir.path() / "hosts");
  add(snapshot("del1", RuntimeStatus::stopped, {{keelbridge::ExtraHostsFile::label, hosts.labelValue}}));
  stage("del1", "/etc/motd");
  auto hostsDir = dir.path() / "hosts" / hosts.labelValue;
  ASSERT_TRUE(std::filesystem::exists(hostsDir));

  // Refused: everything stays.
  host->inject("container.remove", {HostError(ErrorCode::invalidState, "busy")});
  EXPECT_THROW(run(service.deleteContainer("del1")), HostError);
  EXPECT_TRUE(host->container("del1"));
  EXPECT_TRUE(std::filesystem::exists(hostsDir));
  EXPECT_EQ(keelbridge::PreStartInjectionStore::shared().pending("del1").size(), 1u);

  run(service.deleteContainer("del1"));
  EXPECT_FALSE(host->container("del1"));
  EXPECT_FALSE(std::filesystem::exists(hostsDir));
  EXPECT_TRUE(keelbridge::PreStartInjectionStore::shared().pending("del1").empty());
}

// A container client whose planned operation goes through on the host but loses its reply
// (an interrupted connection), once; `afterLoss` then sets up what the retry finds.
struct LossPlan {
  std::string operation;
  std::function<void()> afterLoss;
};

class LostReplyClient final : public ForwardingContainerClient {
 public:
  LostReplyClient(std::shared_ptr<hostservice::ContainerClient> inner, std::shared_ptr<LossPlan> plan)
      : ForwardingContainerClient(std::move(inner)), plan_(std::move(plan)) {}
  Task<void> create(hostservice::ContainerConfiguration c, hostservice::ContainerCreateOptions o, hostservice::Kernel k) override {
    co_await inner_->create(std::move(c), std::move(o), std::move(k));
    lose("create");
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
    plan_->operation.clear();
    if (plan_->afterLoss) std::exchange(plan_->afterLoss, nullptr)();
    throw HostError(ErrorCode::interrupted, "connection to the host service interrupted during " + operation);
  }
  std::shared_ptr<LossPlan> plan_;
};

class LostReplyTest : public ContainerServiceTest {
 protected:
  void loseReplyOf(const std::string& operation, ErrorCode retryFinds) {
    plan->operation = operation;
    plan->afterLoss = [this, operation, retryFinds] {
      host->inject("container." + operation, {HostError(retryFinds, "what the retry finds")});
    };
  }
  std::shared_ptr<LossPlan> plan = std::make_shared<LossPlan>();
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
  plan->operation = "remove";  // the retry finds the container gone on its own
  EXPECT_NO_THROW(run(lossy.deleteContainer("lost-del")));
  EXPECT_FALSE(host->container("lost-del"));
  EXPECT_EQ(lossy.containerClient()->reconnectCount(), 1);

  add(snapshot("lost-kill", RuntimeStatus::running));
  loseReplyOf("kill", ErrorCode::notFound);  // exited and auto-removed in between
  EXPECT_NO_THROW(run(lossy.kill("lost-kill", std::nullopt)));
  add(snapshot("lost-kill2", RuntimeStatus::running));
  loseReplyOf("kill", ErrorCode::invalidState);  // exited in between
  EXPECT_NO_THROW(run(lossy.kill("lost-kill2", std::nullopt)));

  add(snapshot("lost-stop", RuntimeStatus::running));
  loseReplyOf("stop", ErrorCode::notFound);
  EXPECT_NO_THROW(run(lossy.stop("lost-stop", std::nullopt, std::nullopt)));
  EXPECT_EQ(lossy.containerClient()->reconnectCount(), 4);
}

TEST_F(LostReplyTest, NotFoundWithoutALostReplyIsStillAFailure) {
  add(snapshot("present"));
  host->inject("container.remove", {HostError(ErrorCode::notFound, "container with id present not found")});
  EXPECT_THROW(run(lossy.deleteContainer("present")), HostError);
  // A retry that fails some other way fails the call.
  add(snapshot("busy", RuntimeStatus::running));
  loseReplyOf("stop", ErrorCode::internalError);
  EXPECT_THROW(run(lossy.stop("busy", std::nullopt, std::nullopt)), HostError);
}

// ---- pre-start re-creation

TEST_F(ContainerServiceTest, StagedFilesAreMountedByRecreatingTheContainer) {
  auto s = snapshot("stage1", RuntimeStatus::stopped, {{"keelbridge.id-seed", "seed1"}});
  hostservice::Filesystem existing;
  existing.type = "virtiofs";
  existing.source = "/tmp/x";
  existing.destination = "/etc/hosts";
  s.configuration.mounts.push_back(existing);
  add(s);
  stage("stage1", "/etc/motd");
  stage("stage1", "/etc/hosts");  // already mounted: skipped
  keelbridge::PreStartInjectionStore::shared().rememberCreateOptions("stage1", true);

  run(service.start("stage1", std::nullopt));
  auto after = host->container("stage1");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->configuration.mounts.size(), 2u);
  EXPECT_EQ(after->configuration.mounts[1].destination, "/etc/motd");
  EXPECT_EQ(after->configuration.labels.at("keelbridge.id-seed"), "seed1");
  EXPECT_TRUE(after->autoRemove);
  EXPECT_EQ(after->status, RuntimeStatus::running);

  // Everything staged is mounted now: a second start does not re-create it.
  host->setStatus("stage1", RuntimeStatus::stopped);  // (an exit would auto-remove it)
  auto removes = host->callCount("container.remove");
  run(service.start("stage1", std::nullopt));
  EXPECT_EQ(host->callCount("container.remove"), removes);
}

TEST_F(ContainerServiceTest, FailedRecreateRestoresTheContainerAndReportsTheHostError) {
  auto s = snapshot("stage2", RuntimeStatus::stopped, {{"app", "one"}});
  add(s);
  stage("stage2", "/etc/motd");
  host->inject("container.create", {HostError(ErrorCode::invalidArgument, "mount source is not a directory")});
  try {
    run(service.start("stage2", std::nullopt));
    FAIL() << "expected the create failure";
  } catch (const HostError& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalidArgument);
    EXPECT_EQ(e.message(), "mount source is not a directory");
  }
  auto after = host->container("stage2");
  ASSERT_TRUE(after) << "the container is back";
  EXPECT_TRUE(after->configuration.mounts.empty());
  EXPECT_EQ(after->configuration.labels.at("app"), "one");
  EXPECT_EQ(host->callCount("container.bootstrap"), 0u);
  EXPECT_EQ(keelbridge::VMLifecycleAdmission::shared().available(), keelbridge::VMLifecycleAdmission::shared().limit());
  EXPECT_EQ(ClientContainerService::preStartInjectionAdmission().available(), 1);

  // Both creates refused: the container is gone, reported as not found.
  host->inject("container.create", {HostError(ErrorCode::invalidArgument, "refused"), false, {}, 2});
  auto error = containerError(service.start("stage2", std::nullopt));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::notFound);
  EXPECT_FALSE(host->container("stage2"));
}

TEST_F(ContainerServiceTest, FailedPreStartDeleteLeavesTheContainer) {
  add(snapshot("stage3"));
  stage("stage3", "/etc/motd");
  host->inject("container.remove", {HostError(ErrorCode::internalError, "disk busy")});
  EXPECT_THROW(run(service.start("stage3", std::nullopt)), HostError);
  EXPECT_TRUE(host->container("stage3"));
  EXPECT_EQ(host->callCount("container.create"), 0u);
}

}  // namespace
}  // namespace container_test
