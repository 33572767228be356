// The container service against the stand-in daemon: the whole lifecycle, the list filters,
// wait, prune, rename, and a daemon killed in the middle of a call.
#include "Clients/ClientContainerService.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include "support/HostDaemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using keelbridge::ClientContainerError;
using keelbridge::ClientContainerService;
using keelbridge::ContainerWaitCondition;
using hostservice::ContainerSnapshot;
using hostservice::RuntimeStatus;
using Kind = ClientContainerError::Kind;

// One daemon and one service for the whole suite; a loop thread runs the calls.
class BridgeContainers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon = new kbtest::HostDaemon();
    daemon->loadFixtureImage();
    keelbridge::PreStartInjectionStore::shared().configure(daemon->dataDirectory(), spdlog::default_logger());
    // The rebuild function stands for the platform relaunching its service on demand.
    auto factory = daemon->clients();
    auto reconnecting = std::make_shared<ClientContainerService::ContainerClient>([factory] {
      if (restartOnRebuild) {
        restartOnRebuild = false;
        daemon->start();
      }
      return factory->containers();
    });
    ClientContainerService::Options options;
    options.dataDirectory = daemon->dataDirectory();
    options.hostsRoot = daemon->dataDirectory() / "keelbridge-hosts";
    service = new ClientContainerService(factory, reconnecting, options);
    loop = new asio::io_context();
    guard = new asio::executor_work_guard<asio::io_context::executor_type>(loop->get_executor());
    thread = new std::thread([] { loop->run(); });
  }
  static void TearDownTestSuite() {
    guard->reset();
    loop->stop();
    thread->join();
    delete thread;
    delete guard;
    delete loop;
    delete service;
    delete daemon;
  }

  template <class T>
  static T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(*loop, std::move(body), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("call did not finish in time");
    return future.get();
  }
  template <class T>
  static std::future<T> spawn(asio::awaitable<T> body) {
    return asio::co_spawn(*loop, std::move(body), asio::use_future);
  }

  // Creates a container from the busybox image running `command` (shell words).
  static void create(const std::string& id, const std::vector<std::string>& command,
                     std::map<std::string, std::string> labels = {}, std::optional<std::string> network = {}) {
    auto images = daemon->clients()->images();
    auto containers = daemon->clients()->containers();
    auto kernels = daemon->clients()->kernel();
    run([&]() -> asio::awaitable<void> {
      auto image = co_await images->get("docker.io/library/busybox:latest");
      hostservice::ContainerConfiguration configuration;
      configuration.id = id;
      configuration.image.reference = image.reference;
      configuration.image.descriptor = image.descriptor;
      configuration.initProcess.executable = command.front();
      configuration.initProcess.arguments.assign(command.begin() + 1, command.end());
      configuration.labels = std::move(labels);
      if (network) {
        hostservice::AttachmentConfiguration attachment;
        attachment.network = *network;
        attachment.options.hostname = id;
        configuration.networks.push_back(attachment);
      }
      hostservice::Platform platform = hostservice::Platform::current();
      auto kernel = co_await kernels->defaultKernel(platform);
      hostservice::ContainerCreateOptions options(false);
      co_await containers->create(configuration, options, kernel);
    }());
  }

  static std::optional<ContainerSnapshot> find(const std::string& id) {
    auto all = run(service->containerClient()->withClient([](hostservice::ContainerClient& c) { return c.list(); }));
    for (auto& c : all)
      if (c.configuration.id == id) return c;
    return std::nullopt;
  }

  static std::optional<Kind> errorKind(asio::awaitable<void> body) {
    try {
      run(std::move(body));
    } catch (const ClientContainerError& e) {
      return e.kind();
    }
    return std::nullopt;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static inline kbtest::HostDaemon* daemon = nullptr;
  static inline ClientContainerService* service = nullptr;
  static inline asio::io_context* loop = nullptr;
  static inline asio::executor_work_guard<asio::io_context::executor_type>* guard = nullptr;
  static inline std::thread* thread = nullptr;
  static inline std::atomic<bool> restartOnRebuild{false};
};

TEST_F(BridgeContainers, StartStopKillRestartDelete) {
  create("life1", {"/bin/sleep", "300"});
  auto snapshot = run(service->getContainer("life1"));
  ASSERT_TRUE(snapshot);
  auto dockerId = keelbridge::DockerContainerID::hexId(*snapshot);
  EXPECT_EQ(run(service->getContainer(dockerId.substr(0, 12)))->configuration.id, "life1");

  run(service->start(dockerId.substr(0, 12), std::nullopt));
  EXPECT_EQ(find("life1")->status, RuntimeStatus::running);
  run(service->start("life1", std::nullopt));  // running: nothing happens

  run(service->stop("life1", std::nullopt, 2));
  EXPECT_EQ(find("life1")->status, RuntimeStatus::stopped);
  auto& codes = keelbridge::ContainerExitCodeStore::shared();
  EXPECT_TRUE(eventually([&] { return codes.get("life1").has_value(); })) << "the watcher records the exit";

  EXPECT_EQ(errorKind(service->kill("life1", std::nullopt)), Kind::notRunning);
  run(service->restart("life1", std::nullopt, 2));
  EXPECT_EQ(find("life1")->status, RuntimeStatus::running);
  run(service->restart("life1", std::nullopt, 2));
  EXPECT_EQ(find("life1")->status, RuntimeStatus::running);

  run(service->kill("life1", std::string("SIGKILL")));
  EXPECT_TRUE(eventually([&] { return find("life1")->status == RuntimeStatus::stopped; }));
  EXPECT_TRUE(eventually([&] { return codes.get("life1").has_value(); }));

  run(service->deleteContainer("life1"));
  EXPECT_FALSE(find("life1"));
  EXPECT_EQ(errorKind(service->deleteContainer("life1")), Kind::notFound);
}

TEST_F(BridgeContainers, WaitConditions) {
  create("wait1", {"/bin/sh", "-c", "sleep 1; exit 3"});
  create("wait2", {"/bin/true"});
  auto& codes = keelbridge::ContainerExitCodeStore::shared();

  // next-exit: resolves when the run ends.
  run(service->start("wait1", std::nullopt));
  auto nextExit = spawn(service->wait("wait1", ContainerWaitCondition::nextExit));
  auto result = nextExit.get();
  EXPECT_EQ(result.StatusCode, 3);

  // not-running on a container that already exited: at once.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(service->wait("wait1", ContainerWaitCondition::notRunning)).StatusCode, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // removed: waits until the container is gone.
  run(service->start("wait2", std::nullopt));
  EXPECT_TRUE(eventually([&] { return codes.get("wait2").has_value(); }));
  auto removed = spawn(service->wait("wait2", ContainerWaitCondition::removed));
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  run(service->deleteContainer("wait2"));
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(removed.get().StatusCode, 0);

  EXPECT_EQ(errorKind([]() -> asio::awaitable<void> {
              co_await service->wait("wait1", ContainerWaitCondition::healthy);
            }()),
            Kind::unsupportedCondition);
  run(service->deleteContainer("wait1"));
}

TEST_F(BridgeContainers, ListFilters) {
  create("lf-run", {"/bin/sleep", "300"}, {{"tier", "front"}, {"keelbridge.creation-timestamp", "1700000000.0"}},
         "default");
  create("lf-stopped", {"/bin/true"}, {{"tier", "back"}, {"keelbridge.creation-timestamp", "1700000100.0"}});
  create("lf-dns", {"/bin/sleep", "300"}, {{"keelbridge.role", "dns"}});
  run(service->start("lf-run", std::nullopt));

  auto ids = [](const std::vector<ContainerSnapshot>& records) {
    std::set<std::string> out;
    for (const auto& r : records)
      if (r.configuration.id.starts_with("lf-")) out.insert(r.configuration.id);
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(ids(run(service->list(false, {}))), (Set{"lf-run"}));
  EXPECT_EQ(ids(run(service->list(true, {}))), (Set{"lf-run", "lf-stopped"}));
  // Never started: "created", not "exited".
  EXPECT_EQ(ids(run(service->list(true, {{"status", {"created"}}}))), (Set{"lf-stopped"}));
  EXPECT_EQ(ids(run(service->list(true, {{"status", {"exited"}}}))), Set{});
  EXPECT_EQ(ids(run(service->list(true, {{"label", {"tier=front"}}}))), (Set{"lf-run"}));
  EXPECT_EQ(ids(run(service->list(true, {{"name", {"^lf-s"}}}))), (Set{"lf-stopped"}));
  EXPECT_EQ(ids(run(service->list(true, {{"ancestor", {"docker.io/library/busybox:latest"}}}))),
            (Set{"lf-run", "lf-stopped"}));
  EXPECT_EQ(ids(run(service->list(true, {{"since", {"lf-run"}}}))), (Set{"lf-stopped"}));
  EXPECT_EQ(ids(run(service->list(true, {{"before", {"lf-stopped"}}}))), (Set{"lf-run"}));
  EXPECT_EQ(ids(run(service->list(true, {{"network", {"default"}}}))), (Set{"lf-run"}));
  EXPECT_EQ(ids(run(service->list(true, {{"isolation", {"process"}}}))), (Set{"lf-run", "lf-stopped"}));
  EXPECT_EQ(ids(run(service->list(true, {{"volume", {"x"}}}))), Set{});
  auto runId = keelbridge::DockerContainerID::hexId(*find("lf-run"));
  EXPECT_EQ(ids(run(service->list(true, {{"id", {runId.substr(0, 12)}}}))), (Set{"lf-run"}));

  run(service->kill("lf-run", std::nullopt));
  EXPECT_TRUE(eventually([&] { return find("lf-run")->status == RuntimeStatus::stopped; }));
  for (auto id : {"lf-run", "lf-stopped"}) run(service->deleteContainer(id));
  run(service->containerClient()->withClient([](hostservice::ContainerClient& c) { return c.remove("lf-dns", true); }));
}

TEST_F(BridgeContainers, PruneTakesOnlyStoppedContainers) {
  create("pr-old", {"/bin/true"}, {{"keep", "no"}});
  create("pr-keep", {"/bin/true"}, {{"keep", "yes"}});
  create("pr-run", {"/bin/sleep", "300"});
  run(service->start("pr-run", std::nullopt));
  auto result = run(service->prune({{"label", {"keep!=yes"}}}));
  std::set<std::string> deleted;
  for (const auto& id : result.deletedContainers)
    if (id.starts_with("pr-")) deleted.insert(id);
  EXPECT_EQ(deleted, (std::set<std::string>{"pr-old"}));
  EXPECT_EQ(result.spaceReclaimed, 0);
  EXPECT_TRUE(find("pr-keep"));
  EXPECT_TRUE(find("pr-run"));
  run(service->kill("pr-run", std::nullopt));
  EXPECT_TRUE(eventually([&] { return find("pr-run")->status == RuntimeStatus::stopped; }));
  for (auto id : {"pr-run", "pr-keep"}) run(service->deleteContainer(id));
}

TEST_F(BridgeContainers, RenameNeverStartedContainer) {
  create("rn-before", {"/bin/sh", "-c", "exit 4"});
  auto dockerId = keelbridge::DockerContainerID::hexId(*find("rn-before"));
  run(service->rename("rn-before", "rn-after"));
  EXPECT_FALSE(find("rn-before"));
  auto renamed = find("rn-after");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(keelbridge::DockerContainerID::hexId(*renamed), dockerId);
  auto byDockerId = run(service->getContainer(dockerId));
  ASSERT_TRUE(byDockerId);
  EXPECT_EQ(byDockerId->configuration.id, "rn-after");

  // It runs under its new name; afterwards it can no longer be renamed.
  run(service->start("rn-after", std::nullopt));
  EXPECT_EQ(run(service->wait("rn-after", ContainerWaitCondition::nextExit)).StatusCode, 4);
  EXPECT_EQ(errorKind(service->rename("rn-after", "rn-again")), Kind::renameRequiresUnstarted);
  EXPECT_EQ(errorKind(service->rename("rn-after", "-bad")), Kind::invalidName);

  // A failed rename keeps the container: the new name is taken by the host in between.
  create("rn-second", {"/bin/true"});
  create("rn-taken", {"/bin/true"});
  EXPECT_EQ(errorKind(service->rename("rn-second", "rn-taken")), Kind::nameConflict);
  EXPECT_TRUE(find("rn-second"));
  for (auto id : {"rn-after", "rn-second", "rn-taken"}) run(service->deleteContainer(id));
}

// The daemon dies while a call is in flight; the rebuilt client reaches the relaunched daemon
// and the call succeeds on its retry.
TEST_F(BridgeContainers, DaemonKilledMidCallThenRetrySucceeds) {
  create("kill-mid", {"/bin/true"});
  auto before = service->containerClient()->reconnectCount();
  restartOnRebuild = true;
  // A host call that is in flight when the daemon dies: the list waits for the kill first.
  std::promise<void> inFlight;
  auto entered = inFlight.get_future();
  bool first = true;
  auto listAfterKill = [&](hostservice::ContainerClient& c) -> asio::awaitable<std::vector<ContainerSnapshot>> {
    if (first) {
      first = false;
      inFlight.set_value();
      // The daemon dies before this request reaches it.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await c.list();
  };
  auto call = spawn(service->containerClient()->withClient(listAfterKill));
  entered.wait();
  daemon->kill();
  auto listed = call.get();
  EXPECT_EQ(service->containerClient()->reconnectCount(), before + 1);
  bool seen = false;
  for (const auto& c : listed) seen = seen || c.configuration.id == "kill-mid";
  EXPECT_TRUE(seen);
  // The service works on after the relaunch.
  run(service->deleteContainer("kill-mid"));
  EXPECT_FALSE(find("kill-mid"));
}

}  // namespace
