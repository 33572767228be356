// DNS-forwarder containers against the in-memory host service: creation, reuse, one creation
// in flight per network, clean-up and the start-up adoption.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <hostservice/fake/FakeHost.hpp>

#include <sstream>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include "DNSTestSupport.hpp"

namespace keelbridge {
namespace {

namespace asio = boost::asio;
using hostservice::ContainerSnapshot;
using hostservice::RuntimeStatus;
using hostservice::fake::FakeHost;

// Wires a manager to a fresh fake host that already has the network "front". Member order matters:
// the log sink keeps a reference to `out`, and the manager is built from host, log and dns, so
// each must be constructed earlier and destroyed later than its user.
struct Fixture {
  std::shared_ptr<FakeHost> host = FakeHost::make();
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("keelbridge.dns.manager", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  std::shared_ptr<KeelbridgeDNSServer> dns = std::make_shared<KeelbridgeDNSServer>();
  // The port given here reappears in the forwarder's DNS_UPSTREAM value, after the network's
  // gateway address.
  NetworkDNSManager manager{"/nonexistent-keelbridge-test", 2054, host, log, dns};

  // Without the image, the manager has to import it before it can create a forwarder, which the
  // missing-image test uses.
  explicit Fixture(bool withImage = true) {
    // Removal is retried when the host refuses it; a short delay keeps the failing clean-up case
    // fast.
    manager.removalRetryDelay = std::chrono::milliseconds(1);
    addNetwork("front");
    if (withImage) {
      hostservice::fake::FakeImage image;
      image.record = hostservice::ImageRecord("keelbridge-dns:embedded", {{"digest", "sha256:" + std::string(64, 'a')}});
      // The manifest is filed under the platform the test runs on, so the image matches on any
      // machine.
      image.manifests[hostservice::Platform::current().description()] = nlohmann::json::object();
      host->addImage(image);
    }
  }
  void addNetwork(const std::string& name) {
    test::run(host->networks()->create(hostservice::NetworkConfiguration(name)));
  }
  std::string gateway(const std::string& name) { return test::run(host->networks()->get(name)).status.ipv4Gateway; }
  // Builds a container as an earlier run could have left it. With `labelled` false it has a
  // forwarder's ID but none of the labels that mark it as the server's own, so it stands for a
  // user's container.
  ContainerSnapshot forwarder(const std::string& network, RuntimeStatus status, bool labelled = true) {
    ContainerSnapshot s;
    s.configuration.id = NetworkDNSManager::containerId(network);
    if (labelled) s.configuration.labels = {{"keelbridge.role", "dns"}, {"keelbridge.network", network}};
    s.status = status;
    // Only a running container gets an attachment, and so an address; a stopped one has no
    // networks.
    if (status == RuntimeStatus::running) {
      hostservice::Attachment a;
      a.network = network;
      a.ipv4Address = "192.168.99.7/24";
      s.networks.push_back(a);
    }
    return s;
  }
  std::string log_() const { return out.str(); }
};

TEST(NetworkDNSManager, CreatesTheForwarderAndReusesIt) {
  Fixture f;
  auto address = test::run(f.manager.ensureDNSContainer("front"));
  auto created = f.host->container("keelbridge-dns-front");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, RuntimeStatus::running);
  ASSERT_EQ(created->networks.size(), 1u);
  EXPECT_EQ(address, created->networks[0].ipv4Address.substr(0, created->networks[0].ipv4Address.find('/')));

  const auto& config = created->configuration;
  const auto g = f.gateway("front");
  EXPECT_EQ(config.initProcess.executable, "/dns-forwarder");
  EXPECT_TRUE(config.initProcess.arguments.empty());
  EXPECT_EQ(config.initProcess.environment, std::vector<std::string>{"DNS_UPSTREAM=" + g + ":2054"});
  EXPECT_EQ(config.labels, (std::map<std::string, std::string>{{"keelbridge.network", "front"}, {"keelbridge.role", "dns"}}));
  ASSERT_TRUE(config.dns);
  EXPECT_EQ(config.dns->nameservers, std::vector<std::string>{g});
  EXPECT_EQ(config.resources.cpus, 1);
  // 256 MiB, that is 256 * 1024 * 1024 bytes.
  EXPECT_EQ(config.resources.memoryInBytes, 268435456u);
  ASSERT_EQ(config.networks.size(), 1u);
  EXPECT_EQ(config.networks[0].options.hostname, "keelbridge-dns-front");
  // Creation also has to register the new address with the DNS server as an allowed client.
  EXPECT_TRUE(f.dns->isAllowedClient(*KeelbridgeDNSServer::parseIPv4(address))) << "the forwarder may ask";

  // The baseline is taken after gateway(), which itself calls network.get. Any rise from here on
  // would come from the second ensureDNSContainer call.
  const auto lookups = f.host->callCount("network.get");
  EXPECT_EQ(test::run(f.manager.ensureDNSContainer("front")), address);
  EXPECT_EQ(f.host->callCount("network.get"), lookups) << "a running forwarder is used as it is";
  EXPECT_EQ(f.host->callCount("container.create"), 1u);
  EXPECT_NE(f.log_().find("[dns-manager] DNS forwarder running at " + address + " for network front"),
            std::string::npos);
}

// Two callers ask for the same network at once and must share a single creation, whether it
// succeeds or fails. Each round uses its own fixture, so call counts and injected faults do not
// carry over.
TEST(NetworkDNSManager, OneCreationInFlightPerNetwork) {
  for (bool failing : {false, true}) {
    Fixture f;
    // The 20 ms setting keeps the first creation unfinished while the second caller arrives. In
    // the failing round it sits on container.create together with the error, in the other on
    // network.get with no error.
    if (failing) f.host->inject("container.create", {hostservice::HostError(hostservice::ErrorCode::internalError, "no room"), false, std::chrono::milliseconds(20), 1});
    else f.host->inject("network.get", {std::nullopt, false, std::chrono::milliseconds(20), 1});
    asio::io_context io;
    std::vector<std::string> results;
    // The closure must outlive both coroutines, since they reach their captures through it; it
    // stays in scope until io.run() has returned. Both run on this one thread, so `results` needs
    // no lock.
    auto call = [&]() -> asio::awaitable<void> {
      try {
        results.push_back(co_await f.manager.ensureDNSContainer("front"));
      } catch (const std::exception& e) {
        results.push_back(std::string("error: ") + e.what());
      }
    };
    asio::co_spawn(io, call, asio::detached);
    asio::co_spawn(io, call, asio::detached);
    io.run();
    ASSERT_EQ(results.size(), 2u);
    // The waiting caller gets the outcome of the first one: the same address, or the same error
    // text.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0].starts_with("error: "), failing);
    EXPECT_EQ(f.host->callCount("container.create"), 1u);
    EXPECT_NE(f.log_().find("waiting for in-flight DNS forwarder creation for network front"), std::string::npos);
    if (failing) {
      // The failed creation is forgotten: the next call tries again.
      EXPECT_FALSE(test::run(f.manager.ensureDNSContainer("front")).empty());
      // One failed creation from the shared attempt plus this successful one.
      EXPECT_EQ(f.host->callCount("container.create"), 2u);
    }
  }
}

// The labels, not the name, decide what the manager may replace. A labelled but stopped forwarder
// is removed and created anew; an unlabelled container blocks the name and makes the call throw.
TEST(NetworkDNSManager, StaleOrForeignContainersUnderTheName) {
  {
    Fixture f;
    f.host->addContainer(f.forwarder("front", RuntimeStatus::stopped));
    test::run(f.manager.ensureDNSContainer("front"));
    EXPECT_EQ(f.host->callCount("container.remove"), 1u) << "a stopped forwarder is replaced";
    EXPECT_EQ(f.host->callCount("container.create"), 1u);
  }
  {
    Fixture f;
    f.host->addContainer(f.forwarder("front", RuntimeStatus::running, false));
    EXPECT_THROW(test::run(f.manager.ensureDNSContainer("front")), std::exception);
    // The sum is zero only if neither a stop nor a removal was tried.
    EXPECT_EQ(f.host->callCount("container.stop") + f.host->callCount("container.remove"), 0u)
        << "a user's container with that name is left alone";
  }
}

// The "keelbridge-dns-" prefix has 15 characters, so a 60-character network would give an ID of
// 75. It is cut to 63, the longest label DNS allows, because the ID also serves as the hostname.
TEST(NetworkDNSManager, LongNetworkIdsShortenTheContainerId) {
  Fixture f;
  const std::string network(60, 'n');
  f.addNetwork(network);
  test::run(f.manager.ensureDNSContainer(network));
  // containerId must give the same result on every call, as the container is looked up again by
  // the computed ID.
  const auto id = NetworkDNSManager::containerId(network);
  EXPECT_EQ(id.size(), 63u);
  auto created = f.host->container(id);
  ASSERT_TRUE(created);
  // The label keeps the full network name, which the shortened ID can no longer provide.
  EXPECT_EQ(created->configuration.labels.at("keelbridge.network"), network);
  EXPECT_EQ(created->configuration.networks.at(0).options.hostname, id);
}

// A failed import must not be remembered: the load count grows with each attempt, 1 and then 2.
TEST(NetworkDNSManager, MissingImageIsImportedAgainAtEachNeed) {
  Fixture f(false);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THROW(test::run(f.manager.ensureDNSContainer("front")), std::exception);
    EXPECT_EQ(f.host->callCount("image.load"), static_cast<std::size_t>(attempt));
  }
  EXPECT_NE(f.log_().find("[dns-embedded] importing embedded DNS forwarder image"), std::string::npos);
}

// Each block starts from its own host: no forwarder, a user's container, a running forwarder, and
// one whose removal keeps failing.
TEST(NetworkDNSManager, Cleanup) {
  {
    Fixture f;
    test::run(f.manager.cleanupDNSContainer("front"));
    EXPECT_TRUE(f.log_().empty()) << "no forwarder: nothing to do";
  }
  {
    Fixture f;
    f.host->addContainer(f.forwarder("front", RuntimeStatus::running, false));
    test::run(f.manager.cleanupDNSContainer("front"));
    EXPECT_TRUE(f.host->container("keelbridge-dns-front")) << "only the server's own forwarders go";
  }
  {
    Fixture f;
    f.host->addContainer(f.forwarder("front", RuntimeStatus::running));
    test::run(f.manager.cleanupDNSContainer("front"));
    EXPECT_FALSE(f.host->container("keelbridge-dns-front"));
    // A running forwarder is stopped before it is removed.
    EXPECT_EQ(f.host->callCount("container.stop"), 1u);
    EXPECT_NE(f.log_().find("[dns-manager] removed DNS container for network front"), std::string::npos);
  }
  {
    Fixture f;
    f.host->addContainer(f.forwarder("front", RuntimeStatus::stopped));
    f.host->inject("container.remove", {hostservice::HostError(hostservice::ErrorCode::invalidState, "busy"), false, {}, -1});
    // Clean-up gives up without throwing, since test::run would pass an exception on and fail the
    // test.
    test::run(f.manager.cleanupDNSContainer("front"));
    // Three attempts are made in all before the manager leaves the container in place.
    EXPECT_EQ(f.host->callCount("container.remove"), 3u);
    const auto text = f.log_();
    const std::string warning = "[dns-manager] could not remove DNS container keelbridge-dns-front:";
    ASSERT_NE(text.find(warning), std::string::npos);
    // The first and last match coincide, so the warning is logged once and not for each attempt.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
  }
}

// At start-up a forwarder is kept only if it carries the labels, is running and its network still
// exists. The other labelled ones are removed, and unlabelled containers are left alone.
TEST(NetworkDNSManager, StartupAdoptsOrRemoves) {
  Fixture f;
  f.addNetwork("back");
  f.host->addContainer(f.forwarder("front", RuntimeStatus::running));   // stays
  f.host->addContainer(f.forwarder("back", RuntimeStatus::stopped));    // deleted, no stop
  // No network called "gone" was added, so this forwarder has nothing left to serve although it is
  // running.
  f.host->addContainer(f.forwarder("gone", RuntimeStatus::running));    // stopped and deleted
  auto unlabelled = f.forwarder("old", RuntimeStatus::stopped);
  // Keeps the role label, so the container still counts as the server's own, but it can no longer
  // be matched to a network.
  unlabelled.configuration.labels.erase("keelbridge.network");
  f.host->addContainer(unlabelled);                                     // deleted
  f.host->addContainer(f.forwarder("mine", RuntimeStatus::running, false));  // a user's: untouched
  test::run(f.manager.adoptOrRemoveSidecarsFromPreviousRun());
  EXPECT_TRUE(f.host->container("keelbridge-dns-front"));
  // This address comes from the attachment built in forwarder(), so adoption has to read it from
  // the existing container.
  EXPECT_TRUE(f.dns->isAllowedClient(*KeelbridgeDNSServer::parseIPv4("192.168.99.7"))) << "an adopted forwarder may ask";
  EXPECT_FALSE(f.host->container("keelbridge-dns-back"));
  EXPECT_FALSE(f.host->container("keelbridge-dns-gone"));
  EXPECT_FALSE(f.host->container("keelbridge-dns-old"));
  EXPECT_TRUE(f.host->container("keelbridge-dns-mine"));
  // Of the three that are removed, only "gone" was running.
  EXPECT_EQ(f.host->callCount("container.stop"), 1u);
  EXPECT_NE(f.log_().find("[dns-manager] adopting running DNS container: keelbridge-dns-front"), std::string::npos);
  EXPECT_NE(f.log_().find("[dns-manager] removing stale DNS container: keelbridge-dns-gone"), std::string::npos);
}

}  // namespace
}  // namespace keelbridge
