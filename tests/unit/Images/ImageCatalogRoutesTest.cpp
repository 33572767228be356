// The image catalog's routes over tables of stored image layouts in the host service's
// in-memory fake, with the image store's files (index blobs, snapshots) in a temporary data
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <hostservice/fake/FakeHost.hpp>
#include <hostservice/oci/Digest.hpp>
#include <nlohmann/json.hpp>

#include "../Core/TestSupport.hpp"
#include "Clients/ClientImageService.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Routes/Images/ImageDeleteRoute.hpp"
#include "Routes/Images/ImageHistoryRoute.hpp"
#include "Routes/Images/ImageInspectRoute.hpp"
#include "Routes/Images/ImageListRoute.hpp"
#include "Routes/Images/ImagePruneRoute.hpp"
#include "Routes/Images/ImageTagRoute.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "configure.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hostservice::Platform;

// Repeats one character 64 times, so a test can tell digests apart by a single letter and take a
// short ID as twelve copies of it.
std::string digest(char fill) { return "sha256:" + std::string(64, fill); }

// One index entry of a stored image.
struct EntrySpec {
  // With no platform the entry gets only its index descriptor: no manifest or configuration is
  // stored, whatever the flags below say.
  std::string platform;     // "" for none
  char fill;                // the manifest digest's digits
  bool config = true;       // the configuration can be read
  bool manifest = true;     // the manifest can be read
  // Null leaves out the configuration's whole runtime section, the command included, not just its
  // labels.
  Json labels = nullptr;
  std::string created;
  std::int64_t layerSize = 1000;
  std::string attests;      // non-empty: an attestation of that digest ("-": without the annotation)
};

// Builds the index and the per-platform documents from the specs. Digests and sizes follow from
// each entry's letter and position: 'a' in first place gives manifest a…, layer b…, configuration
// c…, with an own size of 100, a configuration of 10 and a layer of 1000, hence the 100 + 10 +
// 1000 in the expectations.
hostservice::fake::FakeImage storedImage(const std::string& reference, char indexFill, const std::vector<EntrySpec>& entries,
                                         const Json& history = nullptr) {
  hostservice::fake::FakeImage image;
  image.record = hostservice::ImageRecord(
      reference, {{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", digest(indexFill)}, {"size", 300}});
  Json manifests = Json::array();
  // Grows by one with each entry, so a size in an answer shows which index entry it came from: 100
  // for the first, 101 for the second, 104 for the fifth.
  std::int64_t ownSize = 100;
  for (const auto& e : entries) {
    Json descriptor = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", digest(e.fill)}, {"size", ownSize++}};
    if (!e.platform.empty()) descriptor["platform"] = Platform::parse(e.platform);
    if (!e.attests.empty()) {
      descriptor["annotations"] = {{"vnd.docker.reference.type", "attestation-manifest"}};
      if (e.attests != "-") descriptor["annotations"]["vnd.docker.reference.digest"] = e.attests;
    }
    manifests.push_back(descriptor);
    // The documents below are keyed by platform, so an entry without one has no key to be stored
    // under.
    if (e.platform.empty()) continue;
    // Entries with the same platform share a key, so for two "unknown/unknown" entries the later
    // configuration replaces the earlier.
    auto key = Platform::parse(e.platform).description();
    Json layers = Json::array({{{"digest", digest(static_cast<char>(e.fill + 1))}, {"size", e.layerSize}}});
    // Left out when the spec says unreadable; the fake then has no manifest under this key, while
    // the index still lists the entry.
    if (e.manifest) image.manifests[key] = {{"config", {{"digest", digest(static_cast<char>(e.fill + 2))}, {"size", 10}}}, {"layers", layers}};
    if (e.config) {
      auto platform = Platform::parse(e.platform);
      Json config = {{"architecture", platform.architecture}, {"os", platform.os}, {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:d1"}}}}};
      if (!e.created.empty()) config["created"] = e.created;
      if (!e.labels.is_null()) config["config"] = {{"Labels", e.labels}, {"Cmd", {"sh"}}};
      if (!history.is_null()) config["history"] = history;
      image.configs[key] = config;
    }
  }
  image.index = {{"schemaVersion", 2}, {"manifests", manifests}};
  return image;
}

// The body is null when the response had none.
struct Answer {
  unsigned status;
  Json body;
};

// Serves the image routes from a real application over the fake host. Tests put images and
// containers into the host, write store files under the data directory, send requests through
// call() and read the resulting events with published().
class ImageCatalogRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.startThreads(2);
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    app.storage().set<AppleContainerAppSupportUrlKey>(data.path());
    app.storage().set<EventBroadcasterKey>(broadcaster);
    service = std::make_shared<ClientImageService>(host, std::make_shared<hostservice::SystemConfiguration>());
    registerVersionedRoute(app, "GET", "/images/json", ImageListRoute::handler(service, host));
    registerVersionedRoute(app, "GET", "/images/{name:.*}/history", ImageHistoryRoute::handler(host));
    // The name pattern accepts slashes and colons, so a full reference such as
    // registry.test:5000/library/app:3.20 fits in the path unescaped.
    registerVersionedRoute(app, "GET", "/images/{name:.*}/json", ImageInspectRoute::handler(host));
    registerVersionedRoute(app, "POST", "/images/{name:.*}/tag", ImageTagRoute::handler(service, host));
    registerVersionedRoute(app, "POST", "/images/prune", ImagePruneRoute::handler(service));
    registerVersionedRoute(app, "DELETE", "/images/{name:.*}", ImageDeleteRoute::handler(host));
    // Subscribed before a test sends its first request, so that published() can account for the
    // events of each call.
    events = broadcaster->stream();
  }

  // Runs one request through the application's own respond() and waits for it. A body that is not
  // JSON makes the parse throw, which fails the test.
  Answer call(const std::string& method, const std::string& target) {
    Http::Request request(method, target, {}, nullptr, &app);
    // Starts empty because the response only comes into being inside the coroutine.
    std::optional<Http::Response> response;
    app.runSync([&]() -> Http::awaitable<void> { response.emplace(co_await app.respond(request)); });
    return {response->status, response->body().empty() ? Json() : Json::parse(response->body())};
  }

  // Stores the image reference as written. Container counts compare this text, so the spelling
  // matters.
  void addContainer(const std::string& id, const std::string& image) {
    hostservice::ContainerSnapshot snapshot;
    snapshot.configuration.id = id;
    snapshot.configuration.image.reference = image;
    host->addContainer(snapshot);
  }

  // Events published so far, as "Action id name".
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // Takes events only while some are queued, so the loop ends once the queue is drained. Each
    // call therefore returns just what was published since the previous call.
    while (events->queued() > 0) {
      std::shared_ptr<const PublishedEvent> e;
      app.runSync([&]() -> Http::awaitable<void> { e = co_await events->next(); });
      auto name = e->event.Actor.Attributes.count("name") ? e->event.Actor.Attributes.at("name") : "";
      out.push_back(e->event.Action + " " + e->event.id + " " + name);
    }
    return out;
  }

  void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a request reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Declared first and so destroyed last: the directory outlives the application and the service
  // that use it.
  test::TempDir data;
  Http::Application app;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  std::shared_ptr<EventStream> events;
  std::shared_ptr<ClientImageService> service;
};

// Four layouts, one for each rule: a plain image, an image whose first entry is unusable, one
// holding just an attestation, and one without a tag. The filters then run over the same four.
TEST_F(ImageCatalogRoutes, ListSummariesOfStoredLayouts) {
  // The fraction of a second is cut off, not rounded: 03:04:05.9 is expected as 1704164645, which
  // is 03:04:05.
  host->addImage(storedImage("docker.io/library/single:1", '1', {{"linux/amd64", 'a', true, true, {{"k", "v"}}, "2024-01-02T03:04:05.9Z"}}));
  host->addImage(storedImage("docker.io/library/multi:1", '2',
                             {{"linux/arm64", 'b', false},  // unreadable configuration: not the first usable
                              {"linux/amd64", 'c', true, true, {{"p", "amd"}}, "2020-01-01T00:00:00Z", 7},
                              {"linux/s390x", 'd', true, true, {{"p", "s390x"}}},
                              {"unknown/unknown", 'e', true, true, nullptr, "", 1, digest('c')}}));
  // Its configuration can be read, yet an attestation does not count as a platform of the image,
  // so the summary falls back to zero size, zero time and no labels.
  host->addImage(storedImage("docker.io/library/attest:1", '3', {{"unknown/unknown", 'f', true, true, nullptr, "", 1, digest('0')}}));
  host->addImage(storedImage("untagged@" + digest('4'), '4', {{"linux/amd64", 'a'}}));
  addContainer("c1", "docker.io/library/multi:1");
  addContainer("c2", "docker.io/library/multi:1");
  addContainer("c3", "multi:1");  // another spelling does not count

  auto answer = call("GET", "/v1.45/images/json");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // Keyed by the first tag, since the answer's order is not under test; the untagged image lands
  // under the empty key.
  std::map<std::string, Json> byRef;
  for (const auto& s : answer.body) byRef[s["RepoTags"].empty() ? "" : s["RepoTags"][0].get<std::string>()] = s;

  const auto& single = byRef["docker.io/library/single:1"];
  EXPECT_EQ(single["Id"], digest('1'));
  EXPECT_EQ(single["Created"], 1704164645);
  EXPECT_EQ(single["Size"], 100 + 10 + 1000);
  EXPECT_EQ(single["Labels"], (Json{{"k", "v"}}));
  EXPECT_EQ(single["SharedSize"], -1);
  EXPECT_EQ(single["ParentId"], "");
  EXPECT_TRUE(single["Manifests"].is_null());
  EXPECT_EQ(single["Descriptor"]["digest"], digest('1'));
  EXPECT_TRUE(single["Descriptor"]["platform"].is_null());

  const auto& multi = byRef["docker.io/library/multi:1"];
  EXPECT_EQ(multi["Containers"], 2);
  EXPECT_EQ(multi["Created"], 1577836800);
  // The sizes are those of the amd64 entry, second in the index: own size 101, configuration 10,
  // layer 7. The other platforms add nothing.
  EXPECT_EQ(multi["Size"], 101 + 10 + 7);
  EXPECT_EQ(multi["Labels"], (Json{{"p", "amd"}}));

  const auto& attest = byRef["docker.io/library/attest:1"];
  EXPECT_EQ(attest["Created"], 0);
  EXPECT_EQ(attest["Size"], 0);
  EXPECT_EQ(attest["Labels"], Json::object());

  EXPECT_EQ(byRef[""]["RepoTags"], Json::array());
  EXPECT_EQ(byRef[""]["RepoDigests"], Json::array());

  // dangling, label (one platform must satisfy every value), reference.
  struct FilterCase {
    // Sent unescaped in the query. Both shapes of a filter are covered, the list and the older map
    // of value to true. In the map a "1" is enough even beside "maybe", which is refused when it
    // stands alone.
    const char* filters;
    // The label cases show that values are not pooled: p=amd belongs to one image and k to
    // another, so asking for both finds nothing. An empty label list still drops the
    // attestation-only image, which has no platform to satisfy it, while an empty reference list
    // matches nothing and since and before leave all four in.
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"dangling":["true"]})", {digest('4')}},
      {R"({"dangling":{"1":true,"maybe":true}})", {digest('4')}},
      {R"({"label":["p=s390x"]})", {digest('2')}},
      {R"({"label":["p=amd","k"]})", {}},
      {R"({"label":["k=v","k"]})", {digest('1')}},
      {R"({"label":[]})", {digest('2'), digest('4'), digest('1')}},
      {R"({"reference":["single"]})", {digest('1')}},
      {R"({"reference":["library/single"]})", {}},
      {R"({"reference":["s*:1"]})", {digest('1')}},
      {R"({"reference":[]})", {}},
      {R"({"since":["x"],"before":["y"]})", {digest('3'), digest('2'), digest('1'), digest('4')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    auto filtered = call("GET", "/images/json?filters=" + std::string(c.filters));
    ASSERT_EQ(filtered.status, 200u) << filtered.body;
    std::vector<std::string> ids;
    for (const auto& s : filtered.body) ids.push_back(s["Id"]);
    // The size check rules out extra images and the search below rules out missing ones, so
    // together they compare the sets without fixing an order.
    EXPECT_EQ(ids.size(), c.ids.size());
    for (const auto& id : c.ids) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
}

// An image pinned by digest, with one platform whose manifest cannot be read and one complete
// platform, checks the per-manifest sizes and the source of the descriptors.
TEST_F(ImageCatalogRoutes, ListManifestsAndDigests) {
  const auto byDigest = "docker.io/library/pinned@" + digest('9');
  // The arm64 entry has a configuration but no manifest, so it is listed as unavailable and passed
  // over for the image's own size.
  auto image = storedImage(byDigest, '5', {{"linux/arm64", 'a', true, false}, {"linux/amd64", 'c'}});
  host->addImage(image);
  // The index blob carries "data" for the amd64 entry; only the amd64 snapshot exists.
  auto index = image.index;
  // Only this copy gets the field, not the index held by the fake host, so finding it in the
  // answer proves that the descriptors came from the blob file.
  index["manifests"][1]["data"] = "ZA==";
  // The file name is the digest from the image record, not the hash of these bytes, so this test
  // relies on the index being looked up by name alone.
  writeFile(data.path() / "content/blobs/sha256" / std::string(64, '5'), index.dump());
  // The snapshot directory is named after the manifest digest without its "sha256:" prefix.
  writeFile(data.path() / "snapshots" / std::string(64, 'c') / "snapshot", std::string(8192, 'x'));

  // "TRUE" and "on" are both accepted as true here; "yes" is refused, as ListRefusals checks.
  auto answer = call("GET", "/images/json?manifests=TRUE&digests=on");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto& s = answer.body[0];
  EXPECT_EQ(s["RepoDigests"], Json::array({byDigest}));
  ASSERT_EQ(s["Manifests"].size(), 2u);
  const auto& arm = s["Manifests"][0];
  EXPECT_EQ(arm["Available"], false);
  // The content is the configuration plus the layers, both named by the manifest; without a
  // manifest nothing can be counted.
  EXPECT_EQ(arm["Size"]["Content"], 0);
  EXPECT_EQ(arm["Size"]["Total"], 100);  // own size, no snapshot
  EXPECT_EQ(arm["ImageData"]["Size"]["Unpacked"], 0);
  EXPECT_TRUE(arm["Descriptor"]["data"].is_null());
  const auto& amd = s["Manifests"][1];
  EXPECT_EQ(amd["Available"], true);
  EXPECT_EQ(amd["Kind"], "image");
  EXPECT_EQ(amd["Size"]["Content"], 1010);
  auto unpacked = amd["ImageData"]["Size"]["Unpacked"].get<std::int64_t>();
  // A lower bound, because the measured size may exceed the length of the file; the total below is
  // then checked against the value actually reported.
  EXPECT_GE(unpacked, 8192);
  // Content 10 + 1000, the manifest's own 101, and the unpacked snapshot.
  EXPECT_EQ(amd["Size"]["Total"], 1010 + 101 + unpacked);
  EXPECT_EQ(amd["Descriptor"]["data"], "ZA==");
  EXPECT_EQ(amd["ImageData"]["Platform"]["architecture"], "amd64");
  EXPECT_EQ(s["Size"], 101 + 1010);  // amd64 is the first readable

  // The pinned reference is shown only when digests are asked for; by default the list stays
  // empty.
  EXPECT_EQ(call("GET", "/images/json?digests=1").body[0]["RepoDigests"], Json::array({byDigest}));
  EXPECT_EQ(call("GET", "/images/json").body[0]["RepoDigests"], Json::array());
}

// With every document of an image in the content store's files, the list reads them there and
// asks the host service nothing per image; the answer is the one the host's reads give.
TEST_F(ImageCatalogRoutes, ListReadsCompleteImagesFromTheContentStore) {
  // Stores a document under its true digest and returns a descriptor for it. The documents must be
  // put from the inside out, configuration, manifest, index, because each one embeds the digest of
  // the one before. The substr(7) removes "sha256:".
  auto put = [&](const Json& document) {
    auto bytes = document.dump();
    auto hex = hostservice::oci::sha256Digest(bytes).substr(7);
    writeFile(data.path() / "content/blobs/sha256" / hex, bytes);
    return Json{{"digest", "sha256:" + hex}, {"size", bytes.size()}};
  };
  auto config = put({{"architecture", "amd64"}, {"os", "linux"}, {"created", "2021-01-01T00:00:00Z"},
                     {"config", {{"Labels", {{"from", "store"}}}}}});
  auto manifest = put({{"schemaVersion", 2}, {"config", config}, {"layers", {{{"digest", digest('1')}, {"size", 5}}}}});
  // The media type and platform go on the descriptor in the index, after the manifest blob was
  // written, so they do not affect its digest.
  manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  manifest["platform"] = {{"os", "linux"}, {"architecture", "amd64"}};
  auto index = put({{"schemaVersion", 2}, {"manifests", {manifest}}});
  // Only the record is filled in, so any label, time or size in the first answer must have come
  // from the files.
  hostservice::fake::FakeImage stored;
  stored.record = hostservice::ImageRecord(
      "docker.io/library/stored:1",
      {{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", index["digest"]}, {"size", index["size"]}});
  host->addImage(stored);  // the fake host itself has none of the documents
  auto answer = call("GET", "/images/json");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body[0]["Labels"], (Json{{"from", "store"}}));
  EXPECT_EQ(answer.body[0]["Created"], 1609459200);
  // The layer's 5 bytes are taken from the manifest. No layer blob is written, and the image still
  // counts as complete.
  EXPECT_EQ(answer.body[0]["Size"], manifest["size"].get<std::int64_t>() + config["size"].get<std::int64_t>() + 5);
  // The point of the test: the right answer alone would not show where it was read, but an
  // untouched call counter does.
  EXPECT_EQ(host->callCount("image.index"), 0u);

  // A document missing from the files: the host service answers (the fake's index is empty).
  fs::remove(data.path() / "content/blobs/sha256" / config["digest"].get<std::string>().substr(7));
  // One absent document is enough to send the whole image to the host service, even though the
  // index and manifest files are still there.
  answer = call("GET", "/images/json");
  EXPECT_EQ(answer.body[0]["Labels"], Json::object());
  EXPECT_EQ(host->callCount("image.index"), 1u);
}

// Follows one configuration blob through being kept, replaced and removed, and checks that an
// answer built from an earlier read does not outlive the file.
TEST_F(ImageCatalogRoutes, ListSeesStoredFilesThatChangedAfterTheyWereKept) {
  auto blob = [&](const std::string& hex) { return data.path() / "content/blobs/sha256" / hex; };
  auto put = [&](const Json& document) {
    auto bytes = document.dump();
    auto hex = hostservice::oci::sha256Digest(bytes).substr(7);
    writeFile(blob(hex), bytes);
    return Json{{"digest", "sha256:" + hex}, {"size", bytes.size()}};
  };
  // The two labels used are one character each, so both versions have the same length and a
  // comparison of file sizes alone would miss the change.
  auto configWith = [](const std::string& label) {
    return Json{{"architecture", "amd64"}, {"os", "linux"}, {"config", {{"Labels", {{"v", label}}}}}};
  };
  auto config = put(configWith("1"));
  auto manifest = put({{"schemaVersion", 2}, {"config", config}, {"layers", Json::array()}});
  manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  hostservice::fake::FakeImage stored;
  // The record points straight at a manifest, with no index in between, so this also covers a
  // single-manifest image read from the files.
  stored.record = hostservice::ImageRecord("docker.io/library/stored:1", manifest);
  host->addImage(stored);
  // Files changed within the last moments are never kept: let these settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(call("GET", "/images/json").body[0]["Labels"], (Json{{"v", "1"}}));
  // Asked twice on purpose: the first request may read the file, the second may be answered from
  // what was kept, and both must agree.
  ASSERT_EQ(call("GET", "/images/json").body[0]["Labels"], (Json{{"v", "1"}}));

  // The configuration blob replaced by another file: read again.
  auto configPath = blob(config["digest"].get<std::string>().substr(7));
  // Written beside the blob and renamed over it, so the path goes from the old file to a complete
  // new one with no half-written state.
  writeFile(configPath.string() + ".new", configWith("2").dump());
  fs::rename(configPath.string() + ".new", configPath);
  EXPECT_EQ(call("GET", "/images/json").body[0]["Labels"], (Json{{"v", "2"}}));

  // Gone: the host service answers (the fake has no documents).
  fs::remove(configPath);
  EXPECT_EQ(call("GET", "/images/json").body[0]["Labels"], Json::object());
  // Counts the whole test: the three earlier lists were answered from the files, and just this
  // last one asked the host.
  EXPECT_EQ(host->callCount("image.index"), 1u);
}

TEST_F(ImageCatalogRoutes, ListRefusals) {
  struct Case {
    const char* target;
    unsigned status;
    // Null where only the status is checked.
    const char* message;
  } cases[] = {
      {"/images/json?manifests=yes", 400, nullptr},
      {R"(/images/json?filters={"dangling":["true","false"]})", 400, "invalid filter 'dangling=[true false]'"},
      {R"(/images/json?filters={"dangling":["maybe"]})", 400, "invalid filter 'dangling=[maybe]'"},
      {R"(/images/json?filters={"dangling":[]})", 400, "invalid filter 'dangling=[]'"},
      {R"(/images/json?filters={"bogus":["x"]})", 400, "invalid filter 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = call("GET", c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.message) EXPECT_EQ(answer.body["message"], c.message);
  }
  EXPECT_EQ(host->callCount("image.list"), 0u);  // refused before anything is fetched
  // Makes the container listing fail. The test adds no images, so the 500 shows that containers
  // are asked for regardless and that their failure is not hidden behind an empty list.
  host->inject("container.list", {hostservice::HostError(hostservice::ErrorCode::internalError, "down"), false,
                                  std::chrono::milliseconds(0), 1});
  EXPECT_EQ(call("GET", "/images/json").status, 500u);  // even with no images
}

// One image with two platforms, two attestations and an entry without a platform is inspected by
// platform, by configuration ID and with its full manifest list.
TEST_F(ImageCatalogRoutes, InspectChoosesAPlatformAndListsEveryEntry) {
  // Two comments, so the expected "last" shows that the newest history entry supplies the image's
  // comment.
  Json history = Json::array({{{"comment", "first"}}, {{"created_by", "x"}, {"comment", "last"}}});
  // This local hides the fixture's application of the same name; call() is a member and still uses
  // the fixture's. The entries' own sizes run from 100 to 104.
  auto app = storedImage("registry.test:5000/library/app:3.20", '6',
                             {{"linux/amd64", 'a', true, true, {{"k", "v"}}},
                              {"linux/arm64/v8", 'c', true, true, {{"k", "arm"}}},
                              {"unknown/unknown", 'e', true, false, nullptr, "", 1, digest('a')},
                              {"unknown/unknown", 'f', true, false, nullptr, "", 1, "-"},
                              {"", '0'}},
                             history);
  // The runtime section exists because this entry has labels. It is extended here, before the
  // image is handed to the host.
  auto& amdConfig = app.configs["linux/amd64"]["config"];
  amdConfig["Healthcheck"] = {{"Test", {"CMD", "true"}}, {"Interval", 5}};
  amdConfig["Volumes"] = {{"/data", Json::object()}};
  amdConfig["ExposedPorts"] = {{"80/tcp", Json::object()}};
  host->addImage(app);
  addContainer("c1", "registry.test:5000/library/app:3.20");

  auto amd = call("GET", "/images/registry.test:5000/library/app:3.20/json?platform=linux/amd64&manifests=1");
  ASSERT_EQ(amd.status, 200u) << amd.body;
  EXPECT_EQ(amd.body["Architecture"], "amd64");
  EXPECT_TRUE(amd.body["Manifests"].is_null());  // a platform turns the list off
  EXPECT_EQ(amd.body["Id"], digest('a' + 2));   // the config digest
  // The digest is the manifest's, a…, unlike the Id above. The tag is dropped, while the colon of
  // the registry's port has to survive.
  EXPECT_EQ(amd.body["RepoDigests"], Json::array({"registry.test:5000/library/app@" + digest('a')}));
  EXPECT_EQ(amd.body["Comment"], "last");
  EXPECT_EQ(amd.body["Config"]["Labels"], (Json{{"k", "v"}}));
  EXPECT_EQ(amd.body["Config"]["Healthcheck"]["Test"], (Json{"CMD", "true"}));
  EXPECT_EQ(amd.body["Config"]["Healthcheck"]["Interval"], 5);
  // A field the configuration does not set reads as null rather than zero.
  EXPECT_TRUE(amd.body["Config"]["Healthcheck"]["Timeout"].is_null());
  EXPECT_EQ(amd.body["Config"]["Volumes"], (Json{{"/data", Json::object()}}));
  EXPECT_EQ(amd.body["Config"]["ExposedPorts"], (Json{{"80/tcp", Json::object()}}));
  EXPECT_EQ(amd.body["Size"], 100 + 1010);
  EXPECT_EQ(amd.body["Metadata"], (Json{{"LastTagTime", nullptr}}));
  EXPECT_EQ(amd.body["RootFS"], (Json{{"Type", "layers"}, {"Layers", {"sha256:d1"}}}));

  auto arm = call("GET", "/images/registry.test:5000/library/app:3.20/json?platform=linux/arm64");
  EXPECT_EQ(arm.body["Architecture"], "arm64");  // an absent arm64 variant counts as v8

  auto missing = call("GET", "/images/registry.test:5000/library/app:3.20/json?platform=linux/s390x");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body["message"],
            "Image 'registry.test:5000/library/app:3.20' does not provide platform 'linux/s390x'");

  // By a short ID of the arm64 configuration: that variant, whatever the host.
  auto byConfig = call("GET", "/images/" + std::string(12, 'c' + 2) + "/json");
  ASSERT_EQ(byConfig.status, 200u) << byConfig.body;
  EXPECT_EQ(byConfig.body["Architecture"], "arm64");

  // An empty platform counts as none given, so the manifest list stays on, unlike in the first
  // request.
  auto listed = call("GET", "/images/registry.test:5000/library/app:3.20/json?manifests=1&platform=");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto& manifests = listed.body["Manifests"];
  // One item for each index entry, in index order; the positions below depend on it.
  ASSERT_EQ(manifests.size(), 5u);
  EXPECT_EQ(manifests[0]["Kind"], "image");
  EXPECT_EQ(manifests[0]["Available"], true);
  EXPECT_EQ(manifests[0]["ImageData"]["Containers"], Json::array({"c1"}));
  EXPECT_EQ(manifests[2]["Kind"], "attestation");
  EXPECT_TRUE(manifests[2]["ImageData"].is_null());
  EXPECT_EQ(manifests[2]["AttestationData"]["For"], digest('a'));
  EXPECT_EQ(manifests[2]["Available"], false);
  // The attestation without the annotation is still listed as one, with an empty subject.
  EXPECT_EQ(manifests[3]["AttestationData"]["For"], "");
  EXPECT_EQ(manifests[4]["Available"], false);  // no platform
  // Nothing can be looked up without a platform, so the total is just the fifth descriptor's own
  // size.
  EXPECT_EQ(manifests[4]["Size"]["Content"], 0);
  EXPECT_EQ(manifests[4]["Size"]["Total"], 104);
  EXPECT_TRUE(manifests[4]["ImageData"]["Platform"].is_null());
  EXPECT_TRUE(manifests[4]["Descriptor"]["platform"].is_null());

  EXPECT_EQ(call("GET", "/images/nothing/json").body["message"], "No such image: nothing");
  // No image called x exists, so these two answers also show that the parameters are checked
  // before the image is looked for.
  EXPECT_EQ(call("GET", "/images/x/json?manifests=yes").status, 400u);
  EXPECT_EQ(call("GET", "/images/x/json?platform={bad").body["message"], "invalid JSON-encoded OCI platform object");
}

// Two ends of the scale: an image with no readable configuration is reported as absent, while one
// that merely lacks the runtime section is answered with nulls and empty values.
TEST_F(ImageCatalogRoutes, InspectWithoutReadablePlatformOrRuntimeSection) {
  host->addImage(storedImage("docker.io/library/broken:1", '7', {{"linux/amd64", 'a', false}}));
  // No labels in the spec means no runtime section in the configuration, which is what makes
  // Config null below.
  host->addImage(storedImage("untagged@" + digest('8'), '8', {{"linux/amd64", 'a'}}));
  EXPECT_EQ(call("GET", "/images/docker.io/library/broken:1/json").body["message"],
            "No such image: docker.io/library/broken:1");
  auto bare = call("GET", "/images/untagged@" + digest('8') + "/json");
  ASSERT_EQ(bare.status, 200u) << bare.body;
  // The placeholder reference is neither a tag nor a repository digest, so both lists are empty.
  EXPECT_EQ(bare.body["RepoTags"], Json::array());
  EXPECT_EQ(bare.body["RepoDigests"], Json::array());
  EXPECT_TRUE(bare.body["Config"].is_null());
  EXPECT_EQ(bare.body["Comment"], "");
  EXPECT_TRUE(bare.body["GraphDriver"].is_null());
}

// Checks the ranking and the reference rewriting directly, without a host or a request.
TEST(ImageInspectRouteStatic, VariantsAndDigestReferences) {
  auto variant = [](const char* p) { return ImageInspectRoute::ImageVariant{Platform::parse(p), Json::object(), 0}; };
  auto order = [](const std::vector<ImageInspectRoute::ImageVariant>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.platform.description());
    return out;
  };
  // The exact match comes first, then the platforms of the same system in the order given, and
  // windows last although it was passed in first.
  auto ranked = ImageInspectRoute::prioritizeVariants(
      {variant("windows/amd64"), variant("linux/amd64"), variant("linux/s390x"), variant("linux/arm64")},
      Platform::parse("linux/arm64"));
  EXPECT_EQ(order(ranked), (std::vector<std::string>{"linux/arm64", "linux/amd64", "linux/s390x", "windows/amd64"}));

  EXPECT_EQ(ImageInspectRoute::repoDigestReference("docker.io/library/alpine:3.20", digest('a')),
            "docker.io/library/alpine@" + digest('a'));
  // Text that does not parse as a reference is simply cut at the "@" and given the new digest.
  EXPECT_EQ(ImageInspectRoute::repoDigestReference("Not A Reference@x", digest('a')), "Not A Reference@" + digest('a'));
  // Without a digest, or without a reference, there is nothing to build and the result is empty.
  EXPECT_EQ(ImageInspectRoute::repoDigestReference("a:1", std::nullopt), std::nullopt);
  EXPECT_EQ(ImageInspectRoute::repoDigestReference("", digest('a')), std::nullopt);

}

// History entries and layers are separate lists that have to be matched up. Entries are walked
// oldest first, each non-empty one takes the next layer, and the answer is then reversed.
TEST_F(ImageCatalogRoutes, HistoryPairsEntriesWithLayers) {
  const auto reference = "docker.io/library/hist:1";
  struct Case {
    const char* name;
    Json history;
    int layers;
    // In the first case A takes L1, B is marked empty and takes none, and C takes L2; reversed,
    // that reads L2, <missing>, L1. In the second the layers run out before C. In the third L2 and
    // L3 have no entry and are left out.
    std::vector<std::string> ids;  // newest first
  } cases[] = {
      {"empty layer in the middle",
       Json::array({{{"created_by", "A"}}, {{"created_by", "B"}, {"empty_layer", true}}, {{"created_by", "C"}}}), 2,
       {"L2", "<missing>", "L1"}},
      {"more entries than layers", Json::array({{{"created_by", "A"}}, {{"created_by", "B"}}, {{"created_by", "C"}}}), 2,
       {"<missing>", "L2", "L1"}},
      {"more layers than entries", Json::array({{{"created_by", "A"}}}), 3, {"L1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The creation time belongs to the image, because none of the history entries carries one;
    // items without their own time fall back to it.
    auto image = storedImage(reference, '1', {{"linux/amd64", 'a', true, true, nullptr, "2020-01-01T00:00:00Z"}}, c.history);
    Json layers = Json::array();
    for (int i = 1; i <= c.layers; ++i) layers.push_back({{"digest", "L" + std::to_string(i)}, {"size", i * 10}});
    // Replaces the single layer from storedImage with numbered ones, so an item's Id tells which
    // layer it was given.
    image.manifests["linux/amd64"]["layers"] = layers;
    // Every round reuses the same reference, so the previous image is cleared first.
    host->imagesByReference.clear();
    host->addImage(image);
    auto answer = call("GET", std::string("/images/") + reference + "/history");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::string> ids;
    for (const auto& item : answer.body) ids.push_back(item["Id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(answer.body[0]["Tags"], Json::array({reference}));
    // Tags belong to the newest item alone. With a single item the last is also the newest, so it
    // carries the tag.
    EXPECT_EQ(answer.body.back()["Tags"], ids.size() > 1 ? Json::array() : Json::array({reference}));
    EXPECT_EQ(answer.body.back()["Created"], 1577836800);  // the configuration's time
    for (const auto& item : answer.body)
      if (item["Id"] == "<missing>") EXPECT_EQ(item["Size"], 0);
  }

  // Without history: one item with the image's own digest and the summed layers.
  host->imagesByReference.clear();
  // A time one second before the epoch must come out as -1 rather than being refused or clamped to
  // zero.
  host->addImage(storedImage(reference, '1', {{"linux/amd64", 'a', true, true, nullptr, "1969-12-31T23:59:59Z"}}));
  auto bare = call("GET", std::string("/images/") + reference + "/history");
  ASSERT_EQ(bare.body.size(), 1u);
  EXPECT_EQ(bare.body[0], (Json{{"Id", digest('1')}, {"Created", -1}, {"CreatedBy", ""}, {"Tags", {reference}},
                                {"Size", 1000}, {"Comment", ""}}));

  // The wording differs from the "No such image" that inspect gives, and both are matched exactly.
  EXPECT_EQ(call("GET", "/images/nothing/history").body["message"], "Image 'nothing' not found");
  // The image exists, but with no readable configuration there is no history to give, so it is
  // answered like an unknown one.
  host->addImage(storedImage("docker.io/library/unreadable:1", '2', {{"linux/amd64", 'a', false}}));
  EXPECT_EQ(call("GET", "/images/docker.io/library/unreadable:1/history").status, 404u);
}

// The digest field holds the platform's name, which makes the resulting order readable in a
// failure.
TEST(ImageHistoryRouteStatic, PreferenceOrderOfEntries) {
  auto entry = [](const char* p) { return Json{{"platform", Platform::parse(p)}, {"digest", p}}; };
  // The entry without a platform stands first, so its last place in both results must come from
  // the ranking.
  Json manifests = Json::array({Json{{"digest", "none"}}, entry("linux/amd64"), entry("linux/arm64")});
  auto order = [](const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["digest"]);
    return out;
  };
  // Acts as the host's platform. It decides the first order, where none is requested; in the
  // second a platform is requested, and the host's arm64 no longer moves ahead of amd64.
  auto arm = Platform::parse("linux/arm64");
  EXPECT_EQ(order(ImageHistoryRoute::prioritizedManifests(manifests, std::nullopt, arm)),
            (std::vector<std::string>{"linux/arm64", "linux/amd64", "none"}));
  // Neither matches s390x's architecture; both match its os: index order.
  EXPECT_EQ(order(ImageHistoryRoute::prioritizedManifests(manifests, Platform::parse("linux/s390x"), arm)),
            (std::vector<std::string>{"linux/amd64", "linux/arm64", "none"}));
}

// One continuous story: tags are added, removed again one by one, and the remaining untagged image
// is pruned. Each step depends on the references left by the one before, so the order of the
// blocks matters.
TEST_F(ImageCatalogRoutes, TagDeleteAndPrune) {
  const auto source = "docker.io/library/src:1";
  host->addImage(storedImage(source, '1', {{"linux/amd64", 'a'}}));
  host->addImage(storedImage("untagged@" + digest('2'), '2', {{"linux/amd64", 'b'}}));

  struct TagCase {
    const char* target;
    unsigned status;
    const char* message;
  } tagCases[] = {
      {"/images/docker.io/library/src:1/tag?tag=x", 400, "repo parameter is required"},
      {"/images/docker.io/library/src:1/tag?repo=&tag=x", 400, "repo parameter is required"},
      {"/images/nothing/tag?repo=a", 404, "No such image: nothing"},
      // The normalisation's refusal comes first, as the client's mistake.
      {"/images/nothing/tag?repo=UPPER", 400, "invalid reference format: repository name (UPPER) must be lowercase"},
      {"/images/docker.io/library/src:1/tag?repo=example.com/app&tag=", 201, nullptr},
      {"/images/111111111111/tag?repo=other&tag=2", 201, nullptr},
  };
  // The two accepted cases come last and leave the source image with three references for the
  // deletions below.
  for (const auto& c : tagCases) {
    SCOPED_TRACE(c.target);
    auto answer = call("POST", c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.message) EXPECT_EQ(answer.body["message"], c.message);
  }
  // An empty tag becomes latest, and a bare name such as "other" gains docker.io/library.
  EXPECT_TRUE(host->imagesByReference.count("example.com/app:latest"));
  EXPECT_TRUE(host->imagesByReference.count("docker.io/library/other:2"));
  // Only the two accepted requests appear, so the refused ones published nothing. Reading the
  // events here also empties the queue for the next comparison.
  EXPECT_EQ(published(), (std::vector<std::string>{"tag " + digest('1') + " example.com/app:latest",
                                                   "tag " + digest('1') + " docker.io/library/other:2"}));

  // Three references to one image: an ID is ambiguous, a name is not.
  auto conflict = call("DELETE", "/images/" + std::string(12, '1'));
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(conflict.body["message"], "conflict: unable to delete " + std::string(12, '1') +
                                          " (must be forced) - image is referenced in multiple repositories");
  EXPECT_EQ(call("DELETE", "/images/nothing").body["message"], "No such image: nothing");
  // Other references to the image remain, so removing this name only untags it.
  EXPECT_EQ(call("DELETE", "/images/example.com/app:latest").body, Json::parse(R"([{"Untagged":"example.com/app:latest"}])"));
  EXPECT_EQ(call("DELETE", "/images/docker.io/library/other:2?force=1").body,
            Json::parse(R"([{"Untagged":"docker.io/library/other:2"}])"));
  // The same ID that was refused above now works, because a single reference is left. Removing the
  // last one also deletes the image, which adds the second item.
  EXPECT_EQ(call("DELETE", "/images/" + std::string(12, '1')).body,
            (Json::array({{{"Untagged", source}}, {{"Deleted", digest('1')}}})));
  EXPECT_EQ(published(), (std::vector<std::string>{"untag " + digest('1') + " example.com/app:latest",
                                                   "untag " + digest('1') + " docker.io/library/other:2",
                                                   "untag " + digest('1') + " " + source,
                                                   "delete " + digest('1') + " " + digest('1')}));

  // Prune: an unknown key is refused before anything goes; the placeholder is reported.
  auto refused = call("POST", R"(/images/prune?filters={"label!":["x"]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body["message"], "invalid filter 'label!'");
  // Only the untagged image remains, and the refused prune has not touched it.
  EXPECT_EQ(host->imagesByReference.size(), 1u);
  auto pruned = call("POST", "/images/prune");
  ASSERT_EQ(pruned.status, 200u) << pruned.body;
  // The space is the image's full size: own 100, configuration 10, layer 1000.
  EXPECT_EQ(pruned.body, (Json{{"ImagesDeleted", {{{"Untagged", "untagged@" + digest('2')}}, {{"Deleted", digest('2')}}}},
                               {"SpaceReclaimed", 100 + 1010}}));
  EXPECT_EQ(published(), (std::vector<std::string>{"untag " + digest('2') + " untagged@" + digest('2'),
                                                   "delete " + digest('2') + " " + digest('2')}));
  // With nothing left to prune, the ImagesDeleted key is absent altogether, not an empty list.
  EXPECT_EQ(call("POST", "/images/prune").body, (Json{{"SpaceReclaimed", 0}}));
  EXPECT_TRUE(published().empty());
}

// Deleting by ID with force removes each reference at once, but not while a running container uses
// the image, even through just one of its tags.
TEST_F(ImageCatalogRoutes, ForcedDeleteByIDTakesEveryTag) {
  // All three share one index digest. The third is the placeholder of an untagged image.
  const std::vector<std::string> tags = {"docker.io/library/src:1", "docker.io/library/src:2", "untagged@" + digest('1')};
  for (const auto& tag : tags) host->addImage(storedImage(tag, '1', {{"linux/amd64", 'a'}}));
  addContainer("web", tags[1]);
  host->setStatus("web", hostservice::RuntimeStatus::running);
  // A second snapshot with nothing but the name, used to work out the hex ID that the refusal
  // shows; its first twelve digits must match.
  hostservice::ContainerSnapshot web;
  web.configuration.id = "web";
  const auto webID = DockerContainerID::hexId(web);

  // The first case shows that force does not get past a running container, and that a full digest
  // is shortened to twelve digits in the message. The second leaves out force: the several
  // references are then the reported reason, although the container is running too.
  struct Case {
    std::string target;
    std::string message;
  } refused[] = {
      {"/images/sha256:" + std::string(64, '1') + "?force=1",
       "conflict: unable to delete 111111111111 (cannot be forced) - image is being used by running container " +
           webID.substr(0, 12)},
      {"/images/111111111111",
       "conflict: unable to delete 111111111111 (must be forced) - image is referenced in multiple repositories"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    auto answer = call("DELETE", c.target);
    EXPECT_EQ(answer.status, 409u);
    EXPECT_EQ(answer.body["message"], c.message);
  }
  // A refusal is all or nothing: no reference is gone, not even the two the container does not
  // use, and no event was sent.
  EXPECT_EQ(host->imagesByReference.size(), 3u);
  EXPECT_TRUE(published().empty());

  // The container still exists and still names the image; being stopped is enough for force to go
  // through.
  host->setStatus("web", hostservice::RuntimeStatus::stopped);
  auto removed = call("DELETE", "/images/111111111111?force=true");
  EXPECT_EQ(removed.status, 200u);
  // Three references go, but only the two real tags are reported. The placeholder is removed
  // silently, in the answer and in the events, whereas prune does report it.
  EXPECT_EQ(removed.body, (Json::array({{{"Untagged", tags[0]}}, {{"Untagged", tags[1]}}, {{"Deleted", digest('1')}}})));
  EXPECT_TRUE(host->imagesByReference.empty());
  EXPECT_EQ(published(), (std::vector<std::string>{"untag " + digest('1') + " " + tags[0],
                                                   "untag " + digest('1') + " " + tags[1],
                                                   "delete " + digest('1') + " " + digest('1')}));
}

}  // namespace
}  // namespace keelbridge
