// The network routes over the in-memory fake: subnet pinning and its retry, the existing-name
// rule, look-ups, deletes, and prune with and without filters.
#include "ResourceRoutesFixture.hpp"

#include "Clients/ClientNetworkService.hpp"
#include "DNS/NetworkDNSManager.hpp"
#include <spdlog/spdlog.h>
#include "Routes/Networks/NetworkCreateRoute.hpp"
#include "Routes/Networks/NetworkDeleteRoute.hpp"
#include "Routes/Networks/NetworkInspectRoute.hpp"
#include "Routes/Networks/NetworkListRoute.hpp"
#include "Routes/Networks/NetworkPruneRoute.hpp"
#include "Routes/Networks/SubnetAllocator.hpp"
#include "Utilities/Networks/NetworkReference.hpp"

namespace keelbridge::resource_test {
namespace {

using hostservice::ErrorCode;

TEST(SubnetAllocator, ThirdOctet) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"192.168.64.0/20", 64}, {"192.168.7.1", 7},    {"192.168.+9.0/24", 9}, {"192.168.-3.0/24", -3},
      {"10.0.0.0/8", {}},      {"192.168.x.0/24", {}}, {"192.168.5/24", {}},  {"192..168.5.0", 5},
      {"", {}},
  };
  for (const auto& [text, octet] : cases) EXPECT_EQ(SubnetAllocator::thirdOctet(text), octet) << text;
}

TEST(SubnetAllocator, NextFreeSubnet) {
  using SubnetAllocator::nextFreeSubnet;
  EXPECT_EQ(nextFreeSubnet({}, {}), "192.168.254.0/24");
  EXPECT_EQ(nextFreeSubnet({"192.168.254.0/24", "192.168.253.0/24", "10.0.0.0/8"}, {}), "192.168.252.0/24");
  EXPECT_EQ(nextFreeSubnet({"192.168.254.0/24"}, {253, 252}), "192.168.251.0/24");
  std::set<int> all;
  // Taking 17 to 254 leaves 16, the lowest octet on offer. Once 16 is taken too, the result is
  // nullopt; the search does not go on to 15.
  for (int x = 17; x <= 254; ++x) all.insert(x);
  EXPECT_EQ(nextFreeSubnet({}, all), "192.168.16.0/24");
  all.insert(16);
  EXPECT_EQ(nextFreeSubnet({}, all), std::nullopt);
}

// A shortened reference needs at least 12 characters: "backend-netw" has 12 and resolves,
// "backend-net" has 11 and does not, even though it starts only one ID. A whole ID matches at any
// length, as "web" does.
TEST(NetworkReference, ExactIdsThenTheOneIdAReferenceStarts) {
  const std::vector<std::string> ids = {"default",         "web",           "webapp-frontend-1", "backend-network",
                                        "frontend-network", "frontend-netlab", "production-db"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> found = {
      {"web", "web"},                            // exact wins over the IDs it starts
      {"webapp-front", "webapp-frontend-1"},     // the one ID it starts
      {"backend-netw", "backend-network"},       // as `docker network ls` prints it
      {"backend-network", "backend-network"},    // whole
      {"prod", std::nullopt},                    // starts shorter than a printed ID name no network
      {"production-d", "production-db"},
      {"backend-net", std::nullopt},
      {"webap", std::nullopt},
      {"nope", std::nullopt},
      {"", std::nullopt},
      {"Web", std::nullopt},  // IDs are matched as they are written
  };
  for (const auto& [reference, id] : found) EXPECT_EQ(NetworkReference::resolve(reference, ids), id) << reference;
  // Two IDs share these 12 characters, so resolve must throw instead of picking one. A normal
  // return would run into ADD_FAILURE.
  try {
    NetworkReference::resolve("frontend-net", ids);
    ADD_FAILURE() << "not ambiguous";
  } catch (const AmbiguousNetworkReference& e) {
    // The matches keep the order of the list passed in, with frontend-network ahead of
    // frontend-netlab, and are not sorted.
    EXPECT_EQ(e.matches(), (std::vector<std::string>{"frontend-network", "frontend-netlab"}));
    EXPECT_STREQ(e.what(), "ambiguous network reference frontend-net: matches frontend-network, frontend-netlab");
  }
}

TEST(NetworkCreateRoute, UnsupportedFieldsAndConflicts) {
  Models::NetworkIPAM ipam{"default", {{std::nullopt, "", "10.1.0.1", Models::StringMap{{"a", "10.1.0.9"}}},
                                      {"10.1.0.0/16", "10.1.0.0/24", std::nullopt, Models::StringMap{}}}};
  // The names are collected over both config entries: the gateway and auxiliary address come from
  // the first, the IP range from the second. The result is in alphabetical order, and Subnet is
  // not part of it.
  EXPECT_EQ(NetworkCreateRoute::unsupportedIPAMFields(ipam),
            (std::vector<std::string>{"AuxiliaryAddresses", "Gateway", "IPRange"}));
  EXPECT_TRUE(NetworkCreateRoute::unsupportedIPAMFields(std::nullopt).empty());
  // Matching ignores case, as "Address OVERLAP" shows. The word subnet alone is not enough:
  // "already exists on subnet" must stay false, or a name clash would be treated as a subnet
  // clash.
  const std::vector<std::pair<std::string, bool>> conflicts = {
      {"subnet 192.168.254.0/24 overlaps with network a", true}, {"Address OVERLAP", true},
      {"range in use", true}, {"network a already exists on subnet", false}, {"permission denied", false}};
  for (const auto& [text, conflict] : conflicts)
    EXPECT_EQ(NetworkCreateRoute::isSubnetConflict(std::make_exception_ptr(std::runtime_error(text))), conflict) << text;
}

// Registers the five network routes over the fake host. Tests send requests through call or
// create, then compare the answer with the host's own state through stored and with the published
// events.
class NetworkRoutes : public ResourceRoutes {
 protected:
  void SetUp() override {
    ResourceRoutes::SetUp();
    auto client = std::make_shared<ClientNetworkService>(host);
    registerVersionedRoute(app, "POST", "/networks/create", NetworkCreateRoute::handler(client));
    registerVersionedRoute(app, "GET", "/networks/{id}", NetworkInspectRoute::handler(client));
    registerVersionedRoute(app, "GET", "/networks", NetworkListRoute::handler(client));
    registerVersionedRoute(app, "POST", "/networks/prune", NetworkPruneRoute::handler(client));
    registerVersionedRoute(app, "DELETE", "/networks/{id}", NetworkDeleteRoute::handler(client));
  }

  Answer create(const Json& body) { return call("POST", "/v1.45/networks/create", body.dump()); }

  // Takes the host's mutex for the look-up and returns a copy, so the result stays valid after the
  // lock is released and does not follow later changes. An unknown ID gives nullopt.
  std::optional<hostservice::NetworkState> stored(const std::string& id) {
    std::lock_guard lock(host->mutex);
    auto it = host->networksById.find(id);
    if (it == host->networksById.end()) return std::nullopt;
    return it->second;
  }

  // The link is recorded only on the container: its snapshot lists the network by ID, and the
  // network entry itself is not touched. Each call needs its own container ID, but the address is
  // the same every time.
  void attach(const std::string& container, const std::string& network) {
    hostservice::ContainerSnapshot snapshot;
    snapshot.configuration.id = container;
    snapshot.status = hostservice::RuntimeStatus::running;
    hostservice::Attachment attachment;
    attachment.network = network;
    attachment.ipv4Address = "192.168.254.2/24";
    snapshot.networks.push_back(attachment);
    host->addContainer(snapshot);
  }
};

TEST_F(NetworkRoutes, CreatePinsSubnetsFromTheTop) {
  auto first = create({{"Name", "one"}, {"Labels", {{"Team_Name", "x"}}}, {"Scope", "ignored"}});
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_EQ(first.body, (Json{{"Id", "one"}, {"Warning", ""}}));
  // An IPAM section with an empty Config requests no subnet, so this network is pinned just like
  // one without IPAM.
  ASSERT_EQ(create({{"Name", "two"}, {"Internal", true}, {"IPAM", {{"Driver", "default"}, {"Config", Json::array()}}}}).status,
            201u);
  auto one = stored("one");
  auto two = stored("two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status.ipv4Subnet, "192.168.254.0/24");
  // The first network already holds 254, so the second gets 253. The two creates must therefore
  // stay in this order.
  EXPECT_EQ(two->status.ipv4Subnet, "192.168.253.0/24");
  EXPECT_EQ(one->configuration.mode, hostservice::NetworkMode::nat);
  EXPECT_EQ(two->configuration.mode, hostservice::NetworkMode::hostOnly);
  // Label keys are normalised for the host, here from Team_Name to team-name. The original
  // spelling is kept as JSON in a separate label, which is added only when a key had to change or
  // be recorded; the second network has no labels and so lacks it.
  EXPECT_EQ(one->configuration.labels.at("team-name"), "x");
  EXPECT_EQ(Json::parse(one->configuration.labels.at("keelbridge.label-original-keys")), (Json{{"team-name", "Team_Name"}}));
  EXPECT_FALSE(two->configuration.labels.count("keelbridge.label-original-keys"));
  // Both events say type=nat, although the second network was created in host-only mode.
  EXPECT_EQ(published(), (std::vector<std::string>{"network create one name=one type=nat", "network create two name=two type=nat"}));
}

TEST_F(NetworkRoutes, CreateWithARequestedSubnet) {
  auto answer = create({{"Name", "req"},
                        {"IPAM", {{"Driver", "default"},
                                  {"Config", {{{"Subnet", ""}}, {{"Subnet", "10.1.0.0/16"}, {"Gateway", "10.1.0.1"}}}}}}});
  ASSERT_EQ(answer.status, 201u) << answer.body;
  EXPECT_EQ(stored("req")->status.ipv4Subnet, "10.1.0.0/16");
  // With a subnet in the request there is nothing to allocate, so the host must not be asked for
  // its networks.
  EXPECT_EQ(host->callCount("network.list"), 0u);

  auto bogus = create({{"Name", "bad"}, {"IPAM", {{"Driver", "default"}, {"Config", {{{"Subnet", "bogus"}}}}}}});
  EXPECT_EQ(bogus.status, 400u);
  EXPECT_EQ(bogus.body["message"], "invalid subnet 'bogus'");
  EXPECT_FALSE(stored("bad"));
}

TEST_F(NetworkRoutes, CreateRefusals) {
  const std::vector<std::pair<Json, unsigned>> cases = {
      {Json::object(), 400u},                                                        // no Name
      {{{"Name", "x"}, {"Labels", {{"keelbridge.label-original-keys", "{}"}}}}, 400u},  // reserved label
      {{{"Name", "x"}, {"IPAM", {{"Config", Json::array()}}}}, 400u},                 // IPAM without Driver
      {{{"Name", "x"}, {"Internal", "yes"}}, 400u},                                   // wrong type
  };
  // Streaming the body into the failure text shows which row failed, since three of the four give
  // the same name.
  for (const auto& [body, status] : cases) EXPECT_EQ(create(body).status, status) << body;
  EXPECT_EQ(create({{"Name", "x"}, {"Labels", {{"keelbridge.label-original-keys", "{}"}}}}).body["message"],
            "Label key 'keelbridge.label-original-keys' is reserved for internal use");
  // The rows that have a name all use "x", so this one look-up shows that no refused request left
  // a network behind.
  EXPECT_FALSE(stored("x"));
}

TEST_F(NetworkRoutes, NamesAndSettingsTheHostRefusesAreTheClientsFault) {
  auto spaced = create({{"Name", "a b"}});
  EXPECT_EQ(spaced.status, 400u);
  EXPECT_EQ(spaced.body["message"], "invalid network name: a b");
  // The value alone is 5000 characters long. The answer must be a 400 carrying the host's error
  // text, and nothing may be stored.
  auto label = create({{"Name", "long-label"}, {"Labels", {{"k", std::string(5000, 'v')}}}});
  EXPECT_EQ(label.status, 400u);
  EXPECT_EQ(label.body["message"], "invalid_label_length");
  EXPECT_FALSE(stored("long-label"));
}

TEST_F(NetworkRoutes, CreateRetriesClashingPinnedSubnets) {
  // The last value is how many calls fail: five creates are refused and the sixth succeeds, which
  // gives the count of 6 below.
  host->inject("network.create",
               {hostError(ErrorCode::invalidState, "subnet overlaps with another network"), false, {}, 5});
  auto answer = create({{"Name", "late"}});
  ASSERT_EQ(answer.status, 201u) << answer.body;
  EXPECT_EQ(host->callCount("network.create"), 6u);
  ASSERT_TRUE(stored("late"));
  // Octets 254 down to 250 all start with 192.168.25, so a subnet without that prefix cannot be
  // one of the first five picks from the top.
  EXPECT_NE(stored("late")->status.ipv4Subnet.rfind("192.168.25", 0), 0u);  // the host's choice

  host->inject("network.create", {hostError(ErrorCode::internalError, "disk full"), false, {}, 1});
  auto failed = create({{"Name", "other"}});
  EXPECT_EQ(failed.status, 500u);
  // The counter runs on from the first create, so 7 means exactly one more attempt. An error that
  // is not a subnet clash ends the request at once.
  EXPECT_EQ(host->callCount("network.create"), 7u);  // not retried
}

TEST_F(NetworkRoutes, CreateOfAnExistingName) {
  ASSERT_EQ(create({{"Name", "dup"}}).status, 201u);
  // Drains the event of the first create, so that the empty list at the end speaks only for the
  // two repeats.
  published();
  // Repeating a name answers 201 with the existing network. The new labels and subnet are not
  // applied, as the still empty labels show. Only a different Internal setting turns the repeat
  // into a 409.
  auto same = create({{"Name", "dup"}, {"Labels", {{"other", "1"}}}, {"IPAM", {{"Driver", "d"}, {"Config", {{{"Subnet", "10.5.0.0/16"}}}}}}});
  EXPECT_EQ(same.status, 201u);
  EXPECT_EQ(same.body, (Json{{"Id", "dup"}, {"Warning", ""}}));
  EXPECT_TRUE(stored("dup")->configuration.labels.empty());
  auto internal = create({{"Name", "dup"}, {"Internal", true}});
  EXPECT_EQ(internal.status, 409u);
  EXPECT_EQ(internal.body["message"], "Network 'dup' already exists with a different Internal setting");
  EXPECT_TRUE(published().empty());
}

TEST_F(NetworkRoutes, InspectAndList) {
  ASSERT_EQ(create({{"Name", "a"}, {"Labels", {{"tier", "web"}}}}).status, 201u);
  ASSERT_EQ(create({{"Name", "b"}}).status, 201u);
  auto inspect = call("GET", "/v1.45/networks/a?verbose=true");
  ASSERT_EQ(inspect.status, 200u);
  EXPECT_EQ(inspect.body["Name"], "a");
  EXPECT_EQ(inspect.body["Labels"], (Json{{"tier", "web"}}));
  auto missing = call("GET", "/v1.45/networks/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body["message"], "Network not found");

  // Sorted so that the comparison does not depend on the order in which the host lists its
  // networks.
  auto names = [](const Answer& answer) {
    std::vector<std::string> out;
    for (const auto& n : answer.body) out.push_back(n["Name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The default network is there without being created by the test, so an unfiltered list has
  // three entries.
  EXPECT_EQ(names(call("GET", "/v1.45/networks")), (std::vector<std::string>{"a", "b", "default"}));
  // The encoded filter is {"label":["tier=web"]}. The next request uses the key bogus, which is
  // refused with 400 instead of being ignored.
  EXPECT_EQ(names(call("GET", "/v1.45/networks?filters=%7B%22label%22%3A%5B%22tier%3Dweb%22%5D%7D")),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(call("GET", "/v1.45/networks?filters=%7B%22bogus%22%3A%5B%22x%22%5D%7D").status, 400u);

  // Fails one listing only, to show that a host error becomes a 500 with a fixed prefix.
  host->inject("network.list", {hostError(ErrorCode::internalError, "down"), false, {}, 1});
  auto failed = call("GET", "/v1.45/networks");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body["message"].get<std::string>().rfind("Failed to list networks: ", 0), 0u);
}

TEST_F(NetworkRoutes, Delete) {
  ASSERT_EQ(create({{"Name", "gone"}}).status, 201u);
  published();
  EXPECT_EQ(call("DELETE", "/v1.45/networks/gone").status, 204u);
  EXPECT_FALSE(stored("gone"));
  EXPECT_EQ(published(), (std::vector<std::string>{"network destroy gone name=gone type=nat"}));

  auto missing = call("DELETE", "/v1.45/networks/gone");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body["message"], "Network not found");
  // Removing the built-in network is reported as a failed deletion with 500, not as a missing
  // network.
  auto builtIn = call("DELETE", "/v1.45/networks/default");
  EXPECT_EQ(builtIn.status, 500u);
  EXPECT_EQ(builtIn.body["message"].get<std::string>().rfind("Network deletion failed: ", 0), 0u);
  // The fault is armed for network.remove, so the create that follows is not affected and the
  // DELETE after it takes the failure.
  host->inject("network.remove", {hostError(ErrorCode::internalError, "NOT FOUND"), false, {}, 1});
  ASSERT_EQ(create({{"Name", "shy"}}).status, 201u);
  EXPECT_EQ(call("DELETE", "/v1.45/networks/shy").status, 500u);  // the match is case-sensitive
  EXPECT_TRUE(stored("shy"));
}

// Applies the reference rules through the routes. All five networks must exist first, since
// whether a short reference is unique or ambiguous depends on what else the host holds.
TEST_F(NetworkRoutes, IdsCutShortNameTheOneNetworkTheyStart) {
  for (const char* name : {"frontend-network", "frontend-netlab", "backend-network", "web", "webapp"})
    ASSERT_EQ(create({{"Name", name}}).status, 201u) << name;
  struct Case {
    const char* reference;
    unsigned status;
    std::string answer;  // the Name found, or the message
  };
  const Case cases[] = {
      {"web", 200u, "web"},                                   // an exact ID wins over the IDs it starts
      {"backend-netw", 200u, "backend-network"},              // what `docker network ls` prints
      {"frontend-net", 400u, "ambiguous network reference frontend-net: matches frontend-netlab, frontend-network"},
      {"front-end", 404u, "Network not found"},
      {"webap", 404u, "Network not found"},  // starts shorter than a printed ID match nothing
  };
  for (const auto& c : cases) {
    auto answer = call("GET", std::string("/v1.45/networks/") + c.reference);
    EXPECT_EQ(answer.status, c.status) << c.reference;
    // The answer column holds the Name for a 200 and the error message otherwise, so the status
    // decides which field is compared.
    EXPECT_EQ(answer.status == 200u ? answer.body["Name"] : answer.body["message"], c.answer) << c.reference;
  }
  published();
  EXPECT_EQ(call("DELETE", "/v1.45/networks/frontend-net").status, 400u);
  // An ambiguous reference must delete neither candidate.
  EXPECT_TRUE(stored("frontend-network") && stored("frontend-netlab"));
  // Only one ID starts with "backend", but seven characters are too few, so the network survives.
  // The 12 characters of the next request are enough.
  EXPECT_EQ(call("DELETE", "/v1.45/networks/backend").status, 404u);
  EXPECT_TRUE(stored("backend-network"));
  EXPECT_EQ(call("DELETE", "/v1.45/networks/backend-netw").status, 204u);
  EXPECT_FALSE(stored("backend-network"));
  // Only the one successful delete is published, and under the full ID rather than the shortened
  // reference.
  EXPECT_EQ(published(), (std::vector<std::string>{"network destroy backend-network name=backend-network type=nat"}));
}

TEST_F(NetworkRoutes, PruneRemovesOnlyUnusedNetworksWithoutFilters) {
  // Absent, empty and "{}" filters all keep networks with containers attached.
  for (const std::string query : {"", "?filters=", "?filters=%7B%7D"}) {
    ASSERT_EQ(create({{"Name", "used"}}).status, 201u);
    ASSERT_EQ(create({{"Name", "idle"}, {"Labels", {{"keep", "1"}}}}).status, 201u);
    // The query lengths are 0, 9 and 15, so the rounds use the separate container IDs c-0, c-9 and
    // c-15.
    attach("c-" + std::to_string(query.size()), "used");
    // Drops the create events so that the list below holds only what prune publishes.
    published();
    auto answer = call("POST", "/v1.45/networks/prune" + query);
    ASSERT_EQ(answer.status, 200u) << query;
    EXPECT_EQ(answer.body, (Json{{"NetworksDeleted", {"idle"}}, {"Errors", Json::object()}})) << query;
    EXPECT_TRUE(stored("used")) << query;
    // One destroy event per removed network comes first, then a single prune summary. The summary
    // has no network ID, hence the two spaces after the word prune.
    EXPECT_EQ(published(), (std::vector<std::string>{"network destroy idle name=idle type=nat",
                                                      "network prune  reclaimed=0"}));
    // Tidies up for the next round. Its answer is not checked, and create also answers 201 for a
    // name that still exists, so the round starts the same either way.
    call("DELETE", "/v1.45/networks/used");
  }
}

TEST_F(NetworkRoutes, PruneWithFiltersAndFailures) {
  ASSERT_EQ(create({{"Name", "a"}, {"Labels", {{"keep", "1"}}}}).status, 201u);
  ASSERT_EQ(create({{"Name", "b"}}).status, 201u);
  ASSERT_EQ(create({{"Name", "c"}}).status, 201u);
  // The filter is {"label":["keep"]}. A bare key matches whatever the value, here "1", so only the
  // labelled network goes.
  auto labelled = call("POST", "/v1.45/networks/prune?filters=%7B%22label%22%3A%5B%22keep%22%5D%7D");
  EXPECT_EQ(labelled.body, (Json{{"NetworksDeleted", {"a"}}, {"Errors", Json::object()}}));
  // One removal fails, and the checks expect it to hit b, so they rely on prune reaching b before
  // c. The failure is listed under b's ID, and prune still goes on to c and answers 200.
  host->inject("network.remove", {hostError(ErrorCode::invalidState, "busy"), false, {}, 1});
  auto answer = call("POST", "/v1.45/networks/prune");
  ASSERT_EQ(answer.status, 200u);
  // A braced Json with one string is a one-element array, so this compares with ["c"] and not with
  // the plain string.
  EXPECT_EQ(answer.body["NetworksDeleted"], (Json{"c"}));
  EXPECT_EQ(answer.body["Errors"].size(), 1u);
  EXPECT_TRUE(answer.body["Errors"].contains("b"));
  EXPECT_EQ(call("POST", "/v1.45/networks/prune?filters=notjson").status, 400u);
  // The filter here is {"until":["1h"]}. It is refused like the text that is not JSON, and neither
  // request may prune: b must still be there for the next call.
  EXPECT_EQ(call("POST", "/v1.45/networks/prune?filters=%7B%22until%22%3A%5B%221h%22%5D%7D").status, 400u);

  // The injected failure is used up, so the network that was busy can now be removed.
  EXPECT_EQ(call("POST", "/v1.45/networks/prune").body["NetworksDeleted"], (Json{"b"}));
  // With only the default network left, prune removes nothing and does not list that network as an
  // error either.
  auto onlyDefault = call("POST", "/v1.45/networks/prune");
  EXPECT_EQ(onlyDefault.body, (Json{{"NetworksDeleted", Json::array()}, {"Errors", Json::object()}}));
}

}  // namespace
}  // namespace keelbridge::resource_test

namespace keelbridge::resource_test {
namespace {

TEST_F(NetworkRoutes, DeleteAndPruneRemoveTheForwarderFirst) {
  auto manager = std::make_shared<NetworkDNSManager>("/nonexistent-keelbridge-test", 2054, host, spdlog::default_logger());
  // The routes find the manager through the app's storage, so it has to be set before the
  // requests. The other network tests run without one.
  app.storage().set<NetworkDNSManagerKey>(manager);
  // Builds a running container that looks like a network's forwarder: its ID comes from
  // containerId and its labels name the role and the network. It lists no attachment, so it does
  // not make the network count as used.
  auto forwarder = [&](const std::string& network) {
    hostservice::ContainerSnapshot s;
    s.configuration.id = NetworkDNSManager::containerId(network);
    s.configuration.labels = {{"keelbridge.role", "dns"}, {"keelbridge.network", network}};
    s.status = hostservice::RuntimeStatus::running;
    host->addContainer(s);
  };
  ASSERT_EQ(create({{"Name", "gone"}}).status, 201u);
  ASSERT_EQ(create({{"Name", "idle"}}).status, 201u);
  forwarder("gone");
  forwarder("idle");
  EXPECT_EQ(call("DELETE", "/v1.45/networks/gone").status, 204u);
  // The literal ID is what containerId gives for "gone". Deleting the network must take its
  // forwarder along, and the prune below must do the same for "idle".
  EXPECT_FALSE(host->container("keelbridge-dns-gone"));
  auto pruned = call("POST", "/v1.45/networks/prune");
  EXPECT_EQ(pruned.body["NetworksDeleted"], (Json{"idle"}));
  EXPECT_FALSE(host->container("keelbridge-dns-idle"));
}

}  // namespace
}  // namespace keelbridge::resource_test
