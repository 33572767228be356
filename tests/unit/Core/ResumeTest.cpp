// What start-up does beyond routing: the host's resolvers, container names of the DNS server,
// resumed names and health checks, and the forwarder containers of a previous run.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostservice/fake/FakeHost.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include "DNS/SystemDNSResolverWatcher.hpp"
#include "Clients/ClientNetworkService.hpp"
#include "Utilities/Networks/OrphanedNetworkReaper.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "TestSupport.hpp"

namespace keelbridge {
namespace {

// Flattens each upstream to "host:port", so that a whole list, its order included, can be compared
// with plain strings.
std::vector<std::string> texts(const std::vector<DNSUpstream>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.host + ":" + std::to_string(u.port));
  return out;
}

TEST(SystemDNSResolvers, ReadsNameserverLines) {
  struct Case {
    const char* conf;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nameserver 10.0.0.2\nnameserver 10.0.0.3\n", {"10.0.0.2:53", "10.0.0.3:53"}},
      {"# nameserver 10.0.0.9\nsearch example\noptions ndots:2\nnameserver\n", {}},
      {"\tnameserver   10.0.0.2  extra\r\nnameserver 10.0.0.2\r\n", {"10.0.0.2:53"}},   // duplicates once
      {"nameserver 10.0.0.2:5353\fnameserver ::1\vnameserver dns.example\n", {"10.0.0.2:5353"}},
      {"Nameserver 10.0.0.2\nnameserver 0.0.0.0\nnameserver 255.255.255.255\n", {}},
      {"nameserver 10.0.0.4\xE2\x80\xA8nameserver 10.0.0.5", {"10.0.0.4:53", "10.0.0.5:53"}},  // U+2028
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(SystemDNSResolvers::resolvers(c.conf)), c.expected) << c.conf;
}

TEST(SystemDNSResolverWatcher, ReportsAtStartAndOnEveryReplacement) {
  test::TempDir dir;
  auto path = dir.path() / "resolv.conf";
  std::ofstream(path) << "nameserver 10.0.0.2\n";
  // Guards reports, since the callback may run on a different thread from the test body.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> reports;
  SystemDNSResolverWatcher watcher(
      [&](const std::vector<DNSUpstream>& list) {
        std::lock_guard g(m);
        reports.push_back(texts(list));
        cv.notify_all();
      },
      path.string());
  watcher.start();
  watcher.start();  // a second start does nothing
  {
    std::lock_guard g(m);
    // There is no wait here: the first report must have arrived by the time start() returns, and
    // the second start() must not have added another.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::vector<std::string>{"10.0.0.2:53"});
  }
  // Replaced by a rename, as resolver managers do.
  std::ofstream(dir.path() / "resolv.conf.new") << "nameserver 10.0.0.7\n";
  // The rename puts a different file under the same name, so a watch tied to the first file alone
  // would miss the change.
  std::filesystem::rename(dir.path() / "resolv.conf.new", path);
  {
    std::unique_lock l(m);
    // The predicate looks at the latest report instead of a count, so extra reports along the way
    // do no harm. Ten seconds is only the limit for failure; the wait ends as soon as the new
    // address shows up.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] {
      return !reports.empty() && reports.back() == std::vector<std::string>{"10.0.0.7:53"};
    }));
  }
  watcher.stop();
  // Taken after stop(), so the later write to the file must leave this count as it is.
  std::size_t after = reports.size();
  std::ofstream(path) << "nameserver 10.0.0.8\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard g(m);
  EXPECT_EQ(reports.size(), after);
}

TEST(KeelbridgeDNSServer, NamesAreSharedAndRemovedOnlyByTheirOwner) {
  KeelbridgeDNSServer dns;
  dns.registerName("Web.", {"10.0.0.2/24"});
  dns.registerName("web", {"10.0.1.3/24"});
  dns.registerName("web", {"10.0.1.3/24"});
  EXPECT_EQ(dns.addresses("WEB"), (std::vector<std::string>{"10.0.0.2", "10.0.1.3"}));
  dns.unregisterIfOwned("web", "10.0.0.9");
  EXPECT_EQ(dns.addresses("web").size(), 2u);
  dns.unregisterIfOwned("web..", "10.0.0.2");
  EXPECT_EQ(dns.addresses("web"), std::vector<std::string>{"10.0.1.3"});
  dns.unregisterIfOwned("web", "10.0.1.3");
  EXPECT_TRUE(dns.addresses("web").empty());
}

// Builds a running container with one attachment per address, all on the same network. The default
// network is "front" because resuming skips containers that are only on "default"; a test that
// needs another status changes the returned snapshot.
hostservice::ContainerSnapshot runningContainer(const std::string& id, std::map<std::string, std::string> labels,
                                                std::vector<std::string> addresses,
                                                const std::string& network = "front") {
  hostservice::ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.labels = std::move(labels);
  s.status = hostservice::RuntimeStatus::running;
  for (auto& a : addresses) {
    hostservice::Attachment attachment;
    attachment.network = network;
    attachment.ipv4Address = a;
    s.networks.push_back(attachment);
  }
  return s;
}

// Keeps log output in memory so that a test can search it. The stream must be declared before the
// logger: the sink holds a reference to it, and members are built in order of declaration and
// destroyed in reverse.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
};

TEST(ContainerStartRoute, ResumeRegistersIdNamesAndComposeNames) {
  KeelbridgeDNSServer dns;
  CapturedLog log;
  // The list is split at commas only. The empty entry between "one" and "two" is dropped, but
  // blanks are kept, so the last name is " three" with its leading space.
  auto c = runningContainer("abc", {{"keelbridge.dns.names", "one,,two, three"},
                                    {"com.docker.compose.service", "api"},
                                    {"com.docker.compose.project", "shop"}},
                            {"192.168.64.5/24"});
  ContainerStartRoute::registerDNSAliasesOnResume(c, dns, *log.logger);
  const auto shortId = DockerContainerID::hexId(c).substr(0, 12);
  // The first two names come from the container itself: its id and the first 12 characters of its
  // hex id. The label list gives three more, and the compose labels give the service alone and
  // service.project.
  for (const std::string name : {"abc", shortId.c_str(), "one", "two", " three", "api", "api.shop"})
    EXPECT_EQ(dns.addresses(name), std::vector<std::string>{"192.168.64.5"}) << name;
  // The log line shows the address as it was attached, with its /24, while the lookups above
  // return it without.
  EXPECT_NE(log.out.str().find("[dns] re-registered 'abc' → 192.168.64.5/24 on resume"), std::string::npos);

  // No addresses: nothing registered, nothing logged.
  CapturedLog quiet;
  ContainerStartRoute::registerDNSAliasesOnResume(runningContainer("lonely", {}, {}), dns, *quiet.logger);
  EXPECT_TRUE(dns.addresses("lonely").empty());
  // Only user networks get names: a container on "default" alone is skipped in silence.
  ContainerStartRoute::registerDNSAliasesOnResume(runningContainer("plain", {}, {"192.168.64.9/24"}, "default"), dns,
                                                  *quiet.logger);
  EXPECT_TRUE(dns.addresses("plain").empty());
  EXPECT_TRUE(quiet.out.str().empty());
}

TEST(HealthCheckManager, ParseTestAndStart) {
  using V = std::vector<std::string>;
  EXPECT_EQ(HealthCheckManager::parseTest({"CMD", "true", "x"}), V({"true", "x"}));
  EXPECT_EQ(HealthCheckManager::parseTest({"CMD-SHELL", "exit 0"}), V({"/bin/sh", "-c", "exit 0"}));
  // An empty list, NONE, and CMD with nothing after it all mean that there is no check to run.
  for (const V& none : {V{}, V{"NONE"}, V{"CMD"}})
    EXPECT_FALSE(HealthCheckManager::parseTest(none)) << none.size();
  // An unknown first word is not an error; the whole list is taken as the command.
  EXPECT_EQ(HealthCheckManager::parseTest({"BOGUS", "x"}), V({"BOGUS", "x"}));

  // A probe that never answers keeps the status at "starting".
  boost::asio::io_context ioc;
  // The timer of one hour far outlasts the test, so no result is ever delivered. The lambda
  // captures nothing, so the suspended coroutine does not depend on the lambda object staying
  // alive.
  HealthCheckManager::Probe never = [](std::string, std::vector<std::string>,
                                       std::uint64_t) -> boost::asio::awaitable<HealthCheckManager::ProbeResult> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return HealthCheckManager::ProbeResult{};
  };
  auto manager = std::make_shared<HealthCheckManager>(never, 1'000'000'000ull, nullptr, ioc.get_executor());
  Models::HealthcheckConfig none;
  none.Test = V{"NONE"};
  manager->start("a", none);
  // A disabled check leaves no entry at all, which is different from an entry with some status.
  EXPECT_FALSE(manager->currentHealth("a"));
  Models::HealthcheckConfig probe;
  probe.Test = V{"CMD", "true"};
  manager->start("b", probe);
  // The io_context has not run yet, so start() itself must set this status instead of leaving it
  // to the first probe.
  EXPECT_EQ(manager->currentHealth("b")->Status, "starting");
  manager->stop("b");
  EXPECT_FALSE(manager->currentHealth("b"));
  // Lets handlers still queued after stop() run, for at most 50 ms; run_for returns sooner if no
  // work is left.
  ioc.run_for(std::chrono::milliseconds(50));
}

TEST(NetworkDNSManager, AdoptsRunningForwardersOfLiveNetworksAndRemovesTheRest) {
  auto host = hostservice::fake::FakeHost::make();
  // The lambda is called in place, and its temporary object lives until the end of the full
  // expression. Its captured reference therefore stays valid while test::run drives the coroutine.
  test::run([&]() -> boost::asio::awaitable<void> {
    auto networks = host->networks();
    hostservice::NetworkConfiguration front("front");
    co_await networks->create(front);
  }());
  // These two labels mark a container as a forwarder and tell which network it serves.
  auto dns = [](const char* network) {
    return std::map<std::string, std::string>{{"keelbridge.role", "dns"}, {"keelbridge.network", network}};
  };
  host->addContainer(runningContainer("keelbridge-dns-front", dns("front"), {}));  // kept
  host->addContainer(runningContainer("keelbridge-dns-gone", dns("gone"), {}));    // network gone
  auto stopped = runningContainer("keelbridge-dns-default", dns("default"), {});
  stopped.status = hostservice::RuntimeStatus::stopped;                    // not running
  host->addContainer(stopped);
  // The name has the same form as a forwarder's, but the labels are missing. Removal must go by
  // labels, or this container would be lost.
  host->addContainer(runningContainer("keelbridge-dns-app", {}, {}));      // not a forwarder

  CapturedLog log;
  NetworkDNSManager manager("/tmp/unused", 2054, host, log.logger);
  test::run(manager.adoptOrRemoveSidecarsFromPreviousRun());
  EXPECT_TRUE(host->container("keelbridge-dns-front"));
  EXPECT_FALSE(host->container("keelbridge-dns-gone"));
  EXPECT_FALSE(host->container("keelbridge-dns-default"));
  EXPECT_TRUE(host->container("keelbridge-dns-app"));

  // A host that cannot list: nothing removed, the caller is not failed.
  host->inject("container.list", hostservice::fake::Fault{hostservice::HostError(hostservice::ErrorCode::interrupted, "gone"), false, {}, 1});
  EXPECT_NO_THROW(test::run(manager.adoptOrRemoveSidecarsFromPreviousRun()));
}

// Networks as the bridge lists them; deletions recorded, some refused.
struct ScriptedNetworks : ClientNetworkProtocol {
  // The fixed answer of list(); remove() does not shorten it, so deletions show only in the
  // removed list.
  std::vector<Models::RESTNetworkSummary> networks;
  bool listFails = false;
  // Holds ids, not names: "stuck-id" is refused, while "stuck" would have no effect.
  std::set<std::string> refused;
  std::vector<std::string> removed;

  boost::asio::awaitable<std::vector<Models::RESTNetworkSummary>> list(std::optional<std::string>,
                                                                       spdlog::logger&) override {
    // The co_return below makes this a coroutine, so the exception surfaces when the result is
    // awaited, not at the call.
    if (listFails) throw std::runtime_error("interrupted");
    co_return networks;
  }
  boost::asio::awaitable<std::optional<Models::RESTNetworkSummary>> getNetwork(std::string, spdlog::logger&) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> remove(std::string id, spdlog::logger&) override {
    // The refusal comes before the recording, so a refused id never appears among the removed
    // ones.
    if (refused.contains(id)) throw std::runtime_error("network " + id + " is in use");
    removed.push_back(id);
    co_return;
  }
  boost::asio::awaitable<Models::RESTNetworkCreate> create(std::string, std::map<std::string, std::string>,
                                                           std::optional<std::string>, hostservice::NetworkMode,
                                                           spdlog::logger&) override {
    // With no co_return this is a plain function, and the exception leaves at the call itself.
    throw std::logic_error("unused");
  }
};

// An absent count leaves Containers unset, while 0 sets it to an empty map, so both forms of "no
// containers" can be tested. The id is the name plus "-id", which shows whether code uses one
// where it needs the other.
Models::RESTNetworkSummary network(const std::string& name, std::optional<std::size_t> containers) {
  Models::RESTNetworkSummary n{};
  n.Name = name;
  n.Id = name + "-id";
  if (containers) {
    n.Containers.emplace();
    for (std::size_t i = 0; i < *containers; ++i) (*n.Containers)["c" + std::to_string(i)] = {};
  }
  return n;
}

TEST(OrphanedNetworkReaper, RemovesUnusedNetworksButNeverDefault) {
  ScriptedNetworks networks;
  networks.networks = {network("default", std::nullopt), network("idle", std::nullopt), network("used", 1),
                       network("empty", 0), network("stuck", std::nullopt)};
  networks.refused = {"stuck-id"};
  // Both the unset and the empty container map count as unused, and the order of the list is kept.
  // "default" is left out by its name although it has no containers. "stuck" is still a candidate,
  // since a refusal shows only when removal is tried.
  EXPECT_EQ(OrphanedNetworkReaper::orphanedNetworkIDs(networks.networks),
            (std::vector<std::string>{"idle-id", "empty-id", "stuck-id"}));
  CapturedLog log;
  test::run(OrphanedNetworkReaper::reap(networks, *log.logger));
  // The refused network ends up as a log line with the error's text, and reap() still finishes
  // normally.
  EXPECT_EQ(networks.removed, (std::vector<std::string>{"idle-id", "empty-id"}));
  EXPECT_NE(log.out.str().find("[startup] reaped orphaned network idle-id"), std::string::npos);
  EXPECT_NE(log.out.str().find("[startup] failed to reap orphaned network stuck-id: network stuck-id is in use"),
            std::string::npos);

  // When the networks cannot be listed, reap() gives up without an exception and without a log
  // line.
  ScriptedNetworks failing;
  failing.listFails = true;
  CapturedLog quiet;
  EXPECT_NO_THROW(test::run(OrphanedNetworkReaper::reap(failing, *quiet.logger)));
  EXPECT_TRUE(quiet.out.str().empty());
}

}  // namespace
}  // namespace keelbridge
