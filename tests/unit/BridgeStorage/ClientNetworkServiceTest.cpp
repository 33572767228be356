/*
 * Exercises ClientNetworkService against an in-memory fake host, covering summaries, listing,
 * filtering, lookup, creation, deletion and recovery from a lost connection. Tests seed the host's
 * network table and containers, drive the service's operations through run(), then check the
 * returned records, the host's stored state or the captured log text. The fixture's host, service
 * and log are shared by the steps of one test, so later steps see networks and log lines left by
 * earlier ones. The summary test needs no host, because it converts a hand-built record directly.
 */
#include "Clients/ClientNetworkService.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

#include "StorageTestSupport.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using keelbridge::ClientNetworkService;
using keelbridge::DockerContainerID;
using keelbridge::LabelNormalization;
using storage_test::run;
using ::testing::HasSubstr;

namespace {

using Labels = std::map<std::string, std::string>;

// Puts the subnet and gateway on the status side alone, so a test can add a configured subnet and
// see which of the two wins.
hostservice::NetworkState network(const std::string& id, std::optional<std::int64_t> createdMs, Labels labels = {},
                                  hostservice::NetworkMode mode = hostservice::NetworkMode::nat) {
  hostservice::NetworkState n;
  n.configuration.id = id;
  n.configuration.mode = mode;
  // Without a time the creation date keeps its default, which the summary test expects to see
  // printed as the epoch.
  if (createdMs) n.configuration.creationDate = hostservice::Timestamp(std::chrono::milliseconds(*createdMs));
  n.configuration.labels = std::move(labels);
  n.status.ipv4Subnet = "10.9.0.0/24";
  n.status.ipv4Gateway = "10.9.0.1";
  return n;
}

// Builds a running container with one attachment per named network, in the order given.
hostservice::ContainerSnapshot container(const std::string& id, std::vector<std::string> networks, Labels labels = {}) {
  hostservice::ContainerSnapshot c;
  c.configuration.id = id;
  c.configuration.labels = std::move(labels);
  c.status = hostservice::RuntimeStatus::running;
  int host = 2;
  for (const auto& n : networks) {
    hostservice::Attachment a;
    a.network = n;
    a.ipv4Address = "10.9.0." + std::to_string(host++) + "/24";
    c.networks.push_back(a);
  }
  return c;
}

class NetworkServiceTest : public ::testing::Test {
 protected:
  // Replaces the whole table, dropping whatever the fake host held before, so list results contain
  // just the networks given here.
  void setNetworks(std::vector<hostservice::NetworkState> networks) {
    std::lock_guard lock(host->mutex);
    host->networksById.clear();
    for (auto& n : networks) host->networksById[n.id()] = n;
  }

  // Keeps the order the service returns, so comparisons with this result check order as well as
  // membership.
  std::vector<std::string> names(const std::optional<std::string>& filters) {
    std::vector<std::string> out;
    for (auto& n : run(service.list(filters, logger))) out.push_back(n.Name);
    return out;
  }

  // Declaration order matters here: the service is constructed from host, and the logger reference
  // binds to a member of log, so host and log must come first.
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  ClientNetworkService service{host};
  storage_test::LogCapture log;
  spdlog::logger& logger = log.logger;
};

}  // namespace

TEST(NetworkSummary, FieldsFromTheHostRecord) {
  // Stores the label as a normalised key plus the mapping back to the original. The summary must
  // return Team_Name and hide the mapping label itself.
  auto stored = LabelNormalization::sanitize({{"Team_Name", "x"}});
  stored[LabelNormalization::originalKeysLabel] = *LabelNormalization::buildMapping({{"Team_Name", "x"}});
  // A host-only network is reported as Internal, while its driver still reads "nat".
  auto n = ClientNetworkService::summary(network("backend", 1714566896789, stored, hostservice::NetworkMode::hostOnly));
  EXPECT_EQ(n.Name, "backend");
  EXPECT_EQ(n.Id, "backend");
  // 1714566896789 ms is 12:34:56 on 1 May 2024 plus 789 ms, and the milliseconds are kept.
  EXPECT_EQ(n.Created, "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(n.Driver, "nat");
  EXPECT_TRUE(n.Internal);
  EXPECT_TRUE(n.EnableIPv4);
  EXPECT_FALSE(n.EnableIPv6);
  EXPECT_EQ(n.Scope, "local");
  EXPECT_EQ(n.Labels, (Labels{{"Team_Name", "x"}}));
  EXPECT_EQ(n.Subnet, "10.9.0.0/24");
  EXPECT_EQ(n.Gateway, "10.9.0.1");
  ASSERT_EQ(n.IPAM.Config.size(), 1u);
  EXPECT_EQ(n.IPAM.Driver, "default");
  EXPECT_EQ(n.IPAM.Config[0].Subnet, "10.9.0.0/24");
  EXPECT_FALSE(n.IPAM.Config[0].IPRange);
  EXPECT_FALSE(n.Containers);

  // The host date is the epoch here, so the label supplies the time, read as seconds: 1700000000
  // gives 22:13:20 on 14 November 2023.
  EXPECT_EQ(ClientNetworkService::summary(network("old", 0, {{"keelbridge.creation-timestamp", "1700000000"}})).Created,
            "2023-11-14T22:13:20.000Z");
  // With neither a date nor the label, the epoch is printed without a fraction, unlike the dates
  // above.
  EXPECT_EQ(ClientNetworkService::summary(network("none", std::nullopt)).Created, "1970-01-01T00:00:00Z");

  auto configured = network("pinned", 1);
  configured.configuration.ipv4Subnet = "10.20.0.0/16";
  configured.status.ipv6Subnet = "fd00::/64";
  auto p = ClientNetworkService::summary(configured);
  EXPECT_EQ(p.Subnet, "10.20.0.0/16");
  EXPECT_TRUE(p.EnableIPv6);
}

TEST_F(NetworkServiceTest, ListAttachesContainersButNotDnsForwarders) {
  setNetworks({network("front", 1), network("back", 1)});
  host->addContainer(container("web", {"front", "back"}));
  host->addContainer(container("db", {"back"}));
  host->addContainer(container("keelbridge-dns-back", {"back"}, {{"keelbridge.role", "dns"}}));
  auto networks = run(service.list(std::nullopt, logger));
  ASSERT_EQ(networks.size(), 2u);
  // Picks the two records by name, so this test does not depend on list order.
  const auto& back = networks[0].Name == "back" ? networks[0] : networks[1];
  const auto& front = networks[0].Name == "front" ? networks[0] : networks[1];
  ASSERT_TRUE(back.Containers);
  // Three containers are attached to back, but the DNS forwarder is left out of the count.
  EXPECT_EQ(back.Containers->size(), 2u);
  // Keyed by Docker ID, named by the container's name.
  auto dockerId = [&](const std::string& name) { return DockerContainerID::hexId(*host->container(name)); };
  EXPECT_EQ(back.Containers->at(dockerId("db")).IPv4Address, "10.9.0.2/24");
  EXPECT_EQ(back.Containers->at(dockerId("web")).Name, "web");
  ASSERT_TRUE(front.Containers);
  EXPECT_EQ(front.Containers->size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("debug Container web attached to network front (ID: front)"));
}

TEST_F(NetworkServiceTest, Filters) {
  // With "web" attached to frontend alone, backend and empty are the dangling networks.
  setNetworks({network("frontend", 1, {{"env", "a=b"}, {"team", "x"}}), network("backend", 1, {{"Team_Key", "y"}}),
               network("empty", 1)});
  host->addContainer(container("web", {"frontend"}));
  // Name and id match any part, ignoring case, while label keys are case-sensitive. A label splits
  // at its first "=", so "env=a=b" asks for the value "a=b" and "env=a" finds nothing. An
  // unreadable dangling value or filter text leaves the list unfiltered. An unknown key is ignored
  // beside a known one, but alone it empties the result.
  struct Case {
    std::optional<std::string> filters;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, {"backend", "empty", "frontend"}},
      {R"({"dangling":["true"]})", {"backend", "empty"}},
      {R"({"dangling":["T"]})", {"backend", "empty"}},
      {R"({"dangling":["1"]})", {"backend", "empty"}},
      {R"({"dangling":["false"]})", {"frontend"}},
      {R"({"dangling":["maybe"]})", {"backend", "empty", "frontend"}},
      {R"({"bogus":["x"]})", {}},
      {R"({"bogus":["x"],"name":["end"]})", {"backend", "frontend"}},
      {R"({"name":{"front":true}})", {"backend", "empty", "frontend"}},  // map form: not read
      {"not json", {"backend", "empty", "frontend"}},
      {R"({"name":["ONTE"]})", {"frontend"}},
      {R"({"id":["CKE"]})", {"backend"}},
      {R"({"name":[]})", {"backend", "empty", "frontend"}},
      {R"({"driver":["NAT"]})", {"backend", "empty", "frontend"}},
      {R"({"driver":["bridge"]})", {}},
      {R"({"type":["builtin"]})", {}},
      {R"({"type":["custom"]})", {"backend", "empty", "frontend"}},
      {R"({"scope":["loc"]})", {"backend", "empty", "frontend"}},
      {R"({"label":["team"]})", {"frontend"}},
      {R"({"label":["team_key"]})", {}},
      {R"({"label":["env=a=b"]})", {"frontend"}},
      {R"({"label":["env=a"]})", {}},
      {R"({"label":["team="]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.filters), c.expected) << c.filters.value_or("<none>");
  // The log gathers lines from all the cases, so these checks must follow the loop.
  EXPECT_THAT(log.text(), HasSubstr("info All filter keys are unknown: [\"bogus\"]. Returning empty result."));
  EXPECT_THAT(log.text(), HasSubstr("debug Excluding network frontend (ID: frontend) due to: dangling mismatch"));
}

TEST_F(NetworkServiceTest, LookUpCreateAndDelete) {
  setNetworks({network("default", 1)});
  auto reply = run(service.create("apps", {{"keelbridge.creation-timestamp", "1"}}, std::string("10.30.0.0/24"),
                                  hostservice::NetworkMode::nat, logger));
  EXPECT_EQ(reply.Id, "apps");
  EXPECT_EQ(reply.Warning, "");
  {
    // The inner block releases the lock before the service is called again, since those calls
    // reach the same fake host.
    std::lock_guard lock(host->mutex);
    const auto& stored = host->networksById.at("apps").configuration;
    EXPECT_EQ(stored.ipv4Subnet, "10.30.0.0/24");
    EXPECT_EQ(stored.plugin, "container-network-vmnet");
    EXPECT_EQ(stored.labels.at("keelbridge.creation-timestamp"), "1");
  }
  // An IPv4 prefix has at most 32 bits, so /33 is refused with an error.
  EXPECT_THROW(run(service.create("bad", {}, std::string("10.30.0.0/33"), hostservice::NetworkMode::nat, logger)),
               hostservice::HostError);

  EXPECT_TRUE(run(service.getNetwork("apps", logger)));
  EXPECT_FALSE(run(service.getNetwork("app", logger)));  // shorter than a printed ID: whole names only
  EXPECT_FALSE(run(service.getNetwork("appsx", logger)));
  run(service.create("apps-frontend-1", {}, std::nullopt, hostservice::NetworkMode::nat, logger));
  // "apps-fronten" has 12 characters, the length of a printed short ID, so it may match as a
  // prefix. "apps" does not start with it, which leaves one candidate.
  auto cut = run(service.getNetwork("apps-fronten", logger));  // an ID cut short names the one network it starts
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Id, "apps-frontend-1");

  run(service.remove("apps", logger));
  EXPECT_FALSE(run(service.getNetwork("apps", logger)));
  EXPECT_THAT(log.text(), HasSubstr("debug Deleted network with id: apps"));
  // Removing a network that is already gone is an error, not a silent success.
  EXPECT_THROW(run(service.remove("apps", logger)), hostservice::HostError);
}

TEST_F(NetworkServiceTest, AnInterruptedConnectionIsRebuiltOnce) {
  setNetworks({network("default", 1)});
  // One injected failure hits the first attempt; the service reconnects and its second attempt
  // succeeds, so the caller sees a normal list.
  host->inject("network.list", {.error = hostservice::HostError(hostservice::ErrorCode::interrupted, "connection lost")});
  EXPECT_EQ(names(std::nullopt), std::vector<std::string>{"default"});
  EXPECT_EQ(service.networkClient()->reconnectCount(), 1);

  // Two failures use up both the first attempt and the retry, so the error reaches the caller.
  host->inject("network.list", {.error = hostservice::HostError(hostservice::ErrorCode::interrupted, "lost"), .times = 2});
  EXPECT_THROW(names(std::nullopt), hostservice::HostError);
}
