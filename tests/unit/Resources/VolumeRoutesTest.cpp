// The volume routes over the in-memory fake: anonymous and named creates, sync modes, the
// force rule of remove, list filters and prune candidates.
#include "ResourceRoutesFixture.hpp"

#include <regex>

#include "Clients/ClientVolumeService.hpp"
#include "Routes/Volumes/VolumeRoutes.hpp"
#include "Utilities/Create/ContainerAnonymousVolumes.hpp"

namespace keelbridge::resource_test {
namespace {

using hostservice::ErrorCode;

// A notFound code matches whatever its text says. Under invalidArgument the text decides, and a
// capital V or a trailing "!" is enough to miss. The same text under internalError or in a plain
// std::runtime_error does not match, and a VolumeError goes by its kind, so a storageError saying
// "not found" stays false.
TEST(VolumeNotFound, MatchesTheHostServiceForms) {
  const std::vector<std::pair<std::exception_ptr, bool>> cases = {
      {std::make_exception_ptr(hostservice::HostError(ErrorCode::notFound, "anything")), true},
      {std::make_exception_ptr(hostservice::HostError(ErrorCode::invalidArgument, "volume 'v1' not found")), true},
      {std::make_exception_ptr(hostservice::HostError(ErrorCode::invalidArgument, "Volume 'v1' not found")), false},
      {std::make_exception_ptr(hostservice::HostError(ErrorCode::invalidArgument, "volume 'v1' not found!")), false},
      {std::make_exception_ptr(hostservice::HostError(ErrorCode::internalError, "volume 'v1' not found")), false},
      {std::make_exception_ptr(std::runtime_error("volume 'v1' not found")), false},
      {std::make_exception_ptr(hostservice::VolumeError::notFound("v1")), true},
      {std::make_exception_ptr(hostservice::VolumeError::inUse("v1")), false},
      {std::make_exception_ptr(hostservice::VolumeError(hostservice::VolumeErrorKind::storageError, "not found")), false},
  };
  // The row index is printed on failure, as an exception_ptr has no readable form.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(VolumeNotFound::matches(cases[i].first), cases[i].second) << i;
}

// The third row wraps the text of VolumeError::inUse in an invalidArgument HostError, so the text
// form is tied to the wording that message() really produces: changing one without the other fails
// here.
TEST(VolumeInUse, MatchesTheVolumeKindAndTheTextForm) {
  using hostservice::HostError;
  using hostservice::VolumeError;
  const std::vector<std::pair<std::exception_ptr, bool>> cases = {
      {std::make_exception_ptr(VolumeError::inUse("v1")), true},
      {std::make_exception_ptr(VolumeError::notFound("v1")), false},
      {std::make_exception_ptr(HostError(ErrorCode::invalidArgument, VolumeError::inUse("v1").message())), true},
      {std::make_exception_ptr(HostError(ErrorCode::invalidArgument, "volume 'v1' is busy")), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ContainerAnonymousVolumes::isInUse(cases[i].first), cases[i].second) << i;
}

class VolumeRoutes : public ResourceRoutes {
 protected:
  // The base set-up must come first, because it installs the router before routes are registered.
  // All the handlers share one client over the same fake, so a test can read or alter the host
  // directly and the routes see it.
  void SetUp() override {
    ResourceRoutes::SetUp();
    auto client = std::make_shared<ClientVolumeService>(host);
    registerVersionedRoute(app, "POST", "/volumes/create", VolumeCreateRoute::handler(client));
    registerVersionedRoute(app, "DELETE", "/volumes/{name}", VolumeDeleteRoute::handler(client));
    registerVersionedRoute(app, "GET", "/volumes/{name}", VolumeInspectRoute::handler(client));
    registerVersionedRoute(app, "GET", "/volumes", VolumeListRoute::handler(client));
    registerVersionedRoute(app, "POST", "/volumes/prune", VolumePruneRoute::handler(client));
  }

  Answer create(const Json& body) { return call("POST", "/v1.45/volumes/create", body.dump()); }

  // Reads the fake's own record, so a test can compare what was stored with what was answered. It
  // returns a copy, which stays valid after the lock is released, or nullopt for an unknown name.
  std::optional<hostservice::VolumeConfiguration> stored(const std::string& name) {
    std::lock_guard lock(host->mutex);
    auto it = host->volumesByName.find(name);
    if (it == host->volumesByName.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> names() {
    std::lock_guard lock(host->mutex);
    std::vector<std::string> out;
    for (const auto& [name, _] : host->volumesByName) out.push_back(name);
    return out;
  }
};

TEST_F(VolumeRoutes, CreateAnonymous) {
  // A missing name and an empty one both ask for a generated name.
  for (const Json& body : {Json::object(), Json{{"Name", ""}}}) {
    auto answer = create(body);
    ASSERT_EQ(answer.status, 201u) << answer.body;
    const std::string name = answer.body["Name"];
    EXPECT_TRUE(std::regex_match(name, std::regex("volume-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << name;
    EXPECT_EQ(answer.body["Driver"], "local");
    EXPECT_EQ(answer.body["Scope"], "local");
    // In the Docker API -1 means that the figure is not available, as opposed to a size or count
    // of zero.
    EXPECT_EQ(answer.body["UsageData"], (Json{{"Size", -1}, {"RefCount", -1}}));
    // Both markers are stored on the volume. The prune test below shows that the first alone is
    // enough to make a volume a candidate.
    EXPECT_EQ(stored(name)->labels, (std::map<std::string, std::string>{{"com.apple.container.resource.anonymous", ""},
                                                                        {"com.docker.volume.anonymous", ""}}));
    // The stream was emptied by the previous pass of the loop, so exactly one event is expected in
    // each.
    EXPECT_EQ(published(), (std::vector<std::string>{"volume create " + name + " driver=local"}));
  }
}

TEST_F(VolumeRoutes, CreateNamedWithSyncAndLabels) {
  // The sync option is taken out of the driver options and kept as a label with its case
  // unchanged, while size stays an option. The label key My_Key is stored as my-key, yet the
  // answer gives back My_Key.
  auto answer = create({{"Name", "data"}, {"DriverOpts", {{"sync", "FSYNC"}, {"size", "64M"}}}, {"Labels", {{"My_Key", "v"}}}});
  ASSERT_EQ(answer.status, 201u) << answer.body;
  auto volume = stored("data");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->options, (std::map<std::string, std::string>{{"size", "64M"}}));
  EXPECT_EQ(volume->labels.at("keelbridge.volume.sync"), "FSYNC");
  EXPECT_EQ(volume->labels.at("my-key"), "v");
  EXPECT_FALSE(volume->labels.count("com.docker.volume.anonymous"));
  // The whole object is compared, so an internal label that reached the client would fail the
  // test.
  EXPECT_EQ(answer.body["Labels"], (Json{{"My_Key", "v"}, {"keelbridge.volume.sync", "FSYNC"}}));
  // Drops the event of the first create, which would otherwise spoil the emptiness check after the
  // second.
  published();

  // An existing name answers the stored volume, not the request, and publishes nothing.
  auto again = create({{"Name", "data"}, {"Labels", {{"other", "1"}}}});
  EXPECT_EQ(again.status, 201u);
  EXPECT_EQ(again.body["Labels"], answer.body["Labels"]);
  EXPECT_TRUE(published().empty());
}

TEST_F(VolumeRoutes, CreateRefusals) {
  const std::vector<std::tuple<Json, unsigned, std::string>> cases = {
      {{{"Name", "s"}, {"DriverOpts", {{"sync", "sometimes"}}}},
       400u,
       "Invalid sync mode 'sometimes'. Valid values: nosync, fsync, full"},
      {{{"Name", "s"}, {"Labels", {{"keelbridge.label-original-keys", "x"}}}},
       400u,
       "Label key 'keelbridge.label-original-keys' is reserved for internal use"},
      {{{"Name", 5}}, 400u, ""},
      {{{"Name", "s"}, {"Driver", "nfs"}}, 400u, ""},  // the host service's refusal, the client's mistake
  };
  // An empty message in the table means that only the status is checked.
  for (const auto& [body, status, message] : cases) {
    auto answer = create(body);
    EXPECT_EQ(answer.status, status) << body;
    if (!message.empty()) {
      EXPECT_EQ(answer.body["message"], message);
    }
  }
  // A refused create must leave nothing behind, neither a volume nor an event.
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(published().empty());
}

TEST_F(VolumeRoutes, RemoveAndTheForceRule) {
  ASSERT_EQ(create({{"Name", "v"}}).status, 201u);
  published();
  EXPECT_EQ(call("DELETE", "/v1.45/volumes/v").status, 204u);
  EXPECT_FALSE(stored("v"));
  EXPECT_EQ(published(), (std::vector<std::string>{"volume destroy v driver=local"}));

  // The volume is already gone, so each row deletes a missing one and force only decides whether
  // that is an error. An empty value, 0, no, false and none count as off; other text, even
  // "anything", counts as on and turns the 404 into a 204.
  const std::vector<std::pair<std::string, unsigned>> forces = {
      {"", 404u},        {"?force=", 404u},    {"?force=0", 404u},   {"?force=no", 404u}, {"?force=false", 404u},
      {"?force=none", 404u}, {"?force=1", 204u}, {"?force=yes", 204u}, {"?force=anything", 204u}};
  for (const auto& [query, status] : forces) {
    auto answer = call("DELETE", "/v1.45/volumes/v" + query);
    EXPECT_EQ(answer.status, status) << query;
    if (status == 404u) {
      EXPECT_EQ(answer.body["message"], "get v: no such volume");
    }
  }
  // A forced delete of a missing volume succeeds but announces no destroy event, since nothing was
  // destroyed.
  EXPECT_TRUE(published().empty());

  ASSERT_EQ(create({{"Name", "busy"}}).status, 201u);
  // The prefix of the message tells which step of the delete failed: the removal here, the
  // inspection in the next case. Comparing rfind(prefix, 0) with 0 tests the start of the text
  // only, so the host's own wording may follow.
  host->inject("volume.remove",
               {hostError(ErrorCode::invalidState, "volume 'busy' is in use by container(s): c1"), false, {}, 1});
  auto busy = call("DELETE", "/v1.45/volumes/busy");
  EXPECT_EQ(busy.status, 500u);
  EXPECT_EQ(busy.body["message"].get<std::string>().rfind("Failed to delete volume: ", 0), 0u);
  host->inject("volume.inspect", {hostError(ErrorCode::internalError, "io"), false, {}, 1});
  auto broken = call("DELETE", "/v1.45/volumes/busy");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body["message"].get<std::string>().rfind("Failed to inspect volume: ", 0), 0u);
  // Neither failure may cost the volume.
  EXPECT_TRUE(stored("busy"));
}

TEST_F(VolumeRoutes, InspectAndList) {
  ASSERT_EQ(create({{"Name", "a"}, {"Labels", {{"tier", "web"}}}}).status, 201u);
  ASSERT_EQ(create({{"Name", "b"}}).status, 201u);
  auto inspect = call("GET", "/v1.45/volumes/a");
  ASSERT_EQ(inspect.status, 200u);
  EXPECT_EQ(inspect.body["Name"], "a");
  EXPECT_TRUE(inspect.body["CreatedAt"].get<std::string>().ends_with("Z"));
  auto missing = call("GET", "/v1.45/volumes/zz");
  EXPECT_EQ(missing.status, 404u);
  // The inspect route words a missing volume differently from the delete route, which answers "get
  // v: no such volume".
  EXPECT_EQ(missing.body["message"], "Volume not found: zz");
  // A host error other than not-found must not pass for a missing volume, so an existing name
  // answers 500 and not 404.
  host->inject("volume.inspect", {hostError(ErrorCode::internalError, "io"), false, {}, 1});
  EXPECT_EQ(call("GET", "/v1.45/volumes/a").status, 500u);

  auto all = call("GET", "/v1.45/volumes");
  ASSERT_EQ(all.status, 200u);
  EXPECT_EQ(all.body["Volumes"].size(), 2u);
  EXPECT_EQ(all.body["Warnings"], Json::array());
  // Decoded, the filters are {"label":["tier=web"]}, which only volume a carries.
  auto labelled = call("GET", "/v1.45/volumes?filters=%7B%22label%22%3A%5B%22tier%3Dweb%22%5D%7D");
  ASSERT_EQ(labelled.body["Volumes"].size(), 1u);
  EXPECT_EQ(labelled.body["Volumes"][0]["Name"], "a");
  EXPECT_EQ(call("GET", "/v1.45/volumes?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D").status, 200u);
  // An unknown filter name is refused instead of being ignored, which would have listed
  // everything.
  EXPECT_EQ(call("GET", "/v1.45/volumes?filters=%7B%22bogus%22%3A%5B%22x%22%5D%7D").status, 400u);
}

TEST_F(VolumeRoutes, PruneCandidates) {
  ASSERT_EQ(create({{"Name", "named"}, {"Labels", {{"keep", "1"}}}}).status, 201u);
  auto anonymous = create(Json::object()).body["Name"].get<std::string>();
  {
    std::lock_guard lock(host->mutex);  // a volume with only the host service's marker
    // Copying a stored record gives a complete volume; its name and labels are then replaced so
    // that the record agrees with its key.
    host->volumesByName["hostanon"] = host->volumesByName.at("named");
    host->volumesByName["hostanon"].name = "hostanon";
    host->volumesByName["hostanon"].labels = {{"com.apple.container.resource.anonymous", ""}};
  }
  published();
  auto pruned = call("POST", "/v1.45/volumes/prune");
  ASSERT_EQ(pruned.status, 200u);
  auto deleted = pruned.body["VolumesDeleted"].get<std::vector<std::string>>();
  // Sorted so that the order of deletion does not matter: "hostanon" comes before the generated
  // "volume-..." name.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"hostanon", anonymous}));
  EXPECT_EQ(pruned.body["SpaceReclaimed"], 0);
  // The two spaces surround an empty id, as published() joins type, action and id with single
  // blanks.
  EXPECT_EQ(published().back(), "volume prune  reclaimed=0");

  // Refused are a value of all that is not a boolean, two values even though "true" and "1" agree,
  // and a filter name that prune does not take.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"%7B%22all%22%3A%5B%22yes%22%5D%7D", "invalid filter 'all=yes'"},
      {"%7B%22all%22%3A%5B%22true%22%2C%221%22%5D%7D", "invalid filter 'all': got more than one value"},
      {"%7B%22name%22%3A%5B%22x%22%5D%7D", ""}};
  for (const auto& [filters, message] : refused) {
    auto answer = call("POST", "/v1.45/volumes/prune?filters=" + filters);
    EXPECT_EQ(answer.status, 400u) << filters;
    if (!message.empty()) {
      EXPECT_EQ(answer.body["message"], message);
    }
  }
  // Shows both that the plain prune spared the named volume and that the refused ones deleted
  // nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"named"}));

  // Decoded, {"all":["true"],"label":["other"]}. With all, named volumes become candidates, but
  // the label still narrows them: this one has keep and not other, so it stays.
  EXPECT_EQ(call("POST", "/v1.45/volumes/prune?filters=%7B%22all%22%3A%5B%22true%22%5D%2C%22label%22%3A%5B%22other%22%5D%7D")
                .body["VolumesDeleted"],
            Json::array());
  // A volume that cannot be removed is left out of the list and does not fail the prune. The last
  // prune finds it still there and deletes it.
  host->inject("volume.remove", {hostError(ErrorCode::invalidState, "in use"), false, {}, 1});
  EXPECT_EQ(call("POST", "/v1.45/volumes/prune?filters=%7B%22all%22%3A%5B%221%22%5D%7D").body["VolumesDeleted"],
            Json::array());
  EXPECT_EQ(call("POST", "/v1.45/volumes/prune?filters=%7B%22all%22%3A%5B%22true%22%5D%7D").body["VolumesDeleted"],
            (Json{"named"}));
}

}  // namespace
}  // namespace keelbridge::resource_test
