/*
 * Builds container snapshots in memory and checks which of them the static list functions of
 * ClientContainerService keep, and in what order. Small helpers take a snapshot by value and
 * return the changed copy, so their calls can be nested while a record is built. The plain tests
 * hand such records straight to withoutDNSSidecars, listing or filterContainers and compare the
 * resulting ids. The last test goes through the fixture's in-memory host instead, to check how the
 * service fetches its records.
 */
#include "ContainerServiceFixture.hpp"

#include "Utilities/Bridge/DockerContainerID.hpp"

namespace container_test {
namespace {

using keelbridge::DockerFilters;

std::vector<std::string> ids(const std::vector<ContainerSnapshot>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.configuration.id);
  return out;
}

ContainerSnapshot withPort(ContainerSnapshot s, std::uint16_t host, std::uint16_t container, const char* proto) {
  hostservice::PublishPort p;
  p.hostPort = host;
  p.containerPort = container;
  p.proto = proto;
  s.configuration.publishedPorts.push_back(p);
  return s;
}

ContainerSnapshot onNetwork(ContainerSnapshot s, const std::string& network) {
  hostservice::Attachment a;
  a.network = network;
  s.networks.push_back(a);
  return s;
}

ContainerSnapshot createdAt(ContainerSnapshot s, const std::string& seconds) {
  // The creation date travels as a label holding seconds as text. A snapshot without it has no
  // date, and before and since then go by name.
  s.configuration.labels["keelbridge.creation-timestamp"] = seconds;
  return s;
}

// A small population covering every field the filters read.
std::vector<ContainerSnapshot> population() {
  auto web = withPort(onNetwork(snapshot("myweb1", RuntimeStatus::running, {{"app", "web"}, {"tier", "front"}}), "frontnet"), 8080, 80, "tcp");
  web = createdAt(std::move(web), "1700000100.0");
  auto db = onNetwork(snapshot("db", RuntimeStatus::stopped, {{"app", "db"}, {"my-label", "x"}}), "backnet");
  db = createdAt(std::move(db), "1700000000.0");
  // Separates db from fresh: the table below expects db under status exited and exit code 0, but
  // fresh, which has no start date, under created.
  db.startedDate = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));  // it has run
  db.configuration.image.reference = "docker.io/library/postgres:16";
  auto fresh = createdAt(snapshot("fresh", RuntimeStatus::unknown, {{"com.docker.swarm.task.id", "t1"}}), "1700000200.0");
  auto leaving = withPort(snapshot("leaving", RuntimeStatus::stopping), 53, 5353, "udp");
  leaving.configuration.platform.os = "windows";
  // The expected lists below rely on this order, since filtering keeps the order of its input.
  return {web, db, fresh, leaving};
}

TEST(ContainerListing, RunningOnlyUnlessAllWantedAndNoForwardersOrPlugins) {
  auto records = population();
  records.push_back(snapshot("dns1", RuntimeStatus::running, {{"keelbridge.role", "dns"}}));
  // The role is compared with case, so DNS in capitals does not mark a forwarder and dnsUpper
  // stays listed.
  records.push_back(snapshot("dnsUpper", RuntimeStatus::running, {{"keelbridge.role", "DNS"}}));
  records.push_back(snapshot("plugin1", RuntimeStatus::running, {{"com.apple.container.plugin", "builder"}}));
  auto visible = ClientContainerService::withoutDNSSidecars(records);
  // plugin1 is running yet missing here: listing drops plugins when no label filter names their
  // key. withoutDNSSidecars leaves it in, which the loop below relies on.
  EXPECT_EQ(ids(ClientContainerService::listing(visible, false, {})), (std::vector<std::string>{"myweb1", "dnsUpper"}));
  EXPECT_EQ(ids(ClientContainerService::listing(visible, true, {})),
            (std::vector<std::string>{"myweb1", "db", "fresh", "leaving", "dnsUpper"}));

  // Plugins stay unless a label filter names the plugin key; the label test then applies.
  for (std::string value : {"com.apple.container.plugin", "com.apple.container.plugin=builder", "com.apple.container.plugin!=x"}) {
    DockerFilters f{{"label", {value}}};
    // True for all three spellings, so plugins get as far as the label test; with "!=x" no record
    // passes that test and the list is empty.
    EXPECT_TRUE(ClientContainerService::namesPluginLabel({value})) << value;
    auto listed = ids(ClientContainerService::listing(visible, true, f));
    bool expected = value.find("!=") == std::string::npos;  // the list's label test has no "!="
    EXPECT_EQ(listed, expected ? std::vector<std::string>{"plugin1"} : std::vector<std::string>{}) << value;
  }
  // A key that is merely the start of the plugin key does not count.
  EXPECT_FALSE(ClientContainerService::namesPluginLabel({"com.apple.container"}));
  EXPECT_FALSE(ClientContainerService::namesPluginLabel({}));
}

TEST(ContainerListing, EveryFilterKey) {
  auto all = population();
  auto webId = keelbridge::DockerContainerID::hexId(all[0]);
  // For before and since the reference may be a prefix: "myw" finds myweb1, dated 1700000100. Only
  // fresh (1700000200) is later; leaving has no date and sorts ahead of myweb1 by name, so since
  // drops it. The id filter takes no such name prefix.
  struct Case {
    DockerFilters filters;
    std::vector<std::string> expected;
  };
  // Values of one key are alternatives for status and name, but label and network need each value:
  // app with tier=front leaves only myweb1, frontnet with backnet leaves nothing. Different keys
  // must hold together, as in the last row. An empty value list matches nothing for status and
  // name, yet everything for label and network.
  std::vector<Case> cases{
      {{{"status", {"created"}}}, {"fresh"}},
      {{{"status", {"exited"}}}, {"db", "leaving"}},
      {{{"status", {"running", "paused"}}}, {"myweb1"}},
      {{{"status", {}}}, {}},
      {{{"exited", {"0"}}}, {"db"}},
      {{{"exited", {"1"}}}, {}},
      {{{"exited", {}}}, {"db"}},
      {{{"label", {"app=web"}}}, {"myweb1"}},
      {{{"label", {"app"}}}, {"myweb1", "db"}},
      {{{"label", {"app", "tier=front"}}}, {"myweb1"}},
      {{{"label", {"My_Label=x"}}}, {"db"}},
      {{{"label", {}}}, {"myweb1", "db", "fresh", "leaving"}},
      {{{"name", {"web"}}}, {"myweb1"}},
      {{{"name", {"^/db$"}}}, {"db"}},
      {{{"name", {"(unclosed"}}}, {}},
      {{{"name", {"(unclosed", "^f"}}}, {"fresh"}},
      {{{"name", {std::string(5000, 'a')}}}, {}},
      {{{"name", {}}}, {}},
      {{{"id", {webId.substr(0, 12)}}}, {"myweb1"}},
      {{{"id", {"myweb1"}}}, {"myweb1"}},
      {{{"id", {"myw"}}}, {}},
      {{{"ancestor", {"docker.io/library/postgres:16"}}}, {"db"}},
      {{{"ancestor", {"postgres:16"}}}, {}},
      {{{"before", {"fresh"}}}, {"myweb1", "db"}},
      {{{"since", {"db"}}}, {"myweb1", "fresh", "leaving"}},  // leaving: no date, name order
      {{{"since", {"myw"}}}, {"fresh"}},
      {{{"before", {"nothing"}}}, {}},
      {{{"health", {"healthy"}}}, {"myweb1", "db", "fresh", "leaving"}},
      {{{"volume", {"data"}}}, {}},
      {{{"expose", {"80"}}}, {"myweb1"}},
      {{{"expose", {"80/udp"}}}, {}},
      {{{"expose", {"5353/udp"}}}, {"leaving"}},
      {{{"publish", {"8080"}}}, {"myweb1"}},
      {{{"publish", {"8080:80"}}}, {"myweb1"}},
      {{{"isolation", {"process"}}}, {"myweb1", "db", "fresh"}},
      {{{"isolation", {"hyperv"}}}, {"leaving"}},
      {{{"isolation", {"default"}}}, {}},
      {{{"is-task", {"true"}}}, {"fresh"}},
      {{{"is-task", {"1"}}}, {}},
      {{{"network", {"frontnet"}}}, {"myweb1"}},
      {{{"network", {"frontnet", "backnet"}}}, {}},
      {{{"network", {}}}, {"myweb1", "db", "fresh", "leaving"}},
      {{{"unknown-key", {"x"}}}, {"myweb1", "db", "fresh", "leaving"}},
      {{{"status", {"running", "exited"}}, {"label", {"app"}}}, {"myweb1", "db"}},
  };
  // A name pattern that does not compile is passed over without an error: "(unclosed" alone finds
  // nothing, while "(unclosed" with "^f" still finds fresh.
  for (const auto& c : cases) {
    // The records serve twice: as the list to filter and as the set in which before and since look
    // up their reference.
    auto got = ids(ClientContainerService::filterContainers(all, c.filters, all));
    EXPECT_EQ(got, c.expected) << "filters: " << c.filters.begin()->first;
  }
}

TEST(ContainerListing, BeforeSinceFallBackToNameOrderWithoutDates) {
  std::vector<ContainerSnapshot> all{snapshot("alpha"), snapshot("beta"), snapshot("gamma")};
  EXPECT_EQ(ids(ClientContainerService::filterContainers(all, {{"before", {"beta"}}}, all)),
            (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(ids(ClientContainerService::filterContainers(all, {{"since", {"beta"}}}, all)),
            (std::vector<std::string>{"gamma"}));
  // The reference set is where before/since look: a stopped reference still counts when only
  // running containers are listed.
  auto running = snapshot("zulu", RuntimeStatus::running);
  all.push_back(running);
  // gamma also follows beta but is stopped, so only zulu is left.
  EXPECT_EQ(ids(ClientContainerService::listing(all, false, {{"since", {"beta"}}})), (std::vector<std::string>{"zulu"}));
}

TEST_F(ContainerServiceTest, ListAsksTheHostOnceAndDropsForwarders) {
  for (auto& s : population()) add(s);
  add(snapshot("dns1", RuntimeStatus::running, {{"keelbridge.role", "dns"}}));
  auto listed = run(service.list(true, {}));
  // The four records of population(); dns1 is on the host but not in the answer.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(host->callCount("container.list"), 1u);
  // A failing host must surface as its own error, not as an empty list.
  host->inject("container.list", {HostError(ErrorCode::internalError, "down")});
  EXPECT_THROW(run(service.list(true, {})), HostError);
}

}  // namespace
}  // namespace container_test
