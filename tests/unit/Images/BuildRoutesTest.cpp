// POST /build and POST /build/prune over a scripted builder and the in-memory host: the query,
// the context, the stream of build lines, the naming of the result, the clean-up; and the host
// library's builder start against the in-memory host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <hostservice/Builder.hpp>
#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include "../Core/CollectedResponse.hpp"
#include "../Core/StringBody.hpp"
#include "../Core/TestSupport.hpp"
#include "BuildTestSupport.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/BuildPruneRoute.hpp"
#include "Routes/Images/BuildRoute.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "configure.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hostservice::ErrorCode;
using hostservice::HostError;

class ScriptedBuildClient;

// The builder as the routes see it: reachability, a connection whose build runs `onBuild`,
// and a prune with a set answer.
class ScriptedBuilder final : public ClientBuilderProtocol {
 public:
  // The request is recorded before the failure is thrown, so a failing prune is counted in
  // pruneRequests too.
  Http::awaitable<BuilderPruneResult> prune(BuilderPruneRequest request, spdlog::logger&) override {
    pruneRequests.push_back(request);
    if (pruneFailure) throw HostError(ErrorCode::unknown, *pruneFailure);
    co_return pruneResult;
  }
  Http::awaitable<std::vector<BuilderCacheRecord>> diskUsage(spdlog::logger&) override { co_return std::vector<BuilderCacheRecord>{}; }
  // The two durations are ignored: an unreachable builder fails at once with the timeout error,
  // and no test has to wait for it.
  Http::awaitable<void> ensureReachable(std::chrono::milliseconds, std::chrono::milliseconds, spdlog::logger&) override {
    if (!reachable) throw HostError(ErrorCode::timeout, "Timeout waiting for builder reachability");
    co_return;
  }
  Http::awaitable<std::shared_ptr<BuildClient>> connect(std::chrono::milliseconds, std::chrono::milliseconds,
                                                        spdlog::logger&) override;

  bool reachable = true;
  std::function<void(const hostservice::BuildRequest&)> onBuild;
  // Requests in the order in which the builds ran; tests read them afterwards to see what the
  // route made of the query and the context.
  std::vector<hostservice::BuildRequest> builds;
  std::vector<BuilderPruneRequest> pruneRequests;
  BuilderPruneResult pruneResult;
  std::optional<std::string> pruneFailure;
};

// One connection to the scripted builder. It keeps nothing itself and writes each request into the
// builder it came from, where the test can still read it after the connection is gone.
class ScriptedBuildClient final : public BuildClient {
 public:
  explicit ScriptedBuildClient(ScriptedBuilder* builder) : builder_(builder) {}
  Http::awaitable<Json> info() override { co_return Json::object(); }
  // Recorded first, then handed to the test's callback, which may write the result archive or
  // throw; an exception passes through the coroutine to the route as a failed build. The output
  // callback is left unused, so the progress lines seen in the tests come from the route.
  Http::awaitable<void> build(hostservice::BuildRequest request, std::function<void(const std::string&)>) override {
    builder_->builds.push_back(request);
    if (builder_->onBuild) builder_->onBuild(request);
    co_return;
  }

 private:
  // Not owned: the builder must outlive the client.
  ScriptedBuilder* builder_;
};

// Defined down here because make_shared needs the complete ScriptedBuildClient, whose own methods
// in turn need the members of ScriptedBuilder.
Http::awaitable<std::shared_ptr<BuildClient>> ScriptedBuilder::connect(std::chrono::milliseconds, std::chrono::milliseconds,
                                                                       spdlog::logger&) {
  co_return std::make_shared<ScriptedBuildClient>(this);
}

// Gives a digest that can be recognised by its letter, such as "sha256:ccc…" with 64 characters
// after the colon.
std::string digest(char fill) { return "sha256:" + std::string(64, fill); }

// A loaded image with one manifest for the host platform whose config digest is `configFill`s.
hostservice::fake::FakeImage loadedImage(const std::string& reference, char configFill) {
  // Three different fills keep the digests apart: a for the index, b for the manifest and
  // configFill for the config. A test can therefore tell which of them the route reported as the
  // image's ID.
  hostservice::fake::FakeImage image;
  auto platform = hostservice::Platform::current();
  image.record = hostservice::ImageRecord(
      reference, {{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", digest('a')}, {"size", 10}});
  image.index = {{"manifests", Json::array({{{"digest", digest('b')}, {"platform", platform}}})}};
  // Keyed by the same platform that the index names, so that a lookup for the host platform finds
  // this manifest.
  image.manifests[platform.description()] = {{"config", {{"digest", digest(configFill)}}}, {"layers", Json::array()}};
  return image;
}

struct Answer {
  unsigned status = 0;
  std::string body;
  // Reads the body as one JSON document per line. A line that is not complete JSON makes parse
  // throw, which fails the test, so this also checks the framing of the stream.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Keeps just the human-readable lines; "aux" and "error" lines are skipped and have to be looked
  // up through lines().
  std::vector<std::string> streams() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.contains("stream")) out.push_back(l["stream"]);
    return out;
  }
};

// Drives the build and prune routes inside the process. SetUp joins a real application and router
// to the scripted builder and the in-memory host, call() sends a request through them, and the
// tests then look at three places: the answer, what the builder recorded, and what is left on disk
// under data.
class BuildRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.startThreads(2);
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    // The temporary directory stands in as the support directory, so the "builder" and
    // "keelbridge-builds" folders appear below it and each test starts with neither.
    app.storage().set<AppleContainerAppSupportUrlKey>(data.path());
    app.storage().set<EventBroadcasterKey>(broadcaster);
    registerVersionedRoute(app, "POST", "/build", BuildRoute::handler(builder, host, nullptr));
    registerVersionedRoute(app, "POST", "/build/prune", BuildPruneRoute::handler(builder));
    // Subscribed before any request is sent, so that an event published while a prune is handled
    // waits in this stream until the test reads it.
    events = broadcaster->stream();
    // A successful build leaves an archive that loads as the build's name.
    builder->onBuild = [this](const hostservice::BuildRequest& request) {
      // The route chooses the path of the result, so it is known only now. The host is told at
      // this moment that loading that very path gives an image under the first tag; the archive's
      // content is a dummy.
      auto out = *request.exports.at(0).destination;
      std::ofstream(out) << "archive";
      host->loadable[out.string()] = {loadedImage(request.tags.at(0), 'c')};
    };
  }

  // Sends one POST and waits for the complete answer, streamed body included. A writeDelay above
  // zero imitates a client that takes the lines slowly.
  Answer call(const std::string& target, std::string body = {}, std::chrono::milliseconds writeDelay = {}) {
    Http::Request request("POST", target, {}, std::make_shared<test::StringBody>(std::move(body)), &app);
    auto collected = test::collectResponse(app, request, writeDelay);
    return Answer{collected.status, collected.body};
  }

  // A context archive of `files` (name -> content).
  std::string context(const std::map<std::string, std::string>& files) {
    auto dir = data.path() / "source";
    // Files of an earlier call must go first, or they would end up in this archive as well.
    fs::remove_all(dir);
    for (const auto& [name, content] : files) {
      fs::create_directories((dir / name).parent_path());
      // Each stream is a temporary that closes at the end of the statement, so the contents are
      // written out before the archive is created.
      std::ofstream(dir / name) << content;
    }
    ArchiveUtility::create(data.path() / "source.tar", dir);
    std::ifstream in(data.path() / "source.tar", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // What is left in the builder directory.
  std::vector<std::string> builderLeftovers() {
    std::vector<std::string> names;
    // With the error code a missing directory gives an empty list and no exception: a builder
    // folder that was never made counts as nothing left.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data.path() / "builder", ec)) names.push_back(e.path().filename());
    return names;
  }

  // Declared first and so destroyed last: the directory object outlives the application and the
  // host that work with its path.
  test::TempDir data;
  Http::Application app;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<ScriptedBuilder> builder = std::make_shared<ScriptedBuilder>();
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  std::shared_ptr<EventStream> events;
};

TEST_F(BuildRoutes, QueryDefaultsAndValues) {
  // Takes the two steps of the route, strict decoding of the query and then the conversion to
  // build inputs, without sending a request.
  auto decode = [](const std::string& query) {
    Http::Request request("POST", "/build" + query);
    return BuildInputs::from(RESTBuildQuery::decode(request));
  };
  auto defaults = decode("");
  EXPECT_EQ(defaults.dockerfile, "Dockerfile");
  EXPECT_FALSE(defaults.tag);
  EXPECT_FALSE(defaults.quiet || defaults.noCache || defaults.pull);
  EXPECT_EQ(defaults.platform, "");
  EXPECT_EQ(defaults.target, "");
  EXPECT_TRUE(defaults.buildArgs.empty() && defaults.labels.empty());

  // The encoded values are the JSON objects {"A":"1"} and {"l":"v"}, which come out as the entries
  // "A=1" and "l=v".
  auto set = decode("?dockerfile=a/B&t=x:1&q=on&nocache=1&target=t&platform=linux/amd64&memory=5"
                    "&buildargs=%7B%22A%22%3A%221%22%7D&labels=%7B%22l%22%3A%22v%22%7D");
  EXPECT_EQ(set.dockerfile, "a/B");
  EXPECT_EQ(set.tag, "x:1");
  EXPECT_TRUE(set.quiet && set.noCache);
  EXPECT_EQ(set.target, "t");
  EXPECT_EQ(set.platform, "linux/amd64");
  EXPECT_EQ(set.buildArgs, std::vector<std::string>{"A=1"});
  EXPECT_EQ(set.labels, std::vector<std::string>{"l=v"});

  // pull follows a looser rule than the other flags: "YES" counts as true, and an unknown word
  // like "maybe" is false and no error.
  for (const char* yes : {"YES", "On", "1", "true"}) EXPECT_TRUE(decode(std::string("?pull=") + yes).pull) << yes;
  for (const char* no : {"0", "no", "false", "", "maybe"}) EXPECT_FALSE(decode(std::string("?pull=") + no).pull) << no;

  // A bare key is true; the key with "=" and nothing after is no boolean.
  EXPECT_TRUE(decode("?t=x&q").quiet);
  // A bare key also works in front of another parameter, not just at the end of the query.
  EXPECT_TRUE(decode("?nocache&q=1").noCache);
  // These must be refused while decoding, not replaced by defaults. "q=on" is accepted above, yet
  // "q=yes" and "q=off" are not. An empty "q=" is refused even when a bare "q" follows, and "%71="
  // is the same key in encoded form, so names are decoded before the check.
  for (const char* bad : {"?q=yes", "?q=off", "?rm=maybe", "?memory=lots", "?shmsize=1.5", "?squash=2", "?q=",
                          "?t=x&q=&q", "?nocache=", "?%71="}) {
    Http::Request request("POST", std::string("/build") + bad);
    try {
      RESTBuildQuery::decode(request);
      // Reached only when decode did not throw, which is the failure being looked for.
      ADD_FAILURE() << bad;
    } catch (const Http::HttpError& e) {
      EXPECT_EQ(e.status(), 400u) << bad;
    }
  }
}

TEST_F(BuildRoutes, TaggedBuildStreamsStepsAndCompletion) {
  // The store keeps its content from before the build until its result is loaded.
  std::size_t keptDuringBuild = 0;
  // The capture copies the fixture's callback before the assignment replaces it. Calling
  // builder->onBuild from inside the lambda instead would call the lambda itself without end.
  builder->onBuild = [this, &keptDuringBuild, loadable = builder->onBuild](const hostservice::BuildRequest& request) {
    keptDuringBuild = host->contentHoldsOpen();
    loadable(request);
  };
  // The build arguments are {"A":"1","N":null}; the null one is dropped, which leaves the single
  // entry "A=1" checked below.
  auto answer = call("/v1.43/build?t=app:1&buildargs=%7B%22A%22%3A%221%22%2C%22N%22%3Anull%7D",
                     context({{"Dockerfile", "FROM busybox\n"}}));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The complete list in order, so an added, lost or moved line fails the test. The short ID is
  // the first 12 characters after "sha256:", here twelve times c, and the tag app:1 appears in its
  // full form in the last line.
  const std::vector<std::string> expected{
      "Step 1/1 : Starting build for app:1\n",
      " ---> Connecting to build daemon\n",
      " ---> Successfully connected to builder\n",
      " ---> Reading Dockerfile\n",
      " ---> Setting up build environment\n",
      " ---> Starting build process\n",
      " ---> Build process completed\n",
      " ---> Build completed, processing image\n",
      " ---> Loading built image\n",
      " ---> Unpacking image layers\n",
      "Successfully built " + std::string(12, 'c') + "\n",
      "Successfully tagged docker.io/library/app:1\n",
  };
  EXPECT_EQ(answer.streams(), expected);
  auto lines = answer.lines();
  // The aux line stands third from the end, before "Successfully built" and "Successfully tagged".
  // It carries the whole config digest, and streams() above does not show it.
  EXPECT_EQ(lines[lines.size() - 3], (Json{{"aux", {{"ID", digest('c')}}}}));

  // Asserted, because the reference taken next would point into an empty vector if no build had
  // run.
  ASSERT_EQ(builder->builds.size(), 1u);
  const auto& request = builder->builds[0];
  EXPECT_EQ(request.dockerfile, "FROM busybox\n");
  EXPECT_EQ(request.tags, std::vector<std::string>{"docker.io/library/app:1"});
  EXPECT_EQ(request.buildArgs, std::vector<std::string>{"A=1"});
  EXPECT_EQ(request.platforms.at(0), hostservice::Platform::current());
  EXPECT_EQ(host->callCount("image.unpack"), 1u);
  // One hold was open while the builder ran and none is open afterwards, so the content is kept
  // for just the length of the build.
  EXPECT_EQ(keptDuringBuild, 1u);
  EXPECT_EQ(host->contentHoldsOpen(), 0u);
  // The builder gets the context in its share; the result archive is taken out of it to a
  // folder of the bridge's own, which is loaded.
  EXPECT_EQ(request.share, data.path() / "builder");
  EXPECT_EQ(request.contextDir.parent_path(), request.share);
  // Two levels up from the archive, since each result gets a folder of its own inside
  // keelbridge-builds.
  EXPECT_EQ(request.exports.at(0).destination->parent_path().parent_path(), data.path() / "keelbridge-builds");
  EXPECT_TRUE(hostservice::isStageName(request.buildId)) << request.buildId;
  // The context, the result archive and their directories are gone.
  EXPECT_TRUE(builderLeftovers().empty());
  // is_empty throws for a path that does not exist, so this also requires the outer folder to
  // remain while the one for this build is gone.
  EXPECT_TRUE(fs::is_empty(data.path() / "keelbridge-builds"));
}

TEST_F(BuildRoutes, QuietAndUntaggedBuilds) {
  auto quiet = call("/build?q=1&t=app:2", context({{"Dockerfile", "FROM busybox\n"}}));
  // The whole body is compared, not just the stream lines: a quiet build answers with one line
  // holding the full digest, without steps or an aux line.
  EXPECT_EQ(quiet.body, Json({{"stream", digest('c') + "\n"}}).dump() + "\n");

  auto untagged = call("/build", context({{"Dockerfile", "FROM busybox\n"}}));
  auto streams = untagged.streams();
  EXPECT_EQ(streams.front(), "Step 1/1 : Starting build for <none>\n");
  EXPECT_EQ(streams.back(), "Successfully built " + std::string(12, 'c') + "\n");
  // Even without a tag the builder needs a name for its result, so the route makes one up; it is
  // read from the recorded request because the test cannot predict it.
  auto name = builder->builds.back().tags.at(0);
  EXPECT_TRUE(name.starts_with("docker.io/library/keelbridge-untagged-build:")) << name;
  // imagesByReference belongs to the host and is read here directly, so its mutex is held for the
  // two lookups.
  std::lock_guard lock(host->mutex);
  // The made-up name must not stay behind as an image. The image is kept under "untagged@" and its
  // index digest (a), not the config digest (c) that is shown as the ID.
  EXPECT_EQ(host->imagesByReference.count(name), 0u);
  EXPECT_EQ(host->imagesByReference.count("untagged@" + digest('a')), 1u);
}

// Once the stream has begun the status is already 200, so a failure can be told only in the body.
// Each case is run with a quick and with a slow client, and must end in an error line and leave
// the builder folder empty.
TEST_F(BuildRoutes, FailuresAfterTheAnswerEndTheStreamWithOneErrorLine) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> files;
    std::function<void(const hostservice::BuildRequest&)> onBuild;
    std::string message;  // part of the error line's message
  };
  // The first three cases fail before the builder is asked, so they need no callback of their own.
  // The last two reach it: one build ends without writing an archive, the other throws, and q=1
  // there shows that quiet mode does not swallow the error.
  const std::vector<Case> cases{
      {"/build?dockerfile=../../outside", {{"Dockerfile", "FROM a\n"}}, nullptr,
       "invalidArgument: \"Dockerfile does not exist at path: "},
      {"/build", {}, nullptr, "Dockerfile does not exist at path: "},
      {"/build?platform=nope/", {{"Dockerfile", "FROM a\n"}}, nullptr, "invalidArgument"},
      {"/build", {{"Dockerfile", "FROM a\n"}}, [](const hostservice::BuildRequest&) {},
       "unknown: \"Build completed but no output image found at "},
      {"/build?q=1", {{"Dockerfile", "FROM a\n"}},
       [](const hostservice::BuildRequest&) { throw HostError(ErrorCode::unknown, "step 2 failed"); },
       "unknown: \"step 2 failed\""},
  };
  // Makes the target of "../../outside" a real file: two levels up from a context directory in
  // data/builder is data itself. The case then fails because the path leaves the context, not
  // because nothing is there.
  std::ofstream(data.path() / "outside") << "FROM secret\n";
  // A slow client too: the lines the build queued before it ended still reach it, the error last.
  for (auto writeDelay : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)})
  for (const auto& c : cases) {
    // A case without a callback keeps the one installed before it. In the second round that is the
    // throwing one, which does no harm since those cases end earlier.
    if (c.onBuild) builder->onBuild = c.onBuild;
    // An empty file map sends an empty body, not an archive without entries.
    auto answer = call(c.target, c.files.empty() ? std::string() : context(c.files), writeDelay);
    ASSERT_EQ(answer.status, 200u) << c.target;
    auto last = answer.lines().back();
    ASSERT_TRUE(last.contains("error")) << answer.body;
    EXPECT_NE(last["error"].get<std::string>().find(c.message), std::string::npos) << last.dump();
    // The message is sent twice, as plain text and inside errorDetail, and both must say the same.
    EXPECT_EQ(last["errorDetail"]["message"], last["error"]);
    EXPECT_TRUE(builderLeftovers().empty()) << c.target;
  }
  // A lone 0xff byte is not valid UTF-8 and cannot be written as JSON, so a fixed message takes
  // its place and the stream still ends with a readable error line.
  EXPECT_EQ(BuildRoute::errorLine(std::string("\xff")),
            "{\"errorDetail\":{\"message\":\"Build failed\"},\"error\":\"Build failed\"}\n");
}

// Problems found before the first line is streamed can still be answered with a proper status: 503
// for an unreachable builder, 400 for a bad query or a context that cannot be extracted.
TEST_F(BuildRoutes, FailuresBeforeTheAnswer) {
  builder->reachable = false;
  auto unreachable = call("/build", context({{"Dockerfile", "FROM a\n"}}));
  EXPECT_EQ(unreachable.status, 503u);
  EXPECT_NE(unreachable.body.find("BuildKit builder is not running or reachable: timeout"), std::string::npos);
  // Switched back on so that the next two requests fail for their own reasons and not with 503
  // again.
  builder->reachable = true;

  auto query = call("/build?nocache=maybe", context({{"Dockerfile", "FROM a\n"}}));
  EXPECT_EQ(query.status, 400u);

  // An entry that leaves the extraction directory.
  test::writeTar(data.path() / "evil.tar", "../escaped", "x");
  std::ifstream in(data.path() / "evil.tar", std::ios::binary);
  std::string evil{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto extraction = call("/build", evil);
  EXPECT_EQ(extraction.status, 400u);
  EXPECT_NE(extraction.body.find("Failed to extract tar archive: "), std::string::npos) << extraction.body;
  EXPECT_FALSE(fs::exists(data.path() / "builder" / ".." / "escaped"));
  EXPECT_TRUE(builderLeftovers().empty());
  // None of the three requests got as far as a build.
  EXPECT_TRUE(builder->builds.empty());
}

// Checks the closing lines directly, without a build. A missing ID drops the aux and "Successfully
// built" lines, a missing tag drops "Successfully tagged", and a quiet build has just the full ID.
// With neither ID nor tag the list is empty in both modes.
TEST_F(BuildRoutes, CompletionEvents) {
  auto id = digest('d');
  using Lines = std::vector<BuildRoute::Line>;
  EXPECT_EQ(BuildRoute::completionEvents(id, "docker.io/library/a:1", false),
            (Lines{{{"aux", {{"ID", id}}}}, {{"stream", "Successfully built dddddddddddd\n"}},
                   {{"stream", "Successfully tagged docker.io/library/a:1\n"}}}));
  EXPECT_EQ(BuildRoute::completionEvents(std::nullopt, "docker.io/library/a:1", false),
            (Lines{{{"stream", "Successfully tagged docker.io/library/a:1\n"}}}));
  EXPECT_EQ(BuildRoute::completionEvents(id, std::nullopt, true), (Lines{{{"stream", id + "\n"}}}));
  EXPECT_TRUE(BuildRoute::completionEvents(std::nullopt, std::nullopt, true).empty());
  EXPECT_TRUE(BuildRoute::completionEvents(std::nullopt, std::nullopt, false).empty());
}

TEST_F(BuildRoutes, PruneMapsTheQueryAndAnnouncesThePrune) {
  builder->pruneResult = BuilderPruneResult{{"r1", "r2"}, 1500};
  // Each limit has its own number, so two parameters swapped on the way to the builder would be
  // noticed. The filters value is {"id":["r"]} in encoded form.
  auto answer = call("/build/prune?all=1&keep-storage=1&max-used-space=1500000&reserved-space=2&min-free-space=3"
                     "&filters=%7B%22id%22%3A%5B%22r%22%5D%7D");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"CachesDeleted":["r1","r2"],"SpaceReclaimed":1500})");
  ASSERT_EQ(builder->pruneRequests.size(), 1u);
  const auto& r = builder->pruneRequests[0];
  EXPECT_TRUE(r.all);
  EXPECT_EQ(r.maxUsedSpace, 1500000);
  EXPECT_EQ(r.keepStorage, 1);
  EXPECT_EQ(r.reservedSpace, 2);
  EXPECT_EQ(r.minFreeSpace, 3);
  EXPECT_EQ(r.filters.at("id"), std::vector<std::string>{"r"});
  // Asserted before the await below, so that there is an event to take.
  ASSERT_EQ(events->queued(), 1u);
  std::shared_ptr<const PublishedEvent> e;
  app.runSync([&]() -> Http::awaitable<void> { e = co_await events->next(); });
  EXPECT_EQ(e->event.Type, "builder");
  EXPECT_EQ(e->event.Action, "prune");
  // Event attributes are strings, so the 1500 bytes of the answer appear as "1500" here.
  EXPECT_EQ(e->event.Actor.Attributes.at("reclaimed"), "1500");

  builder->pruneResult = {};
  // With nothing deleted the CachesDeleted key is left out altogether, while the zero for the
  // reclaimed space is still written.
  EXPECT_EQ(call("/v1.41/build/prune").body, R"({"SpaceReclaimed":0})");
  EXPECT_FALSE(builder->pruneRequests.back().all);

  auto badFilter = call("/build/prune?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D");
  EXPECT_EQ(badFilter.status, 400u);
  EXPECT_EQ(call("/build/prune?keep-storage=x").status, 400u);
  // Still the two valid requests from above: the unknown filter {"dangling":["true"]} and the
  // limit that is no number were refused before the builder was called.
  EXPECT_EQ(builder->pruneRequests.size(), 2u);

  builder->pruneFailure = "buildctl prune failed with exit code 1: boom";
  auto failed = call("/build/prune");
  EXPECT_EQ(failed.status, 500u);
  // The builder's error appears with its code and its text in quotes, behind a prefix from the
  // route.
  EXPECT_EQ(Json::parse(failed.body)["message"],
            "Failed to prune build cache: unknown: \"buildctl prune failed with exit code 1: boom\"");
}

// Runs startBuilder against the in-memory host and inspects the container it leaves: image,
// process, and above all the mounts, whose order is part of what is checked.
TEST(BuilderStart, LoadsTheImageAndStartsTheBuilderContainer) {
  test::TempDir data;
  auto host = hostservice::fake::FakeHost::make();
  host->setHealth({"1.6.1", data.path(), data.path() / "bin"});
  auto archive = data.path() / "builder-image.tar";
  std::ofstream(archive) << "image";
  // The key must equal the path put into the environment variable below, since the host finds a
  // loadable image by the archive's path.
  host->loadable[archive.string()] = {loadedImage("localhost/hostservice-builder:latest", 'e')};
  ::setenv("HOSTSERVICE_BUILDER_IMAGE", archive.c_str(), 1);
  hostservice::SystemConfiguration configuration;
  hostservice::runBlocking([&]() -> hostservice::Task<void> { co_await hostservice::startBuilder(*host, configuration); });
  ::unsetenv("HOSTSERVICE_BUILDER_IMAGE");

  auto container = host->container("buildkit");
  // The checks below go through this pointer, so the test stops here if there is no container.
  ASSERT_TRUE(container);
  EXPECT_EQ(container->status, hostservice::RuntimeStatus::running);
  const auto& c = container->configuration;
  EXPECT_EQ(c.image.reference, "localhost/hostservice-builder:latest");
  EXPECT_EQ(c.initProcess.executable, "/usr/bin/builderd");
  EXPECT_EQ(c.labels.count(std::string(hostservice::kPluginLabelKey)), 1u);
  // Its root is read-only: it writes to its share, its storage and its scratch tmpfs mounts.
  EXPECT_TRUE(c.readOnly);
  // Its capabilities are those of a user namespace of its own.
  EXPECT_TRUE(c.userNamespace);
  // Asserted because the lines below index up to 5. The first three mounts are the share, the
  // storage and the bases; the last three are the scratch mounts.
  ASSERT_EQ(c.mounts.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(c.mounts[i].type, "tmpfs");
  EXPECT_EQ(c.mounts[3].destination, "/run");
  EXPECT_EQ(c.mounts[4].destination, "/tmp");
  EXPECT_EQ(c.mounts[5].destination, "/var/tmp");
  EXPECT_EQ(c.mounts[0].source, (data.path() / "builder").string());
  // The share has the same path inside the container as on the host, so a path below it means the
  // same file on both sides.
  EXPECT_EQ(c.mounts[0].destination, c.mounts[0].source);
  EXPECT_EQ(c.mounts[1].destination, "/var/lib/containers/storage");
  // The store's blobs are handed to the builder read-only, over its share.
  EXPECT_EQ(c.mounts[2].source, (data.path() / "builder" / "bases").string());
  // This path lies inside the share of mount 0, so it comes later in the list and its "ro" covers
  // just this subfolder.
  EXPECT_EQ(c.mounts[2].destination, c.mounts[2].source);
  EXPECT_EQ(c.mounts[2].options, std::vector<std::string>{"ro"});
  // The temporary directory started out without it, so startBuilder must have made it on the host.
  EXPECT_TRUE(fs::is_directory(data.path() / "builder" / "storage"));
}

}  // namespace
}  // namespace keelbridge
