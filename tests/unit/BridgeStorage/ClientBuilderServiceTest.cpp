// The builder service against the fake host, with every process made in the builder
// container run as a local shell script that stands in for buildctl.

#include "Clients/ClientBuilderService.hpp"

#include "StorageTestSupport.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sstream>

// posix_spawn takes the child's environment as an explicit argument, and this is where the test
// process's own one comes from.
extern char** environ;

using keelbridge::BuilderCacheRecord;
using keelbridge::BuilderPruneRequest;
using keelbridge::ClientBuilderService;
using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace asio = boost::asio;

namespace {

// A process that runs `script` with the configured arguments and the handed-in stdio.
class ScriptProcess final : public hostservice::ClientProcess {
 public:
  // Only stores what it is given. No child exists until start() runs, so a test can inspect a
  // created process's configuration without the script having had any effect.
  ScriptProcess(std::string containerId, std::string id, fs::path script, hostservice::ProcessConfiguration configuration,
                hostservice::Stdio stdio)
      : containerId_(std::move(containerId)), id_(std::move(id)), script_(std::move(script)),
        configuration_(std::move(configuration)), stdio_(std::move(stdio)) {}
  // Kills and reaps a script that was started but whose end wait() never recorded, so no child or
  // zombie outlives the test. SIGKILL comes first because the waitpid after it blocks. The leading
  // :: is needed: the member kill() would otherwise hide the system call.
  ~ScriptProcess() override {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& id() const override { return id_; }
  const std::string& containerId() const override { return containerId_; }
  hostservice::Task<void> start() override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout and stderr are redirected. An empty descriptor is skipped, so that stream stays
    // the test's own, and stdin is inherited in every case.
    for (int fd = 1; fd <= 2; ++fd)
      if (stdio_[fd]) posix_spawn_file_actions_adddup2(&actions, stdio_[fd].get(), fd);
    // The shell takes the script path as $0, which makes the configured executable $1. That is why
    // a script's "$@" starts with /usr/bin/buildctl in the recorded command lines below.
    std::vector<std::string> args{"/bin/sh", script_.string(), configuration_.executable};
    args.insert(args.end(), configuration_.arguments.begin(), configuration_.arguments.end());
    // argv holds pointers into the strings of args, so args must be complete before this point and
    // must stay alive until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The script runs with the test's environment and working directory, which lets it find tools
    // such as cat. The environment and directory in configuration_ are not applied here; tests
    // check them on the recorded configuration instead.
    int rc = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If a stream is a pipe, its reader sees end of file only when every write end is closed, so
    // the parent's copies must go. This happens before the result is checked, so a failed spawn
    // releases them too.
    for (auto& fd : stdio_) fd.reset();  // the child holds them now
    if (rc != 0) throw hostservice::HostError(hostservice::ErrorCode::internalError, "spawn failed");
    co_return;
  }
  // Ignores the timeout it is passed and polls instead: up to 1000 rounds with 5 ms between them,
  // so about five seconds. Waiting on a timer suspends the coroutine, which leaves the executor
  // free to run other work, such as reading the script's output, in the meantime.
  hostservice::Task<std::int32_t> wait(std::optional<std::chrono::seconds>) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !exit_; ++i) {
      int status = 0;
      // A normal exit keeps its code, so "exit 3" gives 3; an end by signal gives 128. Setting
      // exit_ also marks the pid as reaped, so the destructor leaves it alone and a second wait()
      // returns the stored value.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      if (exit_) break;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!exit_) throw hostservice::HostError(hostservice::ErrorCode::timeout, "script did not end");
    co_return *exit_;
  }
  hostservice::Task<void> resize(hostservice::TerminalSize) override { co_return; }
  hostservice::Task<void> kill(std::string) override { co_return; }

 private:
  std::string containerId_, id_;
  fs::path script_;
  hostservice::ProcessConfiguration configuration_;
  hostservice::Stdio stdio_;
  // Stays at -1 until start() succeeds. The destructor tests for a positive pid because kill(-1)
  // would signal every process the user may signal.
  pid_t pid_ = -1;
  // Empty while the child has not been reaped.
  std::optional<std::int32_t> exit_;
};

// The fake's container client, except that created processes run the script and dial
// answers with one end of a socket pair while `dialWorks` holds.
class ScriptedContainers final : public hostservice::ContainerClient {
 public:
  ScriptedContainers(std::shared_ptr<hostservice::ContainerClient> inner, fs::path script, std::shared_ptr<bool> dialWorks,
                     std::shared_ptr<std::vector<hostservice::ProcessConfiguration>> made)
      : inner_(std::move(inner)), script_(std::move(script)), dialWorks_(std::move(dialWorks)), made_(std::move(made)) {}
  hostservice::Task<std::vector<hostservice::ContainerSnapshot>> list() override { return inner_->list(); }
  hostservice::Task<hostservice::ContainerSnapshot> get(std::string id) override { return inner_->get(std::move(id)); }
  hostservice::Task<std::vector<std::string>> create(hostservice::ContainerConfiguration c,
                                                     hostservice::ContainerCreateOptions o, hostservice::Kernel k) override {
    return inner_->create(std::move(c), std::move(o), std::move(k));
  }
  hostservice::Task<std::shared_ptr<hostservice::ClientProcess>> bootstrap(std::string id, hostservice::Stdio s,
                                                                          std::map<std::string, std::string> env) override {
    return inner_->bootstrap(std::move(id), std::move(s), std::move(env));
  }
  hostservice::Task<std::shared_ptr<hostservice::ClientProcess>> createProcess(std::string containerId, std::string processId,
                                                                              hostservice::ProcessConfiguration configuration,
                                                                              hostservice::Stdio stdio) override {
    // Awaited only for its failure: if the lookup throws, nothing is recorded and no process is
    // made.
    co_await inner_->get(containerId);
    // Recorded at creation, not at start, so an empty list proves that the service never even
    // asked for a process.
    made_->push_back(configuration);
    // The same script stands in for whatever executable was asked for. The script path is read at
    // start, so its contents may change between calls.
    co_return std::make_shared<ScriptProcess>(containerId, processId, script_, configuration, std::move(stdio));
  }
  hostservice::Task<void> stop(std::string id, hostservice::ContainerStopOptions o) override { return inner_->stop(std::move(id), o); }
  hostservice::Task<void> kill(std::string id, std::string s) override { return inner_->kill(std::move(id), std::move(s)); }
  hostservice::Task<void> remove(std::string id, bool f) override { return inner_->remove(std::move(id), f); }
  hostservice::Task<std::int32_t> wait(std::string id) override { return inner_->wait(std::move(id)); }
  hostservice::Task<void> resize(std::string id, hostservice::TerminalSize s) override { return inner_->resize(std::move(id), s); }
  hostservice::Task<void> attachStdin(std::string id, hostservice::UniqueFd in) override {
    return inner_->attachStdin(std::move(id), std::move(in));
  }
  hostservice::Task<std::vector<hostservice::UniqueFd>> logs(std::string id) override { return inner_->logs(std::move(id)); }
  hostservice::Task<hostservice::ContainerStats> stats(std::string id) override { return inner_->stats(std::move(id)); }
  hostservice::Task<hostservice::UniqueFd> dial(std::string id, std::uint16_t port) override {
    co_await inner_->get(id);
    // The flag is read through the shared pointer on each dial, so a test can flip it after the
    // service was built. A port other than 8088 is refused even while the flag is true.
    if (!*dialWorks_ || port != 8088) throw hostservice::HostError(hostservice::ErrorCode::internalError, "connection refused");
    // The far end is closed at once, so the returned socket is a valid descriptor whose reads give
    // end of file. The tests need a successful dial and exchange no data over it.
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ::close(fds[1]);
    co_return hostservice::UniqueFd(fds[0]);
  }
  hostservice::Task<void> copyIn(std::string id, std::filesystem::path h, std::string g, std::uint32_t m, bool p,
                                 std::optional<hostservice::FileOwner> o) override {
    return inner_->copyIn(std::move(id), std::move(h), std::move(g), m, p, o);
  }

 private:
  // Does the real work for each call that is not about processes or dialling.
  std::shared_ptr<hostservice::ContainerClient> inner_;
  fs::path script_;
  std::shared_ptr<bool> dialWorks_;
  std::shared_ptr<std::vector<hostservice::ProcessConfiguration>> made_;
};

// Hands out the fake's clients unchanged except for containers(), which it wraps. The test keeps
// this object to steer dialling and to read back the configurations of created processes.
class ScriptedHost final : public hostservice::ClientFactory {
 public:
  ScriptedHost(std::shared_ptr<hostservice::fake::FakeHost> fake, fs::path script)
      : fake_(std::move(fake)), script_(std::move(script)) {}
  // Builds a new wrapper on each call. Wrappers share dialWorks and made through pointers, so it
  // does not matter which one the service holds or how often it asks.
  std::shared_ptr<hostservice::ContainerClient> containers() override {
    return std::make_shared<ScriptedContainers>(fake_->containers(), script_, dialWorks, made);
  }
  std::shared_ptr<hostservice::ImageClient> images() override { return fake_->images(); }
  std::shared_ptr<hostservice::HealthClient> health() override { return fake_->health(); }
  std::shared_ptr<hostservice::KernelClient> kernel() override { return fake_->kernel(); }
  std::shared_ptr<hostservice::RawClient> raw() override { return fake_->raw(); }
  std::shared_ptr<hostservice::NetworkClient> networks() override { return fake_->networks(); }
  std::shared_ptr<hostservice::VolumeClient> volumes() override { return fake_->volumes(); }
  std::shared_ptr<hostservice::ImageTransferClient> transfers() override { return fake_->transfers(); }

  // Dialling succeeds until a test writes false through the pointer.
  std::shared_ptr<bool> dialWorks = std::make_shared<bool>(true);
  std::shared_ptr<std::vector<hostservice::ProcessConfiguration>> made =
      std::make_shared<std::vector<hostservice::ProcessConfiguration>>();

 private:
  std::shared_ptr<hostservice::fake::FakeHost> fake_;
  fs::path script_;
};

// A build client that answers info() with a fixed value and never touches its socket. It owns the
// descriptor, which therefore stays open as long as the client does.
class EchoInfoClient final : public keelbridge::BuildClient {
 public:
  explicit EchoInfoClient(hostservice::UniqueFd fd) : fd_(std::move(fd)) {}
  asio::awaitable<nlohmann::json> info() override { co_return nlohmann::json{{"version", "test"}}; }

 private:
  hostservice::UniqueFd fd_;
};

// Describes a builder container in the given state. Its init process carries recognisable
// settings, so a test can tell which of them the service copies to the processes it creates.
hostservice::ContainerSnapshot builderSnapshot(hostservice::RuntimeStatus status) {
  hostservice::ContainerSnapshot s;
  s.configuration.id = "buildkit";
  s.configuration.initProcess.executable = "/usr/bin/buildkitd";
  s.configuration.initProcess.environment = {"PATH=/usr/bin"};
  s.configuration.initProcess.workingDirectory = "/work";
  // Set to true on purpose: the check that a tool process has no terminal would prove nothing if
  // the builder had none either.
  s.configuration.initProcess.terminal = true;
  s.status = status;
  return s;
}

// Wires the service to the scripted host. The script is found by path when a process starts, so
// script() may be called before or after service(), and again between calls to swap the tool's
// behaviour.
class BuilderServiceTest : public ::testing::Test {
 protected:
  // The stand-in for buildctl: $1 is the executable, then its arguments.
  void script(const std::string& body) { writeFile(dir / "buildctl.sh", body); }

  // Fills in a start hook only when the test brings none. The default one captures the fixture, so
  // the returned service must not be used after the test ends.
  ClientBuilderService service(ClientBuilderService::Hooks hooks = {},
                               hostservice::SystemConfiguration configuration = {}) {
    if (!hooks.startBuilder)
      hooks.startBuilder = [this](ClientBuilderService::BuilderStart) -> asio::awaitable<void> {
        ++starts;
        // Registers the builder as running under the id the service looks for, so lookups after
        // the hook find it ready.
        fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::running));
        co_return;
      };
    return ClientBuilderService(host, std::move(configuration), std::move(hooks));
  }

  TempDir dir;
  std::shared_ptr<hostservice::fake::FakeHost> fake = hostservice::fake::FakeHost::make();
  // Needs dir and fake already constructed, so it must stay declared below them.
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>(fake, dir / "buildctl.sh");
  int starts = 0;
  storage_test::LogCapture log;
  // Refers into log, so it must be declared after it.
  spdlog::logger& logger = log.logger;
};

}  // namespace

TEST_F(BuilderServiceTest, DiskUsageCreatesAMissingBuilderAndReadsTheToolsOutput) {
  script(R"(echo "$@" > )" + (dir / "args").string() + R"(
cat <<'EOF'
[{"ID":"a","Size":10,"InUse":true,"CreatedAt":"2024-01-01T00:00:00Z","LastUsedAt":"2024-01-02T00:00:00Z"},
 {"Size":5},
 {"id":"b","type":"source.local","parents":["a"],"usageCount":2}]
EOF
)");
  // No container was added, so the service has to go through the start hook before it can run the
  // tool.
  auto svc = service();
  auto records = run(svc.diskUsage(logger));
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(log.text(), HasSubstr("info Builder container not found, creating a new builder instance"));
  EXPECT_EQ(readFile(dir / "args"), "/usr/bin/buildctl --addr unix:///run/buildkit/buildkitd.sock du --format=json\n");
  // Three entries go in and two come out: the one with only a size has no id and is dropped.
  ASSERT_EQ(records.size(), 2u);
  // Field names are accepted in both spellings, "ID" here and "id" in the next record. A missing
  // type becomes "regular", and a missing last use stays empty instead of turning into an empty
  // string.
  EXPECT_EQ(records[0], (BuilderCacheRecord{"a", {}, "regular", "", true, false, 10, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", 0}));
  EXPECT_EQ(records[1], (BuilderCacheRecord{"b", {"a"}, "source.local", "", false, false, 0, "", std::nullopt, 2}));

  // The process keeps the builder's environment and directory, without a terminal.
  ASSERT_EQ(host->made->size(), 1u);
  const auto& made = host->made->front();
  EXPECT_EQ(made.executable, "/usr/bin/buildctl");
  EXPECT_EQ(made.environment, std::vector<std::string>{"PATH=/usr/bin"});
  EXPECT_EQ(made.workingDirectory, "/work");
  EXPECT_FALSE(made.terminal);
}

TEST_F(BuilderServiceTest, StoppedBuilderIsStartedFirst) {
  fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::stopped));
  script("echo '[]'\n");
  auto svc = service();
  // An empty JSON array is a valid answer and gives no records.
  EXPECT_TRUE(run(svc.diskUsage(logger)).empty());
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(log.text(), HasSubstr("info Builder container is stopped, starting it"));
}

TEST_F(BuilderServiceTest, BuilderImageIsFetchedOverItsRegistrysScheme) {
  using hostservice::RegistrySchemeKind;
  script("echo '[]'\n");
  // Plain http is expected for localhost, a private address and a host under the configured DNS
  // domain. A public host gets https, and so does "builder:1", which names no registry.
  const std::pair<std::string, RegistrySchemeKind> cases[] = {
      {"localhost/hostservice-builder:latest", RegistrySchemeKind::http},
      {"192.168.1.20:5000/builder:1", RegistrySchemeKind::http},
      {"builder.svc.internal/builder:1", RegistrySchemeKind::http},
      {"registry.example.com/builder:1", RegistrySchemeKind::https},
      {"builder:1", RegistrySchemeKind::https},
  };
  for (const auto& [image, scheme] : cases) {
    // The previous round's start hook left a running builder, so each round puts a stopped one
    // back to make the service start it, and fetch its image, again.
    fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::stopped));
    hostservice::SystemConfiguration configuration;
    configuration.build.image = image;
    configuration.dns.domain = "svc.internal";
    auto svc = service({}, configuration);
    run(svc.diskUsage(logger));
    ASSERT_FALSE(fake->fetchSchemes.empty());
    // The list grows over the rounds, so the last entry belongs to this one.
    EXPECT_EQ(fake->fetchSchemes.back(), std::make_pair(image, scheme));
  }
  // A failed fetch is only logged: the calls above still returned normally.
  EXPECT_THAT(log.text(), HasSubstr("Could not fetch builder image builder:1 ahead of starting the builder"));
}

TEST_F(BuilderServiceTest, PruneCountsEveryRecordsSize) {
  fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::running));
  // The output is one JSON object per line after a heading that is not JSON, and the service must
  // skip that heading without failing.
  script(R"(echo "$@" > )" + (dir / "args").string() + R"(
echo 'ID RECLAIMABLE SIZE'
echo '{"id":"x","size":100}'
echo '{"size":23}'
echo '{"ID":"y","Size":7}'
)");
  auto svc = service();
  auto result = run(svc.prune(BuilderPruneRequest{.all = true, .filters = {{"until", {"1h"}}}}, logger));
  EXPECT_EQ(starts, 0);
  // The record without an id cannot be listed as deleted.
  EXPECT_THAT(result.cachesDeleted, ElementsAre("x", "y"));
  // Its size still counts, though: 100 + 23 + 7 = 130.
  EXPECT_EQ(result.spaceReclaimed, 130);
  EXPECT_EQ(readFile(dir / "args"),
            "/usr/bin/buildctl --addr unix:///run/buildkit/buildkitd.sock prune --format {{json .}} --all --keep-duration 1h\n");

  // A refused request never runs the tool.
  host->made->clear();
  // Two values for "until" cannot map to the single --keep-duration, so the request is refused.
  EXPECT_THROW(run(svc.prune(BuilderPruneRequest{.filters = {{"until", {"1h", "2h"}}}}, logger)), hostservice::HostError);
  EXPECT_TRUE(host->made->empty());
}

TEST_F(BuilderServiceTest, AFailingToolReportsItsWords) {
  fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::running));
  auto svc = service();
  // Stderr wins when the tool wrote any; stdout is used only when stderr is empty. The second case
  // prints both, and its "out" does not appear in the message.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"echo 'out words'; exit 1\n", "buildctl du failed with exit code 1: out words\n"},
      {"echo 'out'; echo 'err words' >&2; exit 3\n", "buildctl du failed with exit code 3: err words\n"},
  };
  for (const auto& c : cases) {
    script(c.body);
    try {
      run(svc.diskUsage(logger));
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << c.body;
    } catch (const hostservice::HostError& e) {
      EXPECT_EQ(e.code(), hostservice::ErrorCode::unknown);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_THAT(log.text(), HasSubstr("error buildctl du stderr:\nerr words"));
}

TEST_F(BuilderServiceTest, ReachabilityAndConnection) {
  fake->addContainer(builderSnapshot(hostservice::RuntimeStatus::running));
  using namespace std::chrono_literals;
  auto svc = service({});
  // Runs one call and turns its outcome into text. Each HostError must carry the timeout code,
  // whatever its message. The call is passed as a callable so that it is created inside the try
  // block.
  auto message = [&](auto body) {
    try {
      run(body());
    } catch (const hostservice::HostError& e) {
      EXPECT_EQ(e.code(), hostservice::ErrorCode::timeout);
      return e.message();
    }
    return std::string("succeeded");
  };
  // With no time allowed there is no failed attempt to report, so the message ends without a cause
  // even though dialling would work.
  EXPECT_EQ(message([&] { return svc.ensureReachable(0ms, 10ms, logger); }), "Timeout waiting for builder reachability");
  EXPECT_EQ(message([&] { return svc.ensureReachable(500ms, 10ms, logger); }), "succeeded");

  *host->dialWorks = false;
  // Here attempts do fail before the 60 ms run out, and the failure is appended to the timeout
  // message.
  EXPECT_THAT(message([&] { return svc.ensureReachable(60ms, 10ms, logger); }),
              HasSubstr("Timeout waiting for builder reachability: internalError: \"connection refused\""));
  EXPECT_THAT(log.text(), HasSubstr("debug Builder reachability check failed: "));

  // Without a build client the connection cannot be made.
  *host->dialWorks = true;
  EXPECT_THAT(message([&] { return svc.connect(40ms, 10ms, logger); }), HasSubstr("Timeout waiting for connection to builder: "));

  ClientBuilderService::Hooks hooks;
  // Takes over the dialled socket and supplies a client whose info() answers, which is what the
  // connect() above lacked.
  hooks.makeBuildClient = [](hostservice::UniqueFd fd, spdlog::logger&) { return std::make_shared<EchoInfoClient>(std::move(fd)); };
  auto connecting = service(hooks);
  auto client = run(connecting.connect(500ms, 10ms, logger));
  ASSERT_TRUE(client);
}

TEST_F(BuilderServiceTest, StartFailuresEndTheCallAtOnce) {
  ClientBuilderService::Hooks hooks;
  hooks.startBuilder = [](ClientBuilderService::BuilderStart) -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception arises when the hook is awaited and not when it is called.
    throw hostservice::HostError(hostservice::ErrorCode::internalError, "no builder image");
    co_return;
  };
  auto svc = service(hooks);
  using namespace std::chrono_literals;
  // The hook's exception must come out of the call as a HostError.
  EXPECT_THROW(run(svc.ensureReachable(1s, 10ms, logger)), hostservice::HostError);
  // No configuration was passed, so the image named here is the default one. Its failed fetch
  // gives only a warning.
  EXPECT_THAT(log.text(), HasSubstr("warning Could not fetch builder image localhost/hostservice-builder:latest ahead of starting the builder"));
}
