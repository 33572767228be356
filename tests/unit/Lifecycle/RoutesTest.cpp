// The container routes' answers against the in-memory host: statuses and messages per route.

#include "LifecycleFixture.hpp"

#include "Routes/Containers/ContainerDeleteRoute.hpp"
#include "Routes/Containers/ContainerInspectRoute.hpp"
#include "Routes/Containers/ContainerListRoute.hpp"
#include "Routes/Containers/ContainerPruneRoute.hpp"
#include "Routes/Containers/ContainerRenameRoute.hpp"
#include "Routes/Containers/ContainerRestartRoute.hpp"
#include "Routes/Containers/ContainerStartRoute.hpp"
#include "Routes/Containers/ContainerStopRoute.hpp"
#include "Routes/Containers/ContainerUpdateRoute.hpp"
#include "Routes/Containers/ContainerWaitRoute.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

using namespace lifecycle_test;
using namespace keelbridge;

namespace {

// Calls the container route handlers directly through `call()` against an in-memory host and
// compares status, message, JSON and published events. The constructor seeds that host with a
// stopped and a running container, and tests add their own where they need other states. Besides
// the host, the routes read and write stores reached through `shared()`, so a test seeds or clears
// the entries its answer depends on before it calls a handler. Containers are addressed by native
// name or by a prefix of the hex Docker id, and the expected JSON uses the Docker forms, such as
// "/rt-stopped" for the name.
class Routes : public LifecycleTest {
 protected:
  Routes() {
    // Has to come before the `remove` below and before any update route runs, as both work on this
    // same store.
    RestartPolicyOverrideStore::shared().configure(dir.path() / "data");
    auto stopped = snapshot("rt-stopped");
    // `emplace_back` returns the new element, so the network is named in place. The list test
    // reads it back as NetworkMode "default" while NetworkSettings stays empty, because this
    // container is not running.
    stopped.configuration.networks.emplace_back().network = "default";  // as a create makes it
    host->addContainer(stopped);
    host->addContainer(snapshot("rt-running", RuntimeStatus::running));
    // The id is derived from the host's own record, so the container must have been added first.
    stoppedId = DockerContainerID::hexId(*host->container("rt-stopped"));
    RestartPolicyOverrideStore::shared().remove(stoppedId);  // the store outlives each test
  }
  // Full hex id of rt-stopped. It is the key of its restart policy override, and tests cut 12 or
  // 10 characters from it to address the container by a short id.
  std::string stoppedId;
};

// The rows run in order on one host, so a refused request must leave no trace: the update rows
// still find "rt-stopped" by name after three rename rows were turned down for it. Only the last
// update row is accepted.
TEST_F(Routes, AnswersTable) {
  auto client = std::static_pointer_cast<ClientContainerProtocol>(service);
  // Rows pin down which check wins and where a limit lies. A resource alone, such as Memory, is
  // refused with 400, while NanoCpus next to a valid RestartPolicy passes with 200. Null members
  // count as absent, hence "Nothing to update", but a PidsLimit of 0 counts as given and is
  // refused.
  struct Case {
    const char* name;
    RouteHandler handler;
    // May be a native name or an unknown one; empty for prune, which addresses no single
    // container.
    std::string id;
    // Raw query text, still percent-encoded: the prune row's filters value decodes to
    // {"status":["x"]}. The name "//" in the rename row counts as empty, so slashes alone do not
    // make a name.
    std::string query;
    // The row with "not json" and an unknown id expects 404, which shows that the container is
    // looked up before the body is judged.
    std::string body;
    unsigned status;
    std::string message;  // contained in the answer's message; empty: not checked
  } cases[] = {
      {"start unknown", ContainerStartRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"stop unknown", ContainerStopRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"stop stopped", ContainerStopRoute::handler(client), "rt-stopped", "", "", 304, ""},
      {"stop bad t", ContainerStopRoute::handler(client), "rt-running", "t=abc", "", 400, "not a valid integer"},
      {"stop t out of range", ContainerStopRoute::handler(client), "rt-running", "t=99999999999", "", 400,
       "out of range"},
      {"kill unknown", ContainerKillRoute::handler(client), "nosuch", "", "", 404, "container nosuch not found"},
      {"kill stopped", ContainerKillRoute::handler(client), "rt-stopped", "", "", 409,
       "container rt-stopped is not running"},
      {"inspect unknown", ContainerInspectRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"restart unknown", ContainerRestartRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"delete unknown", ContainerDeleteRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"delete running", ContainerDeleteRoute::handler(client), "rt-running", "", "", 409,
       "cannot remove container \"rt-running\": container is running"},
      {"delete bad force", ContainerDeleteRoute::handler(client), "rt-running", "force=yes", "", 400, ""},
      {"rename empty", ContainerRenameRoute::handler(client), "rt-stopped", "name=//", "", 400,
       "Neither old nor new names may be empty"},
      {"rename invalid", ContainerRenameRoute::handler(client), "rt-stopped", "name=a", "", 400,
       "Invalid container name (a)"},
      {"rename taken", ContainerRenameRoute::handler(client), "rt-stopped", "name=/rt-running", "", 409,
       "Conflict. The container name \"/rt-running\" is already in use."},
      {"rename unknown", ContainerRenameRoute::handler(client), "nosuch", "name=x1", "", 404, "No such container"},
      {"update nothing", ContainerUpdateRoute::handler(client), "rt-stopped", "", "{}", 400,
       "Nothing to update: no updatable fields in request"},
      {"update memory", ContainerUpdateRoute::handler(client), "rt-stopped", "", R"({"Memory":536870912})", 400,
       "Cannot update Memory: Apple Container VM resources are fixed at create time"},
      {"update pids 0", ContainerUpdateRoute::handler(client), "rt-stopped", "", R"({"PidsLimit":0})", 400,
       "Cannot update PidsLimit"},
      {"update null members", ContainerUpdateRoute::handler(client), "rt-stopped", "",
       R"({"RestartPolicy":null,"Memory":null})", 400, "Nothing to update"},
      {"update invalid policy", ContainerUpdateRoute::handler(client), "rt-stopped", "",
       R"({"RestartPolicy":{"Name":"always","MaximumRetryCount":2}})", 400,
       "maximum retry count can only be used with 'on-failure'"},
      {"update policy without name", ContainerUpdateRoute::handler(client), "rt-stopped", "",
       R"({"RestartPolicy":{}})", 400, ""},
      {"update unknown before body", ContainerUpdateRoute::handler(client), "nosuch", "", "not json", 404, ""},
      {"update policy", ContainerUpdateRoute::handler(client), "rt-stopped", "",
       R"({"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3},"NanoCpus":2000000000,"CpusetCpus":"0-1"})",
       200, ""},
      {"wait unknown", ContainerWaitRoute::handler(client), "nosuch", "", "", 404, "No such container: nosuch"},
      {"prune bad filter", ContainerPruneRoute::handler(client), "", "filters=%7B%22status%22%3A%5B%22x%22%5D%7D", "",
       400, "Invalid filter key(s) found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.handler, c.id, c.query, c.body);
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.message.empty()) EXPECT_NE(answer.message().find(c.message), std::string::npos) << answer.body;
  }
  // The constructor removed any earlier override, so a value found here was stored by the "update
  // policy" row. That request named "rt-stopped", yet the override is kept under the hex id.
  auto update = RestartPolicyOverrideStore::shared().get(stoppedId);
  // Must stop the test when empty, as the next line dereferences it.
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Name, "on-failure");
}

// The policy is what makes this request valid; the resource fields beside it are reported in one
// warning instead of failing it.
TEST_F(Routes, UpdateWarnsAboutIgnoredResources) {
  auto answer = call(ContainerUpdateRoute::handler(service), "rt-stopped", "",
                     R"({"RestartPolicy":{"Name":"always"},"NanoCpus":2000000000,"CpusetCpus":"0-1"})");
  ASSERT_EQ(answer.status, 200u);
  // The whole array is compared, so a second warning, or the two fields in another order, fails
  // the test.
  EXPECT_EQ(answer.json()["Warnings"],
            nlohmann::json::array(
                {"Ignored NanoCpus, CpusetCpus: Apple Container VM resources are fixed at create time"}));
  EXPECT_EQ(published("update").size(), 1u);
}

TEST_F(Routes, InspectCarriesTheLogDriverAndTheEffectivePolicy) {
  // Twelve characters of the id are enough to find the container; the answer must still carry all
  // 64.
  auto answer = call(ContainerInspectRoute::handler(service), stoppedId.substr(0, 12), "", "", "GET");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto j = answer.json();
  EXPECT_EQ(j["Id"], stoppedId);
  EXPECT_EQ(j["Name"], "/rt-stopped");
  EXPECT_EQ(j["HostConfig"]["LogConfig"], nlohmann::json::parse(R"({"Type":"json-file","Config":{}})"));
  // Depends on the constructor having cleared the override store: a policy left by the update
  // tests would show here instead of "no".
  EXPECT_EQ(j["HostConfig"]["RestartPolicy"], nlohmann::json::parse(R"({"Name":"no"})"));
  EXPECT_EQ(j["State"]["Status"], "created");  // never started
  EXPECT_EQ(j["Config"]["Entrypoint"], nlohmann::json::array({"sleep"}));
  // An empty array, not null and not a missing member.
  EXPECT_EQ(j["Mounts"], nlohmann::json::array());
}

// Calls `networkEndpoints` without the fixture. The three networks are three cases: "app" has an
// alias and gains the short id, "back" already lists the short id and must not get it twice, and
// "default" has no alias list at all.
TEST(InspectEndpoints, AliasesAreTheCreatesPlusTheShortIdOnNetworksWithContainerDNS) {
  // 16 characters and 48 zeros make the 64 of a full id; its first 12, "0123456789ab", are the
  // short id expected among the aliases.
  const std::string dockerId = "0123456789abcdef" + std::string(48, '0');
  auto configured = [](const std::string& network, std::vector<std::string> aliases) {
    hostservice::AttachmentConfiguration a;
    a.network = network;
    a.options.aliases = std::move(aliases);
    return a;
  };
  auto created = snapshot("ep");
  created.configuration.networks = {configured("app", {"web"}), configured("back", {"0123456789ab"}),
                                    configured("default", {})};
  // Same configuration as `created`, but with live attachments added below, so both sources of
  // endpoints are covered.
  auto running = created;
  running.status = RuntimeStatus::running;
  for (const char* network : {"app", "back", "default"}) {
    // No aliases are set on the live attachment, so those expected for the running container have
    // to come from its configuration.
    hostservice::Attachment live;
    live.network = network;
    live.ipv4Address = "10.1.0.2/24";
    live.ipv4Gateway = "10.1.0.1";
    running.networks.push_back(live);
  }
  using V = std::vector<std::string>;
  for (const auto& container : {created, running}) {
    auto endpoints = ContainerInspectRoute::networkEndpoints(container, dockerId);
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints["app"].Aliases, V({"web", "0123456789ab"}));
    EXPECT_EQ(endpoints["back"].Aliases, V({"0123456789ab"}));
    EXPECT_FALSE(endpoints["default"].Aliases);  // no container DNS there
    EXPECT_EQ(endpoints["app"].NetworkID, "app");
    // Only the running copy has entries in `networks`, so only there is an address expected; the
    // created one lists its endpoints without one.
    EXPECT_EQ(endpoints["app"].IPAddress.has_value(), !container.networks.empty());
  }
}

TEST_F(Routes, InspectShowsTheLogSettingsTheClientChose) {
  // Pairs a stored label with the LogConfig that inspect must show. A label without Config gains
  // an empty one, and a label that does not parse falls back to json-file, the same as no label.
  struct Case {
    const char* label;  // nullptr: none
    const char* shown;
  } cases[] = {
      {nullptr, R"({"Type":"json-file","Config":{}})"},
      {R"({"Type":"none","Config":{}})", R"({"Type":"none","Config":{}})"},
      {R"({"Type":"json-file","Config":{"max-file":"3"}})", R"({"Type":"json-file","Config":{"max-file":"3"}})"},
      {R"({"Type":"syslog"})", R"({"Type":"syslog","Config":{}})"},
      {"not json", R"({"Type":"json-file","Config":{}})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label ? c.label : "no label");
    // A new name per case, rt-log0 to rt-log4, since the containers added by earlier cases stay on
    // the host.
    const auto name = "rt-log" + std::to_string(n++);
    Labels labels;
    // For nullptr the label is left out altogether, which is a different case from a label with
    // unusable text.
    if (c.label) labels["keelbridge.log-config"] = c.label;
    host->addContainer(snapshot(name, RuntimeStatus::stopped, labels));
    auto inspect = call(ContainerInspectRoute::handler(service), name, "", "", "GET").json();
    // Both sides are compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(inspect["HostConfig"]["LogConfig"], nlohmann::json::parse(c.shown));
  }
}

TEST_F(Routes, ARunThatEndedUnwatchedShowsTheHostsExitCodeAndOomKill) {
  // Exited while no server watched it: only the host service knows how the run ended.
  auto ended = snapshot("rt-ended");
  // The start date is what separates "exited" from "created": rt-stopped is stopped too, but has
  // none and shows as created.
  ended.startedDate = std::chrono::system_clock::now() - 60s;
  ended.lastExitStatus = 3;
  ended.oomKilled = true;
  // 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20Z; the last 123 are milliseconds,
  // which FinishedAt must keep.
  ended.finishedDate = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  host->addContainer(ended);
  auto inspect = call(ContainerInspectRoute::handler(service), "rt-ended", "", "", "GET").json();
  EXPECT_EQ(inspect["State"]["Status"], "exited");
  EXPECT_EQ(inspect["State"]["Dead"], false) << "an ordinary exit";
  EXPECT_EQ(inspect["State"]["ExitCode"], 3);
  EXPECT_EQ(inspect["State"]["OOMKilled"], true);
  EXPECT_EQ(inspect["State"]["FinishedAt"], "2023-11-14T22:13:20.123Z");
  // This test records no code in ContainerExitCodeStore, so the 3 has to come from the host's
  // `lastExitStatus`.
  EXPECT_EQ(call(ContainerWaitRoute::handler(service), "rt-ended").body, R"({"StatusCode":3})");
  // `rfind` with position 0 matches only at the start of the string. The rest of the status is
  // left out of the comparison because it depends on the time since the exit.
  for (const auto& e : call(ContainerListRoute::handler(service), "", "all=1", "", "GET").json())
    if (e["Names"][0] == "/rt-ended") EXPECT_EQ(e["Status"].get<std::string>().rfind("Exited (3) ", 0), 0u) << e;
}

TEST_F(Routes, ListIsNewestFirstAndHonoursAllAndLimit) {
  auto older = snapshot("rt-older", RuntimeStatus::running);
  // The label sets the creation time the list sorts by; 1600000000 is in September 2020, which
  // puts this container after rt-running.
  older.configuration.labels["keelbridge.creation-timestamp"] = "1600000000";
  host->addContainer(older);
  // Without `all`, rt-stopped is left out, so two names are expected.
  auto running = call(ContainerListRoute::handler(service), "", "", "", "GET");
  ASSERT_EQ(running.status, 200u);
  std::vector<std::string> names;
  for (const auto& entry : running.json()) names.push_back(entry["Names"][0]);
  EXPECT_EQ(names, (std::vector<std::string>{"/rt-running", "/rt-older"}));
  // The value is read without regard to case, and the stopped container joins the two running
  // ones.
  EXPECT_EQ(call(ContainerListRoute::handler(service), "", "all=TRUE", "", "GET").json().size(), 3u);
  EXPECT_EQ(call(ContainerListRoute::handler(service), "", "limit=1", "", "GET").json().size(), 1u);
  // A negative limit means no limit, but it does not imply `all`: the two running containers and
  // no more.
  EXPECT_EQ(call(ContainerListRoute::handler(service), "", "limit=-1", "", "GET").json().size(), 2u);
  // "yes" is not accepted as a boolean; it is refused rather than taken as false, as with
  // force=yes in the table.
  EXPECT_EQ(call(ContainerListRoute::handler(service), "", "all=yes", "", "GET").status, 400u);
  auto entry = call(ContainerListRoute::handler(service), "", "all=1", "", "GET").json();
  for (const auto& e : entry)
    if (e["Names"][0] == "/rt-stopped") {
      EXPECT_EQ(e["State"], "created");
      EXPECT_EQ(e["HostConfig"], nlohmann::json::parse(R"({"NetworkMode":"default"})"));
      EXPECT_EQ(e["NetworkSettings"], nlohmann::json::object());
    }
}

// A container with no network has its loopback alone: Docker's "none", with no address.
TEST_F(Routes, AContainerWithoutANetworkIsListedAndInspectedOnNone) {
  host->addContainer(snapshot("rt-offline", RuntimeStatus::running));
  // One expected endpoint serves both the list and the inspect check, so the two routes must agree
  // on every member, the empty and zero ones included.
  const auto none = nlohmann::json::parse(R"({"NetworkID":"none","EndpointID":"","Gateway":"","IPAddress":"",
      "IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":""})");
  // The checks in the loop run only if the entry turns up; this flag makes a missing entry fail
  // the test.
  bool listed = false;
  for (const auto& e : call(ContainerListRoute::handler(service), "", "", "", "GET").json())
    if (e["Names"][0] == "/rt-offline") {
      listed = true;
      EXPECT_EQ(e["HostConfig"]["NetworkMode"], "none");
      // nlohmann reads a braced list of string and value pairs as an object, so this is {"none":
      // {...}} and not an array.
      EXPECT_EQ(e["NetworkSettings"]["Networks"], nlohmann::json({{"none", none}}));
    }
  EXPECT_TRUE(listed);
  auto inspect = call(ContainerInspectRoute::handler(service), "rt-offline", "", "", "GET").json();
  EXPECT_EQ(inspect["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(inspect["NetworkSettings"]["Networks"], nlohmann::json({{"none", none}}));
}

// Sends the delete twice. The first fails in the host and must leave cache and events as they
// were; the second succeeds and must clear both.
TEST_F(Routes, DeleteByShortIdClearsEveryCacheEntryAndAnnouncesAfterTheHostDelete) {
  // Taken while the host still has the container, as the id is derived from its record.
  auto id = DockerContainerID::hexId(*host->container("rt-running"));
  // Stored once, but the checks below look it up both by hex id and by native name, so the delete
  // has to clear both ways in.
  ContainerInfoCache::shared().set(id, "rt-running", "img", {}, std::nullopt);
  // Makes the first host removal fail, which the route answers with 500; the second request below
  // gets through.
  host->inject("container.remove", hostservice::fake::Fault{hostservice::HostError(hostservice::ErrorCode::internalError, "disk on fire")});
  auto failed = call(ContainerDeleteRoute::handler(service), id.substr(0, 12), "force=1");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(published("destroy").empty());  // the host still has it
  EXPECT_TRUE(ContainerInfoCache::shared().get("rt-running"));

  auto removed = call(ContainerDeleteRoute::handler(service), id.substr(0, 12), "force=1&v=1");
  EXPECT_EQ(removed.status, 204u) << removed.body;
  auto destroys = published("destroy");
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0].id, id);
  EXPECT_FALSE(ContainerInfoCache::shared().get(id));
  EXPECT_FALSE(ContainerInfoCache::shared().get("rt-running"));
  EXPECT_FALSE(host->container("rt-running"));
}

TEST_F(Routes, PruneForgetsWhatItRemovedAndNamesItByDockerId) {
  // Read before the prune, because afterwards the host has no record to derive the id from.
  auto id = DockerContainerID::hexId(*host->container("rt-stopped"));
  ContainerInfoCache::shared().set(id, "rt-stopped", "img", {}, std::nullopt);
  auto answer = call(ContainerPruneRoute::handler(service), "", "");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The removed container is named by its hex id, not by "rt-stopped", and the running one does
  // not appear.
  EXPECT_EQ(answer.json(), (nlohmann::json{{"ContainersDeleted", {id}}, {"SpaceReclaimed", 0}}));
  auto destroys = published("destroy");
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0].id, id);
  EXPECT_EQ(destroys[0].Actor.Attributes["name"], "rt-stopped");
  // One event for the prune as a whole, in addition to the "destroy" for the container it removed.
  EXPECT_EQ(published("prune").size(), 1u);
  EXPECT_FALSE(ContainerInfoCache::shared().get(id));
  EXPECT_TRUE(host->container("rt-running"));
}

TEST_F(Routes, KillPublishesTheSignalNumber) {
  // The event carries a number even when the client sent a name, and an empty query means 9.
  // SIGUSR1 is 30 on macOS, where Linux on x86 has 10. "RTMIN%2B3" decodes to RTMIN+3 and is
  // expected to be published as 9.
  struct Case {
    std::string query;
    std::string signal;
  } cases[] = {{"", "9"}, {"signal=HUP", "1"}, {"signal=SIGUSR1", "30"}, {"signal=15", "15"}, {"signal=RTMIN%2B3", "9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case needs a running container, since a kill of a stopped one is answered with 409.
    host->setStatus("rt-running", RuntimeStatus::running);
    // Events pile up over the cases, so each one is checked against the count before it.
    auto before = published("kill").size();
    // The fake's kill leaves the container running: no wait for its exit here.
    EXPECT_EQ(call(ContainerKillRoute::handlerWaiting(service, 0ms), "rt-running", c.query).status, 204u);
    auto kills = published("kill");
    ASSERT_EQ(kills.size(), before + 1);
    EXPECT_EQ(kills.back().Actor.Attributes["signal"], c.signal);
  }
}

// A kill that amounts to SIGKILL holds its answer until the container has exited or the bound has
// passed; with another signal, here TERM, it answers at once.
TEST_F(Routes, KillWithSigkillAnswersOnceTheContainerHasExited) {
  struct Case {
    const char* query;
    std::optional<std::chrono::milliseconds> exitAfter;  // none: the container never exits
    // Longest time the handler may wait. The case that never exits uses 400 ms, so that the test
    // does not sit through the full `exitWait`.
    std::chrono::milliseconds bound;
    bool waits;
  } cases[] = {
      {"", 300ms, ContainerKillRoute::exitWait, true},
      {"signal=KILL", 300ms, ContainerKillRoute::exitWait, true},
      {"signal=9", std::nullopt, 400ms, true},  // answered at the bound
      {"signal=TERM", 300ms, ContainerKillRoute::exitWait, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Needed each round, because the exit in the case before has left the container stopped.
    host->setStatus("rt-running", RuntimeStatus::running);
    // Stays without a thread when the case has no exit, hence the `joinable()` test further down.
    std::thread exiter;
    if (c.exitAfter)
      exiter = std::thread([this, delay = *c.exitAfter] {
        std::this_thread::sleep_for(delay);
        // 137 is 128 + 9, the usual code for a process ended by SIGKILL. The name is given twice
        // because the init process has the same id as its container.
        host->exitProcess("rt-running", "rt-running", 137);
      });
    const auto started = std::chrono::steady_clock::now();
    auto answer = call(ContainerKillRoute::handlerWaiting(service, c.bound), "rt-running", c.query);
    const auto took = std::chrono::steady_clock::now() - started;
    // Read before the join: once the exit thread has finished, the container is stopped in the
    // TERM case too, and an early answer could no longer be told from a late one.
    const auto status = host->container("rt-running")->status;
    // Comes before the `continue` below, since destroying a thread that is still joinable ends the
    // whole program.
    if (exiter.joinable()) exiter.join();
    EXPECT_EQ(answer.status, 204u);
    if (!c.waits) {
      EXPECT_EQ(status, RuntimeStatus::running) << "answered before the exit";
      continue;
    }
    // The least time is the exit delay where there is one, 300 ms, and otherwise the bound, 400
    // ms.
    EXPECT_GE(took, c.exitAfter.value_or(c.bound));
    EXPECT_LT(took, 5s);
    if (c.exitAfter) EXPECT_EQ(status, RuntimeStatus::stopped);
  }
}

TEST_F(Routes, WaitAnswersAtOnceForAStoppedContainer) {
  // Recorded under the native name, while the request below uses ten characters of the hex id, so
  // the route has to get from one to the other.
  ContainerExitCodeStore::shared().set("rt-stopped", 7, std::chrono::system_clock::now());
  auto started = std::chrono::steady_clock::now();
  auto answer = call(ContainerWaitRoute::handler(service), stoppedId.substr(0, 10));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"StatusCode":7})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Nothing is recorded for this container by the store or its snapshot, and the answer is then 0.
  host->addContainer(snapshot("rt-nocode"));
  EXPECT_EQ(call(ContainerWaitRoute::handler(service), "rt-nocode").body, R"({"StatusCode":0})");
  // The same stopped container answers 1 when the wait is for healthy, a state it has not reached.
  EXPECT_EQ(call(ContainerWaitRoute::handler(service), "rt-nocode", "condition=healthy").body, R"({"StatusCode":1})");
}

// `docker run --rm`: the removed wait of a run follows it past its exit to its removal, and
// then answers the code recorded at the exit.
TEST_F(Routes, ARemovedWaitAnswersTheRunsCodeOnceTheContainerIsGone) {
  host->addContainer(snapshot("rt-autorm", RuntimeStatus::running));
  // The call blocks until the removal, so it needs its own thread. A future from `std::async`
  // waits in its destructor, which keeps the captured references valid even if an ASSERT below
  // leaves the test early.
  auto answer = std::async(std::launch::async,
                           [&] { return call(ContainerWaitRoute::handler(service), "rt-autorm", "condition=removed"); });
  std::this_thread::sleep_for(50ms);
  // Waiting for 0s only looks at the state: timeout means the route has not answered yet.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered while the container runs";
  // Status and code are set by hand here to stand for the exit. Both are then in place, and the
  // wait must still hold on, because the container exists.
  host->setStatus("rt-autorm", RuntimeStatus::stopped);
  ContainerExitCodeStore::shared().set("rt-autorm", 5, std::chrono::system_clock::now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the removal";
  // Runs the removal to its end before the answer is checked; this is the step that releases the
  // wait.
  Loop::shared().run(service->deleteContainer("rt-autorm"));
  // Ten seconds is an upper bound for a slow machine; `get()` is reached only once the answer is
  // there.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().body, R"({"StatusCode":5})");
}

}  // namespace
