/*
 * Covers waiting for a container, pruning stopped ones and renaming. Wait tests spawn the call on
 * a kept loop, change the host or the shared exit-code store, then turn the loop again to see
 * whether the answer has come. Prune is checked first as a pure choice of candidates from a table,
 * then with real deletes and the files that go with them. A rename removes the container and
 * creates it again under the new name, so those tests check what must survive: Docker ID, labels,
 * auto-remove flag and staged files. The exit-code store is shared by the whole process, so each
 * wait test uses its own ids.
 */
#include "ContainerServiceFixture.hpp"

#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace container_test {
namespace {

using keelbridge::ContainerExitCodeStore;
using keelbridge::ContainerWaitCondition;
using keelbridge::DockerContainerID;
using keelbridge::DockerFilters;

// ---- wait

TEST_F(ContainerServiceTest, WaitReturnsAStoredCodeAtOnce) {
  add(snapshot("wait-stored"));
  // A stored -1 is a code like any other and must not be read as "no code yet".
  ContainerExitCodeStore::shared().set("wait-stored", -1, std::chrono::system_clock::now());
  for (auto condition : {ContainerWaitCondition::notRunning, ContainerWaitCondition::nextExit}) {
    auto result = run(service.wait("wait-stored", condition));
    EXPECT_EQ(result.StatusCode, -1);
    EXPECT_FALSE(result.Error);
  }
  // The store is consulted first, so a known code needs no polling of the host.
  EXPECT_EQ(host->callCount("container.list"), 0u);
}

TEST_F(ContainerServiceTest, WaitFollowsTheRunAndTheRemoval) {
  add(snapshot("wait-run", RuntimeStatus::running));
  auto& ioc = keptLoop();
  std::optional<Models::RESTContainerWait> exited, removed;
  asio::co_spawn(ioc, service.wait("wait-run", ContainerWaitCondition::nextExit), [&](std::exception_ptr, auto r) { exited = r; });
  asio::co_spawn(ioc, service.wait("wait-run", ContainerWaitCondition::removed), [&](std::exception_ptr, auto r) { removed = r; });
  // The predicate never holds, so this only turns the loop for 30 ms, room for several polls at
  // the fixture's 2 ms interval.
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(30));
  EXPECT_FALSE(exited);
  ContainerExitCodeStore::shared().set("wait-run", 3, std::chrono::system_clock::now());
  ASSERT_TRUE(runUntil(ioc, [&] { return exited.has_value(); }));
  EXPECT_EQ(exited->StatusCode, 3);
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(30));
  EXPECT_FALSE(removed) << "removed waits until the container is gone";
  // run() uses a loop of its own, so the pending wait sees the removal only when ioc is turned
  // again below.
  run(host->containers()->remove("wait-run", true));
  ASSERT_TRUE(runUntil(ioc, [&] { return removed.has_value(); }));
  // The removal decides when this wait ends, but the answer is still the code of the run.
  EXPECT_EQ(removed->StatusCode, 3);
}

TEST_F(ContainerServiceTest, WaitAfterDisappearance) {
  // Gone without a code: 0 after the grace checks.
  add(snapshot("wait-gone"));
  auto& ioc = keptLoop();
  std::optional<Models::RESTContainerWait> result;
  asio::co_spawn(ioc, service.wait("wait-gone", ContainerWaitCondition::notRunning), [&](std::exception_ptr, auto r) { result = r; });
  // Lets the wait see the container while it exists; for an unknown container it would report not
  // found instead of 0.
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(20));
  run(host->containers()->remove("wait-gone", true));
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
  EXPECT_EQ(result->StatusCode, 0);
  // At least one list that still shows the container and one that no longer does.
  EXPECT_GE(host->callCount("container.list"), 2u);

  // A code recorded during the grace checks is the answer.
  add(snapshot("wait-late"));
  result.reset();
  // At the fixture's 2 ms the grace checks could be over before the code is set below. With 20 ms
  // between them they outlast the 50 ms pause, so the late 137 is found instead of the fallback 0.
  ClientContainerService slow{host, [&] {
                                auto o = options();
                                o.timing.gracePoll = std::chrono::milliseconds(20);
                                return o;
                              }()};
  asio::co_spawn(ioc, slow.wait("wait-late", ContainerWaitCondition::notRunning), [&](std::exception_ptr, auto r) { result = r; });
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(20));
  run(host->containers()->remove("wait-late", true));
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(50));
  ContainerExitCodeStore::shared().set("wait-late", 137, std::chrono::system_clock::now());
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
  EXPECT_EQ(result->StatusCode, 137);
}

TEST_F(ContainerServiceTest, WaitErrors) {
  // Existence is checked before the condition: healthy is unsupported, yet an unknown container
  // gives notFound.
  auto error = containerError(service.wait("nothing", ContainerWaitCondition::healthy));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::notFound);
  add(snapshot("wait-healthy"));
  error = containerError(service.wait("wait-healthy", ContainerWaitCondition::healthy));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::unsupportedCondition);
  EXPECT_EQ(error->condition(), ContainerWaitCondition::healthy);

  add(snapshot("wait-listfail", RuntimeStatus::running));
  host->inject("container.list", {HostError(ErrorCode::internalError, "down")});
  // A failed list must not pass for a vanished container, which would be answered with 0.
  EXPECT_THROW(run(service.wait("wait-listfail", ContainerWaitCondition::notRunning)), HostError);
}

// The client leaves: cancelling the wait ends it (no lingering poll).
TEST_F(ContainerServiceTest, WaitEndsWhenTheCallerIsCancelled) {
  add(snapshot("wait-cancel", RuntimeStatus::running));
  auto& ioc = keptLoop();
  asio::cancellation_signal signal;
  bool ended = false;
  asio::co_spawn(ioc, service.wait("wait-cancel", ContainerWaitCondition::notRunning),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { ended = e != nullptr; }));
  runUntil(ioc, [] { return false; }, std::chrono::milliseconds(20));
  // The loop is not running at this moment, so the signal is emitted on the same thread without
  // racing the coroutine. Terminal is the type that asio coroutines react to by default.
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(runUntil(ioc, [&] { return ended; }, std::chrono::seconds(2)));
}

// ---- prune

TEST(PruneCandidates, UntilAndLabelFilters) {
  auto old = snapshot("old", RuntimeStatus::stopped, {{"keelbridge.creation-timestamp", "1700000000.0"}, {"env", "prod"}});
  auto newer = snapshot("newer", RuntimeStatus::stopped, {{"keelbridge.creation-timestamp", "1800000000.0"}, {"env", "dev"}});
  auto undated = snapshot("undated", RuntimeStatus::stopped, {{"my-label", "v"}});
  // Dated earlier than any limit in the table, so only its status can keep it out.
  auto running = snapshot("running", RuntimeStatus::running, {{"keelbridge.creation-timestamp", "1.0"}});
  auto stopping = snapshot("stopping", RuntimeStatus::stopping);
  // Like the list, prune leaves plugins alone unless a label filter names their key.
  auto plugin = snapshot("plugin", RuntimeStatus::stopped, {{"com.apple.container.plugin", "x"}});
  std::vector<ContainerSnapshot> all{old, newer, undated, running, stopping, plugin};
  // In the label rows a "!=" test also holds for containers without the key, so env!=prod gives
  // newer and undated. With nothing after it, env!= keeps only those that lack the key, which is
  // undated. My_Label finds my-label, so case and underscores are evened out.
  struct Case {
    DockerFilters filters;
    std::vector<std::string> expected;
  };
  // An until limit is read as whole-second UTC time or as plain seconds: 2024-01-31T12:00:00Z is
  // 1706702400, between old (1700000000) and newer (1800000000), so only old qualifies. Undated
  // containers never pass until. A value that cannot be read, such as 24h, one with a leading
  // space or an ISO time with a fraction, is passed over; if no readable one is left, nothing is
  // pruned, where ignoring the filter would delete too much.
  std::vector<Case> cases{
      {{}, {"old", "newer", "undated"}},
      {{{"until", {"2030-01-01T00:00:00Z"}}}, {"old", "newer"}},
      {{{"until", {"2024-01-31T12:00:00Z"}}}, {"old"}},
      {{{"until", {"1750000000"}}}, {"old"}},
      {{{"until", {"1700000000.5"}}}, {"old"}},
      {{{"until", {"24h"}}}, {}},
      {{{"until", {" 1750000000"}}}, {}},
      {{{"until", {"2030-01-01T00:00:00.5Z"}}}, {}},
      {{{"until", {"24h", "1750000000"}}}, {"old"}},
      {{{"until", {}}}, {}},
      {{{"label", {"env=prod"}}}, {"old"}},
      {{{"label", {"env!=prod"}}}, {"newer", "undated"}},
      {{{"label", {"env!="}}}, {"undated"}},
      {{{"label", {"env"}}}, {"old", "newer"}},
      {{{"label", {"My_Label=v"}}}, {"undated"}},
      {{{"label", {"com.apple.container.plugin"}}}, {"plugin"}},
      {{{"label", {}}}, {"old", "newer", "undated"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : ClientContainerService::pruneCandidates(all, c.filters)) got.push_back(r.configuration.id);
    // The first row has no filters, and begin() of an empty map must not be dereferenced, hence
    // the test for empty.
    EXPECT_EQ(got, c.expected) << (c.filters.empty() ? "none" : c.filters.begin()->first + " " +
                                                                   (c.filters.begin()->second.empty() ? "" : c.filters.begin()->second[0]));
  }
}

TEST_F(ContainerServiceTest, PruneDeletesStoppedContainersAndSkipsFailures) {
  auto hosts = keelbridge::ExtraHostsFile::create({}, "p1", dir.path() / "hosts");
  // The label ties the container to its hosts file, so that prune can find the file to delete.
  add(snapshot("p1", RuntimeStatus::stopped, {{keelbridge::ExtraHostsFile::label, hosts.labelValue}}));
  add(snapshot("p2"));
  add(snapshot("p3", RuntimeStatus::running));
  add(snapshot("p4", RuntimeStatus::stopped, {{"keelbridge.role", "dns"}}));
  stage("p1", "/etc/motd");
  // The first delete request (p1) is refused: p1 stays and is not reported.
  host->inject("container.remove", {HostError(ErrorCode::invalidState, "busy")});
  auto result = run(service.prune({}));
  // One refused delete does not end the prune. p3 is running and p4 is a forwarder, so neither is
  // a candidate.
  EXPECT_EQ(result.deletedContainers, (std::vector<std::string>{"p2"}));
  EXPECT_EQ(result.spaceReclaimed, 0);
  EXPECT_TRUE(host->container("p1"));
  // p1 still exists and needs its hosts file, so the file may go only after the host has really
  // deleted the container.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "hosts" / hosts.labelValue));

  result = run(service.prune({}));
  EXPECT_EQ(result.deletedContainers, (std::vector<std::string>{"p1"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hosts" / hosts.labelValue));
  EXPECT_TRUE(keelbridge::PreStartInjectionStore::shared().pending("p1").empty());
  EXPECT_TRUE(host->container("p3"));
  EXPECT_TRUE(host->container("p4"));

  auto lists = host->callCount("container.list");
  EXPECT_TRUE(run(service.prune({})).deletedContainers.empty());
  // With nothing to delete, a prune costs a single list call.
  EXPECT_EQ(host->callCount("container.list"), lists + 1);
}

// ---- rename

TEST_F(ContainerServiceTest, RenameNeverStartedContainerKeepsItsDockerId) {
  auto s = snapshot("before1", RuntimeStatus::stopped, {{"keelbridge.creation-timestamp", "1700000000.0"}, {"app", "a"}});
  add(s);
  // Taken before the rename, to compare with the ID computed from the new container.
  auto dockerId = DockerContainerID::hexId(s);
  // The flag is kept in the store under the container's name and has to come back as autoRemove on
  // the renamed container.
  keelbridge::PreStartInjectionStore::shared().rememberCreateOptions("before1", true);
  stage("before1", "/etc/motd");

  run(service.rename("before1", "after1"));
  EXPECT_FALSE(host->container("before1"));
  auto renamed = host->container("after1");
  ASSERT_TRUE(renamed);
  // The old name is kept as the seed of the Docker ID, so clients that hold the ID can still use
  // it after the rename.
  EXPECT_EQ(renamed->configuration.labels.at("keelbridge.id-seed"), "before1");
  EXPECT_EQ(renamed->configuration.labels.at("app"), "a");
  EXPECT_TRUE(renamed->autoRemove);
  EXPECT_EQ(DockerContainerID::hexId(*renamed), dockerId);
  EXPECT_EQ(keelbridge::PreStartInjectionStore::shared().pending("after1").size(), 1u);
  // The rename has given back its permit; one that was kept would leave this at 0.
  EXPECT_EQ(ClientContainerService::preStartInjectionAdmission().available(), 1);

  // A second rename keeps the original seed; the staged file is written at the first start.
  run(service.rename("after1", "after2"));
  // The seed must not become after1, or the Docker ID would change with the second rename.
  EXPECT_EQ(host->container("after2")->configuration.labels.at("keelbridge.id-seed"), "before1");
  run(service.start("after2", std::nullopt));
  ASSERT_EQ(host->copiedIn.size(), 1u);
  EXPECT_EQ(host->copiedIn[0].containerId, "after2");
  EXPECT_EQ(host->copiedIn[0].guestPath, "/etc/motd");
  EXPECT_EQ(host->copiedIn[0].content, "hello");
}

TEST_F(ContainerServiceTest, RenameRefusals) {
  auto running = snapshot("r-running", RuntimeStatus::running);
  auto started = snapshot("r-started");
  // Stopped now but started once, which is enough to refuse a rename.
  started.startedDate = std::chrono::system_clock::now();
  auto withRootfs = snapshot("r-rootfs");
  std::filesystem::create_directories(dir.path() / "data/containers/r-rootfs");
  // The content is no real image: the mere presence of the file counts as a sign that the
  // container has been started, even without a start date.
  std::ofstream(dir.path() / "data/containers/r-rootfs/rootfs.ext4") << "x";
  add(running);
  add(started);
  add(withRootfs);
  add(snapshot("r-free"));
  add(snapshot("taken"));

  // Own name: success at once, even running.
  run(service.rename("r-running", "r-running"));

  struct Case {
    std::string id, name;
    Kind kind;
    std::string payload;
  };
  // The payload is the requested name for invalidName and nameConflict, and the container's id for
  // the other kinds. A single character is refused as a name, and so is a leading dash, underscore
  // or dot.
  std::vector<Case> cases{
      {"r-free", "x", Kind::invalidName, "x"},
      {"r-free", "-dash", Kind::invalidName, "-dash"},
      {"r-free", "_under", Kind::invalidName, "_under"},
      {"r-free", ".dot", Kind::invalidName, ".dot"},
      {"nope", "fine-name", Kind::notFound, "nope"},
      {"r-free", "taken", Kind::nameConflict, "taken"},
      {"r-running", "other1", Kind::renameRequiresUnstarted, "r-running"},
      {"r-started", "other2", Kind::renameRequiresUnstarted, "r-started"},
      {"r-rootfs", "other3", Kind::renameRequiresUnstarted, "r-rootfs"},
  };
  for (const auto& c : cases) {
    auto error = containerError(service.rename(c.id, c.name));
    ASSERT_TRUE(error) << c.id << " -> " << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.id << " -> " << c.name;
    EXPECT_EQ(error->id(), c.payload);
  }
  // Each refusal comes before the old container is touched, and none of them keeps the permit.
  EXPECT_EQ(host->callCount("container.remove"), 0u);
  EXPECT_EQ(ClientContainerService::preStartInjectionAdmission().available(), 1);
}

TEST_F(ContainerServiceTest, RenameToLongNameIsShortened) {
  add(snapshot("short1"));
  // 70 characters in all, which sanitize cuts to 63; the container is created under the shortened
  // name.
  std::string longName = "n" + std::string(69, 'x');
  run(service.rename("short1", longName));
  auto shortened = keelbridge::ContainerNameUtility::sanitize(longName);
  EXPECT_EQ(shortened.size(), 63u);
  EXPECT_TRUE(host->container(shortened));
}

TEST_F(ContainerServiceTest, RefusedCreateUnderTheNewNamePutsTheContainerBack) {
  add(snapshot("keep1", RuntimeStatus::stopped, {{"app", "k"}}));
  // Fails only the first create, the one under the new name. The second create, which restores
  // keep1, goes through, and the caller gets the original error.
  host->inject("container.create", {HostError(ErrorCode::invalidArgument, "refused")});
  try {
    run(service.rename("keep1", "new-keep1"));
    FAIL() << "expected the host's error";
  } catch (const HostError& e) {
    EXPECT_EQ(e.message(), "refused");
  }
  EXPECT_FALSE(host->container("new-keep1"));
  ASSERT_TRUE(host->container("keep1"));
  EXPECT_EQ(host->container("keep1")->configuration.labels.at("app"), "k");

  // The final 2 makes both creates fail, the one under the new name and the one that restores the
  // old. The container is then gone, so the error is notFound for keep1 and not the host's
  // refusal.
  host->inject("container.create", {HostError(ErrorCode::invalidArgument, "refused"), false, {}, 2});
  auto error = containerError(service.rename("keep1", "new-keep1"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::notFound);
  EXPECT_EQ(error->id(), "keep1");
}

TEST_F(ContainerServiceTest, RenameToAnotherContainersIdPrefixIsNoConflict) {
  auto other = snapshot("other-c");
  add(other);
  add(snapshot("mover"));
  // As a reference these six digits would resolve to other-c. As a new name they are free, so the
  // conflict check must compare names only and not resolve ID prefixes.
  auto prefix = DockerContainerID::hexId(other).substr(0, 6);
  if (!std::isalpha(static_cast<unsigned char>(prefix[0])) && !std::isdigit(static_cast<unsigned char>(prefix[0])))
    GTEST_SKIP();
  run(service.rename("mover", prefix));
  EXPECT_TRUE(host->container(prefix));
}

}  // namespace
}  // namespace container_test
