/*
 * Exercises the in-memory host that stands in for the real container service, so that code written
 * against the service interfaces can rely on its behaviour. Each test makes its own host, sets up
 * state directly on it (containers, images, faults), then goes through the same asynchronous
 * service objects a client would use. runBlocking drives each returned task to completion on the
 * calling thread, and codeOf turns an expected failure into its error code. Afterwards the tests
 * look at what the host recorded, such as call counts, fetch schemes and dialed connections. No
 * state passes from one test to another.
 */
#include <hostservice/fake/FakeHost.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>
#include <thread>

using namespace hostservice;
using hostservice::fake::Fault;
using hostservice::fake::FakeHost;
using hosttest::codeOf;
namespace asio = boost::asio;

namespace {

// Sets only the id, the executable, the status and the auto-remove flag; every other field keeps
// its default, so a test that depends on more must fill it in itself.
ContainerSnapshot stopped(const std::string& id, bool autoRemove = false) {
  ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.initProcess.executable = "sh";
  s.status = RuntimeStatus::stopped;
  s.autoRemove = autoRemove;
  return s;
}

}  // namespace

TEST(FakeHost, InjectedErrorsHitTheNamedOperationOnly) {
  auto host = FakeHost::make();
  host->addContainer(stopped("c1"));
  host->inject("container.get", Fault{HostError(ErrorCode::interrupted, "XPC connection interrupted")});
  auto containers = host->containers();
  EXPECT_EQ(codeOf([&] { runBlocking<ContainerSnapshot>([&] { return containers->get("c1"); }); }), ErrorCode::interrupted);
  // One hit by default; the retry succeeds and other operations were never affected.
  EXPECT_EQ(runBlocking<ContainerSnapshot>([&] { return containers->get("c1"); }).configuration.id, "c1");
  // The call that failed by injection is counted as well: one failure plus one retry makes 2.
  EXPECT_EQ(host->callCount("container.get"), 2u);
}

TEST(FakeHost, HangsUntilTheCallerGivesUp) {
  auto host = FakeHost::make();
  // No error and a true second field make the call hang instead of failing.
  host->inject("health.ping", Fault{std::nullopt, true});
  auto health = host->health();
  using namespace asio::experimental::awaitable_operators;
  // The || operator, found through the using-directive above, finishes with whichever side
  // succeeds first and cancels the other. It still waits for the cancelled side to end, so the
  // hanging ping has to react to cancellation or this would never return. The result's index is 0
  // for the ping and 1 for the timer.
  auto timedOut = runBlocking<bool>([&]() -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (health->ping(std::nullopt) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timedOut);
}

TEST(FakeHost, ProcessesRunAndEveryWaiterGetsTheExitCode) {
  auto host = FakeHost::make();
  host->addContainer(stopped("c1", /*autoRemove=*/true));
  auto containers = host->containers();
  auto process = runBlocking<std::shared_ptr<ClientProcess>>([&] { return containers->bootstrap("c1", Stdio{}, {}); });
  runBlocking([&] { return process->start(); });
  EXPECT_EQ(host->container("c1")->status, RuntimeStatus::running);
  // Starting twice is refused with the text callers match.
  std::string message;
  // codeOf also hands back the error text through its second argument, which the next check
  // searches.
  EXPECT_EQ(codeOf([&] { runBlocking([&] { return process->start(); }); }, &message), ErrorCode::invalidState);
  EXPECT_NE(message.find("expected to be in created state"), std::string::npos) << message;
  // wait blocks this thread, so the exit has to come from another one. The short sleep makes it
  // likely that the first wait is already pending when the exit code arrives.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    host->exitProcess("c1", "c1", 3);
  });
  EXPECT_EQ(runBlocking<std::int32_t>([&] { return process->wait(std::nullopt); }), 3);
  // This wait begins after the exit, so the code 3 must be kept for late callers and not just
  // handed to those already waiting.
  EXPECT_EQ(runBlocking<std::int32_t>([&] { return process->wait(std::nullopt); }), 3);
  // Joining first ensures exitProcess has returned before the container is looked up; a
  // std::thread destroyed while still joinable would also terminate the program.
  ender.join();
  EXPECT_FALSE(host->container("c1"));  // auto-remove
}

TEST(FakeHost, CreateRefusesClashesAndBadNames) {
  auto host = FakeHost::make();
  auto containers = host->containers();
  ContainerConfiguration c;
  c.id = "web";
  runBlocking<std::vector<std::string>>([&] { return containers->create(c, {}, {}); });
  // "web" clashes with the container made above, while "/web" is refused as a malformed name: the
  // slash is not stripped to give a duplicate.
  for (const char* id : {"web", "/web"}) {
    c.id = id;
    EXPECT_EQ(codeOf([&] { runBlocking<std::vector<std::string>>([&] { return containers->create(c, {}, {}); }); }),
              std::string(id) == "web" ? ErrorCode::exists : ErrorCode::invalidArgument);
  }
  host->appendLog("web", "line\n");
  auto logs = runBlocking<std::vector<UniqueFd>>([&] { return containers->logs("web"); });
  char buf[16];
  // "line\n" is 5 bytes, so the first descriptor yields the appended text with nothing added.
  EXPECT_EQ(::read(logs.at(0).get(), buf, sizeof buf), 5);
}

TEST(FakeHost, NetworksVolumesAndPullsKeepTheirRules) {
  auto host = FakeHost::make();
  auto networks = host->networks();
  auto made = runBlocking<NetworkState>([&] { return networks->create(NetworkConfiguration("n1")); });
  EXPECT_EQ(made.status.ipv4Subnet, "192.168.65.0/24");
  EXPECT_EQ(made.status.ipv4Gateway, "192.168.65.1");
  EXPECT_EQ(codeOf([&] { runBlocking<NetworkState>([&] { return networks->create(NetworkConfiguration("n1")); }); }),
            ErrorCode::exists);
  NetworkConfiguration overlapping("n2", NetworkMode::nat, std::string("192.168.64.0/23"));
  EXPECT_EQ(codeOf([&] { runBlocking<NetworkState>([&] { return networks->create(overlapping); }); }),
            ErrorCode::invalidState);
  EXPECT_EQ(codeOf([&] { runBlocking([&] { return networks->remove("default"); }); }), ErrorCode::invalidArgument);
  runBlocking([&] { return networks->remove("n1"); });
  // The one network left is "default", whose removal was refused; the rejected creations left
  // nothing behind.
  EXPECT_EQ(runBlocking<std::vector<NetworkState>>([&] { return networks->list(); }).size(), 1u);

  auto volumes = host->volumes();
  runBlocking<VolumeConfiguration>([&] { return volumes->create("v1", "local", {}, {}); });
  EXPECT_EQ(codeOf([&] { runBlocking<VolumeConfiguration>([&] { return volumes->create("v1", "local", {}, {}); }); }),
            ErrorCode::exists);
  EXPECT_EQ(codeOf([&] { runBlocking<VolumeConfiguration>([&] { return volumes->create("v2", "nfs", {}, {}); }); }),
            ErrorCode::unsupported);
  runBlocking([&] { return volumes->remove("v1"); });
  EXPECT_EQ(codeOf([&] { runBlocking<VolumeConfiguration>([&] { return volumes->inspect("v1"); }); }),
            ErrorCode::notFound);

  // A pull names an image the registry side offers; an injected fault comes first.
  fake::FakeImage image;
  image.record.reference = "docker.io/library/busybox:latest";
  // This only makes the image available to pull. It is never passed to addImage, so the
  // images->get at the end finds it only because the successful pull stored it.
  host->pullable[image.record.reference] = image;
  auto transfers = host->transfers();
  host->inject("transfer.pull", Fault{HostError(ErrorCode::interrupted, "XPC connection interrupted")});
  auto pull = [&] {
    return runBlocking<ImageRecord>([&] { return transfers->pull(image.record.reference, Platform::current(), PullOptions()); });
  };
  EXPECT_EQ(codeOf([&] { pull(); }), ErrorCode::interrupted);
  EXPECT_EQ(pull().reference, image.record.reference);
  auto images = host->images();
  EXPECT_EQ(runBlocking<ImageRecord>([&] { return images->get(image.record.reference); }).reference,
            image.record.reference);
}

TEST(FakeHost, FetchWithOptionsRecordsTheSchemeAndKeepsThePlatformRule) {
  auto host = FakeHost::make();
  fake::FakeImage image;
  image.record = ImageRecord("docker.io/library/busybox:latest", nlohmann::json::object());
  // Manifests are keyed by platform description, and only the current platform gets one, which is
  // why the fetch for another platform ends in notFound.
  image.manifests[Platform::current().description()] = nlohmann::json::object();
  host->addImage(image);
  auto images = host->images();
  auto here = Platform::current();
  // Must differ from the platform running the tests for the notFound check to hold.
  Platform elsewhere{"linux", "s390x"};
  auto fetched = runBlocking<ImageRecord>([&] {
    return images->fetch("docker.io/library/busybox:latest", here, FetchOptions(RegistrySchemeKind::http));
  });
  EXPECT_EQ(fetched.reference, "docker.io/library/busybox:latest");
  EXPECT_EQ(codeOf([&] {
              runBlocking<ImageRecord>([&] { return images->fetch("docker.io/library/busybox:latest", elsewhere, FetchOptions()); });
            }),
            ErrorCode::notFound);
  using Fetch = std::pair<std::string, RegistrySchemeKind>;
  // Schemes are recorded in call order, even for the fetch that failed, and default FetchOptions
  // show up as https.
  EXPECT_EQ(host->fetchSchemes, (std::vector<Fetch>{{"docker.io/library/busybox:latest", RegistrySchemeKind::http},
                                                    {"docker.io/library/busybox:latest", RegistrySchemeKind::https}}));
  EXPECT_EQ(host->callCount("image.fetch"), 2u);
}

TEST(FakeHost, NetworkNamesAndLabelsFollowTheClientLibraryRules) {
  auto host = FakeHost::make();
  auto networks = host->networks();
  auto create = [&](const NetworkConfiguration& configuration) {
    return runBlocking<NetworkState>([&] { return networks->create(configuration); });
  };
  // 63 characters is the longest name accepted; a leading digit and inner dots, underscores and
  // hyphens are fine.
  for (const std::string& good : std::vector<std::string>{"a", "web_1.x-y", std::string(63, 'n'), "0net9"})
    EXPECT_EQ(create(NetworkConfiguration(good)).id(), good);
  // Covers the empty name, 64 characters (one too many), uppercase, and a hyphen or dot at an
  // edge. For the empty name the expected message simply ends after the colon and space.
  for (const std::string& bad :
       std::vector<std::string>{"", "Upper", std::string(64, 'n'), "-lead", "trail-", "sp ace", "sl/ash", "x."}) {
    std::string message;
    EXPECT_EQ(codeOf([&] { create(NetworkConfiguration(bad)); }, &message), ErrorCode::invalidArgument) << bad;
    EXPECT_EQ(message, "invalid network name: " + bad);
  }
  NetworkConfiguration labelled("labelled");
  labelled.labels["k"] = std::string(4094, 'v');  // "k=" + value: 4096 characters
  EXPECT_EQ(create(labelled).id(), "labelled");
  NetworkConfiguration tooLong("toolong");
  // "k=" plus 4095 characters is 4097, one past the longest label accepted above.
  tooLong.labels["k"] = std::string(4095, 'v');
  std::string message;
  EXPECT_EQ(codeOf([&] { create(tooLong); }, &message), ErrorCode::invalidArgument);
  EXPECT_EQ(message, "invalid_label_length");
}

TEST(FakeHost, DialGivesAConnectionToARunningContainer) {
  auto host = FakeHost::make();
  host->addContainer(stopped("c"));
  auto containers = host->containers();
  // A known but stopped container gives invalidState, an unknown one notFound, so callers can tell
  // the two apart.
  EXPECT_EQ(codeOf([&] { runBlocking<UniqueFd>([&] { return containers->dial("c", 53); }); }), ErrorCode::invalidState);
  EXPECT_EQ(codeOf([&] { runBlocking<UniqueFd>([&] { return containers->dial("nope", 53); }); }), ErrorCode::notFound);
  host->setStatus("c", RuntimeStatus::running);
  auto fd = runBlocking<UniqueFd>([&] { return containers->dial("c", 53); });
  // Exactly one entry shows that the two refused dials were not recorded. ASSERT stops the test
  // here, before dialed[0] is indexed on an empty list.
  ASSERT_EQ(host->dialed.size(), 1u);
  EXPECT_EQ(host->dialed[0].port, 53);
  ASSERT_EQ(::write(fd.get(), "hi", 2), 2);
  char buffer[2];
  // The recorded peer is the other end of the returned descriptor, so a test can play the server
  // inside the container.
  ASSERT_EQ(::read(host->dialed[0].peer.get(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
}
