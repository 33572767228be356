#include "Containers.hpp"
#include "Daemon.hpp"
#include "Files.hpp"
#include "ImageStore.hpp"
#include "../HostCommon/ErrorCodeOf.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/oci/Digest.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

using namespace hostservice;
using hosttest::codeOf;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A daemon on its own thread, serving a socket in a temporary data directory.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon's runtime needs root";
    dir = daemon::TempDir("/tmp");
    socket = dir.path() / "s.sock";
    prepareDataDirectory(dir.path() / "data");
    startDaemon();
  }
  virtual void prepareDataDirectory(const fs::path&) {}

  void startDaemon() {
    io = std::make_unique<asio::io_context>();
    daemon::Options options;
    options.dataDirectory = dir.path() / "data";
    options.version = "9.9.9";
    options.blockingThreads = 2;
    options.hostNetworking = false;
    d = std::make_unique<daemon::Daemon>(*io, options);
    d->addRoute("test.hang", [this](daemon::Request&) -> daemon::Task<daemon::Reply> {
      asio::steady_timer t(*io, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return daemon::Reply{};
    });
    d->listen(socket);
    work.emplace(io->get_executor());
    thread = std::thread([this] { io->run(); });
    client = connect({socket});
  }
  void TearDown() override { stopDaemon(); }

  void stopDaemon() {
    if (!thread.joinable()) return;
    work.reset();
    io->stop();
    thread.join();
    // As when the process dies: every connection it held closes.
    d.reset();
    io.reset();
  }

  daemon::TempDir dir;
  fs::path socket;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<daemon::Daemon> d;
  std::thread thread;
  std::shared_ptr<ClientFactory> client;
};

}  // namespace

TEST_F(DaemonFixture, PingReportsVersionAndDataDirectory) {
  auto health = client->health();
  auto status = runBlocking<HealthStatus>([&] { return health->ping(std::chrono::seconds(5)); });
  EXPECT_EQ(status.version, "9.9.9");
  EXPECT_EQ(status.appRoot, dir.path() / "data");
}

TEST_F(DaemonFixture, UnknownThingsAreNotFound) {
  auto containers = client->containers();
  auto images = client->images();
  EXPECT_EQ(codeOf([&] { runBlocking<ContainerSnapshot>([&] { return containers->get("nope"); }); }), ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { runBlocking<std::int32_t>([&] { return containers->wait("nope"); }); }), ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { runBlocking([&] { return containers->stop("nope", {}); }); }), ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { runBlocking<ImageRecord>([&] { return images->get("busybox"); }); }), ErrorCode::notFound);
  auto raw = client->raw();
  EXPECT_EQ(codeOf([&] { runBlocking<nlohmann::json>([&] { return raw->send("containerDiskUsage", nlohmann::json{{"id", "nope"}}); }); }),
            ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { runBlocking<nlohmann::json>([&] { return raw->send("noSuchRoute", nlohmann::json::object()); }); }),
            ErrorCode::unsupported);
  EXPECT_EQ(runBlocking<std::vector<ContainerSnapshot>>([&] { return containers->list(); }).size(), 0u);
}

TEST_F(DaemonFixture, CreateChecksTheNameAndTheImage) {
  auto containers = client->containers();
  ContainerConfiguration c;
  c.id = "-bad";
  c.initProcess.executable = "sh";
  EXPECT_EQ(codeOf([&] { runBlocking<std::vector<std::string>>([&] { return containers->create(c, {}, {}); }); }), ErrorCode::invalidArgument);
  c.id = "good";
  c.image.reference = "docker.io/library/missing:latest";
  EXPECT_EQ(codeOf([&] { runBlocking<std::vector<std::string>>([&] { return containers->create(c, {}, {}); }); }), ErrorCode::notFound);
  // The failed create leaves nothing behind: the name is free again.
  EXPECT_EQ(codeOf([&] { runBlocking<ContainerSnapshot>([&] { return containers->get("good"); }); }), ErrorCode::notFound);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "containers" / "good"));

  // A volume mount names a volume of the store; its name is never joined into a host path.
  Filesystem mount;
  mount.type = "volume";
  mount.destination = "/x";
  mount.source = "/srv";
  c.mounts = {mount};
  for (const auto& [name, code, text] :
       {std::tuple{"../../../srv", ErrorCode::invalidArgument,
                   "invalid volume name '../../../srv': must match [a-zA-Z0-9][a-zA-Z0-9_.-]+"},
        std::tuple{"nosuchvolume", ErrorCode::notFound, "volume 'nosuchvolume' not found"}}) {
    c.mounts[0].name = name;
    std::string message;
    EXPECT_EQ(codeOf([&] { runBlocking<std::vector<std::string>>([&] { return containers->create(c, {}, {}); }); },
                     &message),
              code);
    EXPECT_EQ(message, text);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "containers" / "good"));
  }
}

// A caller's hold of the store's content (a build's) keeps every blob until it closes its end.
TEST_F(DaemonFixture, KeptContentStaysUntilTheKeeperClosesItsDescriptor) {
  d->images().putBlob("no image names this");
  const auto blob = dir.path() / "data" / "content" / "blobs" / "sha256" / oci::digestHex(oci::sha256Digest("no image names this"));
  auto images = client->images();
  auto kept = runBlocking<UniqueFd>([&] { return images->keepContent(); });
  using Cleanup = std::pair<std::vector<std::string>, std::uint64_t>;
  EXPECT_TRUE(runBlocking<Cleanup>([&] { return images->cleanupOrphanedBlobs(); }).first.empty());
  EXPECT_TRUE(fs::exists(blob));
  kept.reset();
  for (int i = 0; i < 100 && fs::exists(blob); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(blob));
}

TEST_F(DaemonFixture, MalformedMessagesGetAnErrorAndTheDaemonLivesOn) {
  const std::string garbage[] = {std::string("\x00\x00\x00\x03\x00\x00\x00\x00{x}", 11),
                                 std::string("\x00\x00\x00\x02\x00\x00\x00\x00[]", 10),
                                 std::string("\x00\x00\x00\x02\x00\x00\x00\x00{}", 10),
                                 std::string("\x7f\xff\xff\xff\x00\x00\x00\x00", 8)};
  for (const auto& bytes : garbage) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_GT(answer.size(), 8u);
    auto body = nlohmann::json::parse(answer.substr(8));
    EXPECT_EQ(body["error"]["code"], "invalidArgument") << answer;
  }
  auto health = client->health();
  EXPECT_EQ(runBlocking<HealthStatus>([&] { return health->ping(std::chrono::seconds(5)); }).version, "9.9.9");
}

TEST_F(DaemonFixture, HandedDescriptorsAreClosedEvenWhenTheRequestFails) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  auto containers = client->containers();
  Stdio stdio{UniqueFd(), UniqueFd(fds[1]), UniqueFd()};
  EXPECT_EQ(codeOf([&] {
              runBlocking<std::shared_ptr<ClientProcess>>([&] { return containers->bootstrap("nope", std::move(stdio), {}); });
            }),
            ErrorCode::notFound);
  EXPECT_FALSE(stdio[1].valid());  // released by the client
  char c;
  EXPECT_EQ(::read(readEnd.get(), &c, 1), 0);  // and closed by the daemon: no writer is left
}

TEST_F(DaemonFixture, AStoppedDaemonFailsPendingCallsAsInterrupted) {
  auto raw = client->raw();
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopDaemon();
  });
  EXPECT_EQ(codeOf([&] { runBlocking<nlohmann::json>([&] { return raw->send("test.hang", nlohmann::json::object()); }); }),
            ErrorCode::interrupted);
  stopper.join();
  EXPECT_EQ(codeOf([&] { runBlocking<nlohmann::json>([&] { return raw->send("ping", nlohmann::json::object()); }); }),
            ErrorCode::interrupted);
}

TEST_F(DaemonFixture, ManyCallsAreInFlightAtOnce) {
  // Each call is held until all of them have reached the daemon: calls answered one at a
  // time would never get there.
  constexpr int calls = 24;
  int arrived = 0;  // event-loop thread
  d->addRoute("test.gate", [&](daemon::Request&) -> daemon::Task<daemon::Reply> {
    ++arrived;
    asio::steady_timer t(*io);
    for (int i = 0; i < 2000 && arrived < calls; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    daemon::Reply r;
    r.body["all"] = arrived >= calls;
    co_return r;
  });
  auto raw = client->raw();
  auto answered = runBlocking<int>([&]() -> Task<int> {
    auto executor = co_await asio::this_coro::executor;
    int all = 0, done = 0;
    for (int i = 0; i < calls; ++i)
      asio::co_spawn(executor, [&]() -> Task<void> {
        auto reply = co_await raw->send("test.gate", nlohmann::json::object());
        all += reply["all"].get<bool>() ? 1 : 0;
        ++done;
      }, asio::detached);
    asio::steady_timer t(executor);
    while (done < calls) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return all;
  });
  EXPECT_EQ(answered, calls);
}

TEST_F(DaemonFixture, ProgressArrivesWhileTheOperationRuns) {
  // The operation ends only once the caller has seen its first progress event (or after 10 s).
  std::atomic<bool> seen{false};
  d->addRoute("imagePull", [&](daemon::Request& req) -> daemon::Task<daemon::Reply> {
    auto progress = d->progressRelay(req);
    auto job = [&] {
      progress({ProgressEvent{"add-total-size", 42}});
      for (int i = 0; i < 2000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return seen.load();
    };
    bool early = co_await d->offload(job);
    daemon::Reply r;
    r.body["image"] = ImageRecord(early ? "seen-early" : "seen-late", nlohmann::json::object());
    co_return r;
  });
  auto transfers = client->transfers();
  std::vector<ProgressEvent> events;
  auto image = runBlocking<ImageRecord>([&] {
    PullOptions options;
    options.progress = [&](const std::vector<ProgressEvent>& batch) {
      events.insert(events.end(), batch.begin(), batch.end());
      seen = true;
    };
    Platform platform = Platform::current();
    return transfers->pull("example.test/x:1", platform, options);
  });
  EXPECT_EQ(image.reference, "seen-early");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "add-total-size");
}

TEST_F(DaemonFixture, AnIdleConnectionHoldsNoWorkOnTheCallersLoop) {
  // A caller's own event loop runs out of work once its calls are answered, though the
  // connection stays open for the next ones.
  auto health = client->health();
  for (int round = 0; round < 2; ++round) {
    asio::io_context loop;
    std::string version;
    asio::co_spawn(loop, [&]() -> Task<void> { version = (co_await health->ping()).version; }, asio::detached);
    auto ran = std::async(std::launch::async, [&] { loop.run(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the loop never ran out of work";
    EXPECT_EQ(version, "9.9.9");
  }
}

namespace {

// The daemon's data directory on a small tmpfs, which a test fills up.
class FullHostDaemon : public DaemonFixture {
 protected:
  void prepareDataDirectory(const fs::path& data) override {
    fs::create_directories(data);
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
    mounted = data;
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }
  // Takes every byte left on the tmpfs.
  void fill() {
    std::ofstream out(mounted / "filler", std::ios::binary);
    std::string chunk(1 << 16, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  void create(const std::string& id) {
    ContainerConfiguration c;
    c.id = id;
    c.initProcess.executable = "sh";
    c.labels = {{"keelbridge.creation-timestamp", "1734000000.123456"}};
    auto containers = client->containers();
    runBlocking<std::vector<std::string>>([&] { return containers->create(c, ContainerCreateOptions(false, (mounted / "image.ext4").string()), {}); });
  }
  fs::path record(const std::string& id) const { return mounted / "containers" / id / "config.json"; }

  fs::path mounted;
};

}  // namespace

// A record that cannot be rewritten at start-up (the host is full) is listed as it is, keeps its
// name and its files, and is written once there is room.
TEST_F(FullHostDaemon, ARecordTheFullHostCannotRewriteIsListedKeepsItsNameAndIsWrittenLater) {
  create("c1");
  // c1 ran when the daemon went away: its record has a start and no exit.
  stopDaemon();
  auto j = nlohmann::json::parse(daemon::readFile(record("c1")));
  j["startedDate"] = 1700000000000;
  { std::ofstream(record("c1")) << j.dump(); }
  fs::create_directories(mounted / "containers" / "c2");
  { std::ofstream(mounted / "containers" / "c2" / "config.json") << "{ not json"; }
  { std::ofstream(mounted / "containers" / "c2" / "rootfs.ext4") << "the data of c2"; }
  fill();
  startDaemon();

  auto containers = client->containers();
  auto listed = runBlocking<std::vector<ContainerSnapshot>>([&] { return containers->list(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].configuration.id, "c1");
  EXPECT_EQ(listed[0].status, RuntimeStatus::stopped);
  EXPECT_EQ(listed[0].lastExitStatus, 128 + SIGKILL);
  EXPECT_FALSE(nlohmann::json::parse(daemon::readRecordFile(record("c1"))).contains("lastExitStatus"));
  // Neither name is handed out again, and nothing of theirs is replaced.
  fs::remove(mounted / "filler");
  for (const char* id : {"c1", "c2"}) EXPECT_EQ(codeOf([&] { create(id); }), ErrorCode::exists) << id;
  EXPECT_EQ(daemon::readFile(mounted / "containers" / "c2" / "rootfs.ext4"), "the data of c2");
  EXPECT_EQ(daemon::readFile(mounted / "containers" / "c2" / "config.json"), "{ not json");

  // With room again, the record is written within a few seconds.
  bool written = false;
  for (int i = 0; i < 100 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = nlohmann::json::parse(daemon::readRecordFile(record("c1"))).value("lastExitStatus", 0) == 128 + SIGKILL;
  }
  EXPECT_TRUE(written);
}

// A record this daemon wrote holds room for its next version: on a full host it is rewritten in
// place, and reads back as written; a later rewrite torn by a crash leaves it listed as it was.
TEST_F(FullHostDaemon, ARecordItWroteIsRewrittenInPlaceOnAFullHostAndATornRewriteKeepsIt) {
  create("c1");
  stopDaemon();
  // Its image is named relative to the data directory.
  EXPECT_EQ(nlohmann::json::parse(daemon::readRecordFile(record("c1")))["rootfsSource"], "image.ext4");
  const auto size = fs::file_size(record("c1"));
  EXPECT_EQ(size % 8192, 0u);
  // c1 ran when the daemon went away: the next start records its end.
  auto j = nlohmann::json::parse(daemon::readRecordFile(record("c1")));
  j["startedDate"] = 1700000000000;
  {
    std::string text = j.dump();
    text.resize(size, ' ');
    std::ofstream(record("c1")) << text;
  }
  fill();
  startDaemon();
  auto written = nlohmann::json::parse(daemon::readRecordFile(record("c1")));
  EXPECT_EQ(written.value("lastExitStatus", 0), 128 + SIGKILL);
  EXPECT_EQ(written.value("startedDate", std::int64_t{0}), 1700000000000);
  EXPECT_EQ(fs::file_size(record("c1")), size);

  // The next rewrite stops halfway (the daemon died in it).
  stopDaemon();
  const auto bytes = daemon::readFile(record("c1"));
  written["lastExitStatus"] = 3;
  const auto text = written.dump();
  auto torn = daemon::inPlaceRecordWrite(bytes, text);
  torn.bytes.resize(torn.bytes.find('\n') + 1 + text.size() / 2);
  {
    std::fstream out(record("c1"), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(torn.offset));
    out.write(torn.bytes.data(), static_cast<std::streamsize>(torn.bytes.size()));
  }
  startDaemon();
  auto containers = client->containers();
  auto listed = runBlocking<std::vector<ContainerSnapshot>>([&] { return containers->list(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].configuration.id, "c1");
  EXPECT_EQ(listed[0].configuration.labels.at("keelbridge.creation-timestamp"), "1734000000.123456");
  EXPECT_EQ(listed[0].lastExitStatus, 128 + SIGKILL);
}

// An in-place rewrite that a crash tears anywhere leaves the record before it to the reader,
// whichever copy it went over: the plain record of a whole write, or an older copy.
TEST(RecordFile, ATornRewriteLeavesTheLastWholeRecord) {
  daemon::TempDir dir("/tmp");
  const auto path = dir.path() / "config.json";
  // Records of one length, so that a torn copy's line can line up with an older one's.
  auto recordText = [](int version) {
    return nlohmann::json{{"configuration", {{"id", "c1"}}}, {"version", version}, {"pad", std::string(900, 'x')}}.dump();
  };
  auto version = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json::parse(*text).value("version", -1) : -1;
  };
  daemon::writeRecordFile(path, recordText(0));
  auto bytes = daemon::readFile(path);
  ASSERT_EQ(version(daemon::lastWholeRecord(bytes)), 0);

  struct Tear {
    const char* what;
    std::function<std::pair<std::size_t, std::size_t>(std::size_t line, std::size_t text, std::size_t all)> range;
    bool whole;
  };
  const Tear tears[] = {
      {"nothing written", [](auto, auto, auto) { return std::pair<std::size_t, std::size_t>(0, 0); }, false},
      {"one byte", [](auto, auto, auto) { return std::pair<std::size_t, std::size_t>(0, 1); }, false},
      {"up to the generation", [](auto, auto, auto) { return std::pair<std::size_t, std::size_t>(0, 9); }, false},
      {"the line alone", [](auto line, auto, auto) { return std::pair<std::size_t, std::size_t>(0, line); }, false},
      {"half the text", [](auto line, auto text, auto) { return std::pair<std::size_t, std::size_t>(0, line + text / 2); }, false},
      // (a JSON text ends with "}" in every version)
      {"all but the last two bytes", [](auto line, auto text, auto) { return std::pair<std::size_t, std::size_t>(0, line + text - 2); }, false},
      {"the later blocks only", [](auto, auto, auto all) { return std::pair<std::size_t, std::size_t>(512, all); }, false},
      {"the text, not the padding", [](auto line, auto text, auto) { return std::pair<std::size_t, std::size_t>(0, line + text); }, true},
      {"everything", [](auto, auto, auto all) { return std::pair<std::size_t, std::size_t>(0, all); }, true},
  };
  // Three rewrites in turn: over the padding of the whole write, over its plain record, and
  // over the first copy.
  for (int next = 1; next <= 3; ++next) {
    const auto text = recordText(next);
    const auto write = daemon::inPlaceRecordWrite(bytes, text);
    EXPECT_EQ(write.offset, next % 2 ? bytes.size() / 2 : 0u) << next;
    EXPECT_EQ(write.bytes.size(), bytes.size() / 2) << next;
    const auto line = write.bytes.find('\n') + 1;
    for (const auto& tear : tears) {
      auto [from, to] = tear.range(line, text.size(), write.bytes.size());
      auto torn = bytes;
      torn.replace(write.offset + from, to - from, write.bytes.substr(from, to - from));
      EXPECT_EQ(version(daemon::lastWholeRecord(torn)), tear.whole ? next : next - 1) << next << ": " << tear.what;
    }
    bytes.replace(write.offset, write.bytes.size(), write.bytes);
  }
}

// Files of older versions: a plain JSON record with or without padding is read; one that leaves
// no room for a second copy beside it is not rewritten in place.
TEST(RecordFile, FilesOfOlderVersionsAreReadAndRewrittenOnlyWhereACopyFits) {
  const std::string text = nlohmann::json{{"configuration", {{"id", "c1"}}}, {"pad", std::string(2500, 'x')}}.dump();
  auto padded = [&](std::size_t size) {
    auto bytes = text;
    bytes.resize(size, ' ');
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool rewritable;
  };
  const Case cases[] = {
      {"unpadded", text, false},
      {"padded to one block", padded(4096), false},
      {"padded to two blocks", padded(8192), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon::lastWholeRecord(c.bytes), text) << c.what;
    if (!c.rewritable) {
      EXPECT_EQ(codeOf([&] { (void)daemon::inPlaceRecordWrite(c.bytes, text); }), ErrorCode::internalError) << c.what;
      continue;
    }
    auto write = daemon::inPlaceRecordWrite(c.bytes, "{}");
    EXPECT_EQ(write.offset, 4096u) << c.what;
    auto bytes = c.bytes;
    bytes.replace(write.offset, write.bytes.size(), write.bytes);
    EXPECT_EQ(daemon::lastWholeRecord(bytes), "{}") << c.what;
  }
  EXPECT_EQ(daemon::lastWholeRecord("{ not json"), std::nullopt);
  EXPECT_EQ(daemon::lastWholeRecord(std::string(8192, ' ')), std::nullopt);
}

namespace {

// The durable writes' calls in order ("write", "fsync file", "rename", "fsync folder"), the
// one numbered `failAt` failing with EIO.
struct DurableSteps {
  static inline std::vector<std::string> trace;
  static inline int failAt = -1;
  static inline std::mutex mutex;  // a batch syncs its files from threads of its own
  static bool fails(std::string step) {
    std::lock_guard lock(mutex);
    trace.push_back(std::move(step));
    if (static_cast<int>(trace.size()) - 1 != failAt) return false;
    errno = EIO;
    return true;
  }
  static ssize_t write(int fd, const void* data, std::size_t size) { return fails("write") ? -1 : ::write(fd, data, size); }
  static int fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return fails(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file") ? -1 : ::fsync(fd);
  }
  static int rename(const char* from, const char* to) { return fails("rename") ? -1 : ::rename(from, to); }

  DurableSteps() {
    trace.clear();
    failAt = -1;
    detail::durableCalls() = {&write, &fsync, &rename};
  }
  ~DurableSteps() { detail::durableCalls() = {}; }
};

}  // namespace

// Each durable writer syncs the data before it names it and the folder before it returns; a
// fault at any step leaves the old content or the new one whole, never a torn or missing file,
// and no temporary beside it. The previous copy, where one is kept, is the old content.
TEST(DurableWrite, AFaultAtAnyStepLeavesTheOldOrTheNewContent) {
  daemon::TempDir dir("/tmp");
  const std::string old = "{\"v\": \"old\"}", fresh = "{\"v\": \"new\", \"pad\": \"" + std::string(2000, 'x') + "\"}";
  struct Writer {
    const char* what;
    std::function<void(const fs::path&, const std::string&)> write;
    std::vector<std::string> steps;
    bool keepsPrevious = false;
  };
  const std::vector<std::string> plain = {"write", "fsync file", "rename", "fsync folder"};
  const Writer writers[] = {
      {"a document", [](const fs::path& p, const std::string& t) { detail::writeFileAtomic(p, t); }, plain},
      {"a document with its previous copy",
       [](const fs::path& p, const std::string& t) { detail::writeFileAtomic(p, t, {.keepPrevious = true}); },
       {"write", "fsync file", "rename", "rename", "fsync folder"}, true},
      {"a file installed in a batch", [](const fs::path& p, const std::string& t) {
         auto made = p;
         made += ".made";
         std::ofstream(made) << t;
         detail::InstallBatch batch;
         batch.add(made, p);
         batch.install();
       }, {"fsync file", "rename", "fsync folder"}},
  };
  for (const auto& w : writers) {
    const auto path = dir.path() / "doc.json";
    detail::writeFileAtomic(path, old);
    {
      DurableSteps steps;
      w.write(path, old);
      EXPECT_EQ(DurableSteps::trace, w.steps) << w.what;
    }
    for (std::size_t at = 0; at < w.steps.size(); ++at) {
      const auto& step = w.steps[at];
      const bool named = std::find(w.steps.begin(), w.steps.begin() + static_cast<std::ptrdiff_t>(at), "rename") !=
                         w.steps.begin() + static_cast<std::ptrdiff_t>(at) && !(w.keepsPrevious && at == 3);
      {
        DurableSteps steps;
        DurableSteps::failAt = static_cast<int>(at);
        EXPECT_ANY_THROW(w.write(path, fresh)) << w.what << ", " << step << " " << at;
      }
      // Named only once synced: before the rename the old content is there, after it the new.
      EXPECT_EQ(daemon::readFile(path), named ? fresh : old) << w.what << ", " << step << " " << at;
      if (w.keepsPrevious && named) EXPECT_EQ(daemon::readFile(detail::previousCopy(path)), old) << w.what;
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path() != path && e.path() != detail::previousCopy(path)) left.push_back(e.path().filename());
      EXPECT_TRUE(left.empty()) << w.what << ", " << step << ": " << (left.empty() ? "" : left.front());
      detail::writeFileAtomic(path, old);  // back to the old content for the next step
    }
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
  }

  // A record's whole write follows the same order; where it fails, the rewrite in place of the
  // record it replaces takes over, so the new record is there either way.
  const auto record = dir.path() / "config.json";
  const std::vector<std::string> whole = {"fsync file", "rename", "fsync folder"};
  daemon::writeRecordFile(record, old);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    {
      DurableSteps steps;
      DurableSteps::failAt = static_cast<int>(at);
      daemon::writeRecordFile(record, fresh);
      EXPECT_EQ(DurableSteps::trace, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at) + 1));
    }
    EXPECT_EQ(nlohmann::json::parse(daemon::readRecordFile(record)), nlohmann::json::parse(fresh)) << whole[at];
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << whole[at];
    daemon::writeRecordFile(record, old);
  }
}

// Names made before a step fails, or by a caller that forgot its sync, are synced all the same:
// the folders a failed batch renamed into, and those a FolderSyncs holds when it goes.
TEST(DurableWrite, FoldersLeftUnsyncedAreSyncedAllTheSame) {
  daemon::TempDir dir("/tmp");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> run;
    int failAt;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"a FolderSyncs that goes unsynced", [](const fs::path& d) {
         detail::FolderSyncs syncs;
         detail::writeFileAtomic(d / "one", "1", {.later = &syncs});
       }, -1, {"write", "fsync file", "rename", "fsync folder"}},
      {"a batch whose second file cannot be renamed", [](const fs::path& d) {
         fs::create_directories(d / "second");
         std::ofstream(d / "one.made") << "1";
         std::ofstream(d / "second" / "two.made") << "2";
         detail::InstallBatch batch;
         batch.add(d / "one.made", d / "one");
         batch.add(d / "second" / "two.made", d / "second" / "two");
         EXPECT_ANY_THROW(batch.install());
         EXPECT_TRUE(fs::exists(d / "one"));
       }, 3, {"fsync file", "fsync file", "rename", "rename", "fsync folder"}},
  };
  for (const auto& c : cases) {
    {
      DurableSteps steps;
      DurableSteps::failAt = c.failAt;
      c.run(dir.path());
      EXPECT_EQ(DurableSteps::trace, c.steps) << c.what;
    }
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
  }
}

TEST(ResolvConf, WrittenFromTheContainerDNSSettings) {
  struct Case {
    const char* what;
    hostservice::DNSConfiguration dns;
    std::string text;
    std::string gateway = "192.168.64.1";
  };
  hostservice::DNSConfiguration searchOnly;
  searchOnly.searchDomains = {"a.example"};
  hostservice::DNSConfiguration full;
  full.nameservers = {"192.168.16.2", "10.0.0.1"};
  full.domain = "corp.example";
  full.searchDomains = {"a.example", "b.example"};
  full.options = {"ndots:2", "timeout:1"};
  hostservice::DNSConfiguration hostile;
  hostile.nameservers = {"10.0.0.1\nnameserver 6.6.6.6", "10.0.0.2"};
  hostile.domain = "x y";
  hostile.searchDomains = {"ok.example", "bad\r\n"};
  const Case cases[] = {
      {"every field", full,
       "nameserver 192.168.16.2\nnameserver 10.0.0.1\ndomain corp.example\nsearch a.example b.example\n"
       "options ndots:2 timeout:1\n"},
      {"nothing set: the gateway", hostservice::DNSConfiguration{}, "nameserver 192.168.64.1\n"},
      {"no name server of its own", searchOnly, "nameserver 192.168.64.1\nsearch a.example\n"},
      {"no network", hostservice::DNSConfiguration{}, "", ""},
      {"not an address", hostservice::DNSConfiguration{}, "", "192.168.64.1\nnameserver 6.6.6.6"},
      {"values that would break a line", hostile, "nameserver 10.0.0.2\nsearch ok.example\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostservice::daemon::resolvConf(c.dns, c.gateway), c.text) << c.what;
}
