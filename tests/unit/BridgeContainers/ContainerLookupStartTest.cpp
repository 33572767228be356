/*
 * Exercises looking up and starting containers over the in-memory host, and the retry loop that
 * fetches an exit code. Start tests observe the fake host's state and call counts, the shared
 * exit-code store and the shared hand-off to attach clients. Those shared objects outlive a single
 * test, so the start tests use container ids of their own. run() stops turning its loop once the
 * call is done, so a test that needs work left behind by a start spawns it on a kept loop and
 * drives that loop itself.
 */
#include "ContainerServiceFixture.hpp"

#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"
#include "Utilities/Server/StdioPipes.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace container_test {
namespace {

using keelbridge::DockerContainerID;

std::string dockerId(const ContainerSnapshot& s) { return DockerContainerID::hexId(s); }

TEST_F(ContainerServiceTest, LookUpByNameIdAndPrefix) {
  auto web = snapshot("web", RuntimeStatus::running, {{"keelbridge.id-seed", "seed-web"}});
  auto dns = snapshot("keelbridge-dns-net1", RuntimeStatus::running, {{"keelbridge.role", "dns"}});
  add(web);
  add(dns);

  EXPECT_EQ(run(service.getContainer("web"))->configuration.id, "web");
  auto full = dockerId(web);
  EXPECT_EQ(run(service.getContainer(full))->configuration.id, "web");
  EXPECT_EQ(run(service.getContainer(full.substr(0, 12)))->configuration.id, "web");
  std::string upper = full.substr(0, 8);
  // toupper takes an int that must be in the range of unsigned char, hence the inner cast.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run(service.getContainer(upper))->configuration.id, "web");

  // DNS forwarders are hidden by name and by prefix.
  EXPECT_FALSE(run(service.getContainer("keelbridge-dns-net1")));
  // These are real digits of the forwarder's ID, so an empty result shows that forwarders are left
  // out of the prefix search.
  EXPECT_FALSE(run(service.getContainer(dockerId(dns).substr(0, 12))));
  // Not hexadecimal, empty, unknown.
  EXPECT_FALSE(run(service.getContainer("zzz")));
  // The empty string is a prefix of any ID and would single out web, the one visible container, if
  // it were searched for.
  EXPECT_FALSE(run(service.getContainer("")));
}

TEST_F(ContainerServiceTest, SharedPrefixIsAmbiguous) {
  // Find two containers whose Docker IDs share a first digit.
  std::map<char, std::vector<std::string>> byFirst;
  // Forty IDs cannot all start with different hexadecimal digits, as there are only sixteen, so
  // some group below has at least two members.
  for (int i = 0; i < 40; ++i) {
    auto s = snapshot("c" + std::to_string(i));
    add(s);
    byFirst[dockerId(s)[0]].push_back(s.configuration.id);
  }
  for (const auto& [digit, ids] : byFirst) {
    if (ids.size() < 2) continue;
    // The containers are named c0 to c39, so a single digit is no container's name and can only be
    // resolved as an ID prefix.
    auto error = containerError(service.getContainer(std::string(1, digit)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::ambiguousId);
    EXPECT_EQ(error->reference(), std::string(1, digit));
    // The error carries every candidate, not just the first two that clash.
    EXPECT_EQ(error->matches().size(), ids.size());
    return;
  }
  FAIL() << "no shared first digit among 40 IDs";
}

TEST_F(ContainerServiceTest, LongReferenceIsShortenedForTheGetButResolvedAsWritten) {
  std::string longName(70, 'a');
  auto shortened = keelbridge::ContainerNameUtility::sanitize(longName);
  add(snapshot(shortened));
  EXPECT_EQ(run(service.getContainer(longName))->configuration.id, shortened);
  // A full Docker ID (64 characters) goes through the resolution.
  auto other = snapshot("other");
  add(other);
  EXPECT_EQ(run(service.getContainer(dockerId(other)))->configuration.id, "other");
}

TEST_F(ContainerServiceTest, LookUpPassesHostFailuresOtherThanNotFound) {
  host->inject("container.get", {HostError(ErrorCode::internalError, "boom")});
  EXPECT_THROW(run(service.getContainer("web")), HostError);
  // No list call was made: only a not-found answer to the direct get leads on to the prefix
  // search.
  EXPECT_EQ(host->callCount("container.list"), 0u);
}

TEST_F(ContainerServiceTest, StartOfUnknownReferenceIsNotFound) {
  auto error = containerError(service.start("nope", std::nullopt));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::notFound);
  EXPECT_EQ(error->id(), "nope");
}

TEST_F(ContainerServiceTest, StartOfRunningContainerChangesNothing) {
  add(snapshot("running1", RuntimeStatus::running));
  // Stands for the code of an earlier run. A real start forgets it, so its survival shows that
  // nothing was done.
  keelbridge::ContainerExitCodeStore::shared().set("running1", 3, std::chrono::system_clock::now());
  run(service.start("running1", std::nullopt));
  EXPECT_EQ(host->callCount("container.bootstrap"), 0u);
  EXPECT_EQ(keelbridge::ContainerExitCodeStore::shared().get("running1"), 3);
}

TEST_F(ContainerServiceTest, DetachedStartRecordsTheExitCode) {
  add(snapshot("detached1"));
  auto& store = keelbridge::ContainerExitCodeStore::shared();
  store.set("detached1", 9, std::chrono::system_clock::now());
  // The exit-code watcher goes on after start returns, so the same loop has to keep turning until
  // code 7 is recorded.
  auto& ioc = keptLoop();
  bool started = false;
  // The flag stays false if start throws, which makes the assertion below fail.
  asio::co_spawn(ioc, service.start("detached1", std::nullopt), [&](std::exception_ptr e) { started = !e; });
  ASSERT_TRUE(runUntil(ioc, [&] { return started; }));
  EXPECT_EQ(host->container("detached1")->status, RuntimeStatus::running);
  EXPECT_FALSE(store.get("detached1")) << "the previous run's code is forgotten";
  // The container's main process has the same id as the container, hence the name given twice.
  host->exitProcess("detached1", "detached1", 7);
  ASSERT_TRUE(runUntil(ioc, [&] { return store.get("detached1").has_value(); }));
  EXPECT_EQ(store.get("detached1"), 7);
}

TEST_F(ContainerServiceTest, AlreadyBootedCountsAsStartedWithoutWatcher) {
  add(snapshot("booted1"));
  host->inject("container.bootstrap", {HostError(ErrorCode::invalidState, "container booted1 is already booted")});
  run(service.start("booted1", std::nullopt));
  EXPECT_FALSE(keelbridge::ContainerExitCodeStore::shared().get("booted1"));
  // This start did not get a process from the bootstrap, so there is nothing to wait on and no
  // code to record.
  EXPECT_EQ(host->callCount("process.wait"), 0u);

  add(snapshot("broken1"));
  // Only the already-booted answer is taken as success; other bootstrap errors reach the caller.
  host->inject("container.bootstrap", {HostError(ErrorCode::internalError, "no space left")});
  EXPECT_THROW(run(service.start("broken1", std::nullopt)), HostError);
}

TEST(ExitCodeWatcher, FiveFailedWaitsGiveMinusOneWithFiveWarnings) {
  std::ostringstream out;
  // The sink keeps a reference to out, which is declared first and so destroyed last.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("keelbridge.exitcode", sink);
  logger->set_pattern("%v");
  int calls = 0;
  std::function<asio::awaitable<std::int32_t>()> failing = [&]() -> asio::awaitable<std::int32_t> {
    ++calls;
    throw HostError(ErrorCode::interrupted, "gone");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the result is
    // awaited and not at the call.
    co_return 0;
  };
  auto code = run(ClientContainerService::resolveExitCode(5, std::chrono::milliseconds(1), logger, failing));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(calls, 5);
  auto text = out.str();
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(text.find("exit-code wait() threw on attempt " + std::to_string(i) + "/5: "), std::string::npos) << text;

  int tries = 0;
  std::function<asio::awaitable<std::int32_t>()> third = [&]() -> asio::awaitable<std::int32_t> {
    // Attempts 1 and 2 throw and attempt 3 returns 12, which ends the retries early.
    if (++tries < 3) throw HostError(ErrorCode::interrupted, "gone");
    co_return 12;
  };
  EXPECT_EQ(run(ClientContainerService::resolveExitCode(5, std::chrono::milliseconds(1), logger, third)), 12);
}

// An attach client parked pipes: the start hands it the process; a failing bootstrap hands it
// the failure and closes every pipe.
TEST_F(ContainerServiceTest, StartHandsTheProcessToAParkedAttach) {
  using keelbridge::PendingAttachStart;
  for (bool failBootstrap : {false, true}) {
    const std::string id = failBootstrap ? "attach-fail" : "attach-ok";
    add(snapshot(id));
    if (failBootstrap) host->inject("container.bootstrap", {HostError(ErrorCode::internalError, "kernel missing")});
    auto& ioc = keptLoop();
    auto pipes = std::make_shared<keelbridge::StdioPipes>(*keelbridge::StdioPipes::make(
        keelbridge::StdioPipes::standardInput | keelbridge::StdioPipes::standardOutput));
    auto& handOff = PendingAttachStart::shared();
    // Parking comes before the start is spawned, so that the start finds the client waiting.
    auto token = handOff.park(id, pipes, ioc.get_executor());
    ASSERT_TRUE(token);
    std::optional<std::shared_ptr<hostservice::ClientProcess>> attached;
    bool attachDone = false, startDone = false;
    // Does not finish within the test, so only the start can end the wait below.
    auto never = []() -> asio::awaitable<void> { co_await sleepFor(std::chrono::hours(1)); };
    asio::co_spawn(ioc, handOff.awaitStart(id, *token, pipes, never), [&](std::exception_ptr, auto p) {
      attached = p;
      attachDone = true;
    });
    // The exception is ignored because the failing round is expected to throw; what counts is what
    // the attach receives.
    asio::co_spawn(ioc, service.start(id, std::nullopt), [&](std::exception_ptr) { startDone = true; });
    ASSERT_TRUE(runUntil(ioc, [&] { return attachDone && startDone; })) << id;
    if (failBootstrap) {
      // The outer optional shows that the handler ran; the pointer inside it is null because there
      // is no process.
      EXPECT_FALSE(*attached);
      EXPECT_FALSE(pipes->stdoutPipe->read.valid());
    } else {
      ASSERT_TRUE(*attached);
      EXPECT_EQ((*attached)->containerId(), id);
      // The server keeps its ends; the process got its own copies.
      EXPECT_TRUE(pipes->stdoutPipe->read.valid());
      EXPECT_FALSE(pipes->stdoutPipe->write.valid());
      EXPECT_TRUE(host->process(id, id)->stdio[1].valid());
    }
    pipes->closeAll();
  }
}

}  // namespace
}  // namespace container_test
