// Save, load and import routes over the host service's in-memory fake: their answers, progress
// lines and events.
#include <gtest/gtest.h>

#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <thread>

#include "../Core/CollectedResponse.hpp"
#include "../Core/TestSupport.hpp"
#include "Clients/ClientImageService.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Routes/Images/ImageImport.hpp"
#include "Routes/Images/ImagesGetRoute.hpp"
#include "Routes/Images/ImagesLoadRoute.hpp"
#include "Utilities/Transfer/ContainerImageUtility.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"
#include "configure.hpp"

namespace keelbridge {
namespace {

using Json = nlohmann::json;

// Hands out at most 1000 bytes at a time, so longer archives reach the handlers in several pieces,
// as they would from a network. An empty string ends at once.
class StringBody : public Http::BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Http::awaitable<std::optional<std::string>> next(std::size_t maxBytes) override {
    if (offset_ >= bytes_.size()) co_return std::nullopt;
    auto piece = bytes_.substr(offset_, std::min<std::size_t>(maxBytes, 1000));
    offset_ += piece.size();
    co_return piece;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

using Answer = test::CollectedResponse;

// A tar holding the given files.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  // The callback appends to this string while libarchive holds its address, so it must stay in
  // place until the archive is closed.
  std::string out;
  auto* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr,
                     [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
                       static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
                       // Returning the full size tells libarchive that everything was taken; a
                       // smaller number would make it offer the rest again.
                       return static_cast<la_ssize_t>(size);
                     },
                     nullptr);
  for (const auto& [name, content] : files) {
    auto* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size goes into the entry's header, so it must be set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes what is buffered and adds the end-of-archive blocks; the string is a complete
  // tar only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class TransferRoutes : public ::testing::Test {
 protected:
  // Wires the routes to a fake host and subscribes to events before any request is made, so that
  // no event is missed. Routes are registered through the versioned helper, and the tests call
  // them both with and without a /v1.45 prefix.
  void SetUp() override {
    app.startThreads(2);
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    app.storage().set<AppleContainerAppSupportUrlKey>(data.path());
    // The application publishes to the same broadcaster that the test listens to.
    app.storage().set<EventBroadcasterKey>(broadcaster);
    service = std::make_shared<ClientImageService>(host, std::make_shared<hostservice::SystemConfiguration>());
    registerVersionedRoute(app, "GET", "/images/get", ImagesGetRoute::handlerMultiple(service));
    // The pattern .* lets a name contain slashes, as docker.io/library/busybox:latest does.
    registerVersionedRoute(app, "GET", "/images/{name:.*}/get", ImagesGetRoute::handlerSingle(service));
    registerVersionedRoute(app, "POST", "/images/load", ImagesLoadRoute::handler(service));
    auto client = service;
    registerVersionedRoute(app, "POST", "/images/create", [client](Http::Request& request) {
      return ImageImport::handleImport(request, client);
    });
    events = broadcaster->stream();
    hostservice::fake::FakeImage image;
    // The one image present at the start. Its digest of 64 ones is made up, and the save event is
    // expected to carry it.
    image.record = hostservice::ImageRecord(
        "docker.io/library/busybox:latest",
        {{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", "sha256:" + std::string(64, '1')}, {"size", 10}});
    image.configs["linux/amd64"] = {{"architecture", "amd64"}, {"os", "linux"}};
    host->addImage(image);
  }

  // Sends one request and collects the whole answer. No body means no source and no
  // Content-Length, whereas an empty string gives a source that ends at once and a length of 0;
  // the load tests use both.
  Answer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    auto source = body ? std::make_shared<StringBody>(*body) : nullptr;
    Http::Headers headers;
    if (body) headers.set("Content-Length", std::to_string(body->size()));
    Http::Request request(method, target, headers, source, &app);
    return test::collectResponse(app, request);
  }

  // A load's answer: the opening line, then two lines per loaded name.
  void expectLoaded(const Answer& answer, const std::vector<std::string>& names) {
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the lines
    // below from being indexed out of range.
    ASSERT_EQ(answer.status, 200u);
    auto lines = answer.lines();
    ASSERT_EQ(lines.size(), 1 + 2 * names.size()) << answer.body;
    EXPECT_EQ(lines[0], (Json{{"status", "Loading images from tarball"}}));
    // With two names there are five lines: the opening one at 0, the first name at 1 and 2, the
    // second at 3 and 4.
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(lines[1 + 2 * i], (Json{{"status", "Loaded image " + names[i]}}));
      EXPECT_EQ(lines[2 + 2 * i], (Json{{"stream", "Loaded image: " + names[i] + "\n"}}));
    }
  }

  // Waits (bounded) until `count` events are queued: an import publishes its event only after
  // its body has ended.
  void awaitEvents(std::size_t count) {
    // Gives up after about 500 * 10 ms = 5 seconds without reporting anything; the caller's check
    // of the events then fails.
    for (int i = 0; i < 500 && events->queued() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Takes every queued event off the stream and gives each as "action name". Each call therefore
  // returns only what came since the last one. Checking queued() first keeps next() from waiting
  // on an empty stream.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (events->queued() > 0) {
      std::shared_ptr<const PublishedEvent> e;
      app.runSync([&]() -> Http::awaitable<void> { e = co_await events->next(); });
      out.push_back(e->event.Action + " " + e->event.Actor.Attributes.at("name"));
    }
    return out;
  }

  test::TempDir data;
  Http::Application app;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<EventBroadcaster> broadcaster = std::make_shared<EventBroadcaster>();
  // The test's own subscription, opened in SetUp; events pile up here until published() takes
  // them.
  std::shared_ptr<EventStream> events;
  std::shared_ptr<ClientImageService> service;
};

TEST(SaveNames, SplitAtUnencodedSeparators) {
  using V = std::vector<std::string>;
  struct Case {
    std::string target;
    std::optional<V> names;
  };
  // Commas and bars split the value before it is decoded: the raw "a,b" is two names, while
  // "a%2Cb" stays one name containing a comma. Empty parts are kept, so "names=" gives one empty
  // name, whereas a query without the parameter gives no list at all.
  const std::vector<Case> cases = {
      {"/images/get?names=a&names=b", V{"a", "b"}},
      {"/images/get?names=a,b", V{"a", "b"}},
      {"/images/get?names=a|b", V{"a", "b"}},
      {"/images/get?names=a,,b", V{"a", "", "b"}},
      {"/images/get?names=a%2Cb&x=1", V{"a,b"}},
      {"/images/get?names=", V{""}},
      {"/images/get?other=a", std::nullopt},
      {"/images/get", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ImagesGetRoute::names(c.target), c.names) << c.target;
}

TEST_F(TransferRoutes, SaveThenLoadRoundTrip) {
  EXPECT_EQ(call("GET", "/images/get").status, 400u);
  // One unknown name fails the whole request, even though the other exists, and the message is
  // just that name.
  auto missing = call("GET", "/images/get?names=docker.io/library/busybox:latest,nothing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["message"], "nothing");

  auto saved = call("GET", "/v1.45/images/docker.io/library/busybox:latest/get");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.contentType, "application/x-tar");
  EXPECT_NE(saved.body.find("manifest.json"), std::string::npos);
  // Exactly one event, so the two refused requests before it published nothing.
  EXPECT_EQ(published(), std::vector<std::string>{"save sha256:" + std::string(64, '1')});

  // The saved bytes are sent back unchanged, so this checks that what save writes is what load
  // accepts.
  expectLoaded(call("POST", "/images/load", saved.body), {"docker.io/library/busybox:latest"});
  ASSERT_EQ(host->loadedIndexes.size(), 1u);
  auto after = published();
  // One name gives one load event and no tag event. Only the start of the digest text is checked,
  // leaving open whether it equals the one saved.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("load sha256:")) << after[0];

  // Quiet leaves one line where the same archive gave three above.
  auto quiet = call("POST", "/images/load?quiet=1", saved.body);
  EXPECT_EQ(quiet.lines().size(), 1u);
}

TEST_F(TransferRoutes, LoadFailuresAreLinesAfterTheAnswer) {
  struct Case {
    std::string target;
    std::optional<std::string> body;
    unsigned status;
    std::vector<std::string> lines;  // status texts, or "error: <text start>"
  };
  // A load answers 200 before it reads the archive, so later failures can only be lines of the
  // body; query values that cannot be parsed are still refused with 400. A missing and an empty
  // body are treated alike and give no opening line. An empty platform counts as not given: the
  // error is about the body.
  const std::vector<Case> cases = {
      {"/images/load", "", 200, {"error: Request body is required"}},
      {"/images/load", std::nullopt, 200, {"error: Request body is required"}},
      {"/images/load?quiet=1", "definitely not a tar archive", 200, {"error: "}},
      {"/images/load", "definitely not a tar archive", 200, {"Loading images from tarball", "error: "}},
      {"/images/load", tarOf({{"hello", "x"}}), 200, {"Loading images from tarball", "error: invalidTarball: manifest.json not found"}},
      {"/images/load?platform=", "", 200, {"error: Request body is required"}},
      {"/images/load?platform=not//a/platform", "", 400, {}},
      {"/images/load?quiet=yes", "", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = call("POST", c.target, c.body);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    // Refused requests have no progress lines to compare.
    if (c.status != 200) continue;
    auto lines = answer.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << answer.body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].starts_with("error: ")) {
        EXPECT_EQ(lines[i]["error"], lines[i]["errorDetail"]["message"]);
        // substr(7) removes "error: " from the expectation, and the rest need only begin the
        // message. A bare "error: " therefore accepts every text, for failures whose wording is
        // not pinned.
        EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with(c.lines[i].substr(7))) << lines[i];
      } else {
        EXPECT_EQ(lines[i]["status"], c.lines[i]);
      }
    }
  }
  // No failed load may announce an image.
  EXPECT_TRUE(published().empty());
}

TEST_F(TransferRoutes, LoadGivesEveryTagOfAnEntryWithItsEvent) {
  // Builds by hand an archive as docker save lays it out: a config and a layer named by their
  // hashes, and a manifest.json that points to both and lists two tags.
  const std::string config = R"({"architecture":"amd64","os":"linux"})", layer = tarOf({{"hello", "x"}});
  auto configName = ContainerImageUtility::sha256Hex(config) + ".json";
  auto layerName = ContainerImageUtility::sha256Hex(layer) + "/layer.tar";
  auto manifest = Json::array({{{"Config", configName}, {"RepoTags", {"example.com/m:1", "example.com/m:2"}},
                                {"Layers", {layerName}}}});
  expectLoaded(call("POST", "/images/load", tarOf({{configName, config}, {layerName, layer}, {"manifest.json", manifest.dump()}})),
               {"example.com/m:1", "example.com/m:2"});
  // Both tags must lead to the same image.
  auto digest = host->imagesByReference.at("example.com/m:1").record.digest();
  EXPECT_EQ(host->imagesByReference.at("example.com/m:2").record.digest(), digest);
  // The image is announced once, as a load under its digest; the second tag gets a tag event of
  // its own.
  EXPECT_EQ(published(), (std::vector<std::string>{"load " + digest, "tag example.com/m:2"}));
}

TEST_F(TransferRoutes, ImportEventFollowsTheBody) {
  // Records, at each write, how many events were out already.
  struct Writer : test::CollectingWriter {
    std::shared_ptr<EventStream> events;
    std::vector<std::size_t> seen;
    Http::awaitable<void> write(std::string_view bytes) override {
      // Counted before the bytes are passed on, so an event published ahead of the body would show
      // up as 1.
      seen.push_back(events->queued());
      co_await test::CollectingWriter::write(bytes);
    }
  };
  auto root = tarOf({{"etc/hello", "hello\n"}});
  Http::Headers headers;
  headers.set("Content-Length", std::to_string(root.size()));
  // Built here instead of through call, which returns only after the body has ended and so could
  // not observe the order.
  Http::Request request("POST", "/images/create?fromSrc=-", headers, std::make_shared<StringBody>(root), &app);
  Writer writer;
  writer.events = events;
  app.runSync([&]() -> Http::awaitable<void> {
    auto response = co_await app.respond(request);
    co_await response.streamBody()(writer);
  });
  ASSERT_NE(writer.body.find("sha256:"), std::string::npos) << writer.body;
  // One write in all, made while no event was queued.
  EXPECT_EQ(writer.seen, std::vector<std::size_t>{0});
  awaitEvents(1);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(TransferRoutes, ImportAnswersAndLines) {
  struct Case {
    std::string query;
    unsigned status;
    std::string message;
  };
  // These faults are found before the body begins, so they come with a real status and a JSON
  // message. A tag that is a digest is refused, since an import cannot choose the digest of its
  // result.
  const std::vector<Case> refused = {
      {"", 400, "fromImage or fromSrc is required"},
      {"fromSrc=http://example.com/root.tar", 501,
       "docker import with a URL fromSrc is not supported; only fromSrc=- (request body) is implemented"},
      {"fromSrc=-&repo=example.com/x&tag=sha256:" + std::string(64, 'a'), 400, "cannot reference example.com/x by digest"},
      {"fromSrc=-&platform=not//a/platform", 400, "invalid platform: not//a/platform"},
  };
  for (const auto& c : refused) {
    auto answer = call("POST", "/images/create?" + c.query, "body");
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.json()["message"], c.message);
  }

  auto root = tarOf({{"etc/hello", "hello\n"}});
  // The changes value decodes to "ENV A=1", a Dockerfile instruction applied to the new image's
  // configuration.
  auto imported = call("POST", "/images/create?fromSrc=-&repo=example.com/imp&tag=1&changes=ENV%20A%3D1", root);
  ASSERT_EQ(imported.status, 200u);
  auto lines = imported.lines();
  ASSERT_EQ(lines.size(), 1u) << imported.body;
  auto digest = lines[0]["status"].get<std::string>();
  EXPECT_TRUE(digest.starts_with("sha256:")) << imported.body;
  ASSERT_EQ(host->loadedIndexes.size(), 1u);
  // Repository and tag are joined into the name that the host finds in the layout's index.
  EXPECT_EQ(host->loadedIndexes[0]["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"],
            "example.com/imp:1");
  awaitEvents(1);
  // The event carries the digest printed in the body, not the name given to the image.
  EXPECT_EQ(published(), std::vector<std::string>{"import " + digest});

  // A tag without a repository names nothing, so the import succeeds and the index has no
  // annotation.
  auto untagged = call("POST", "/images/create?fromSrc=-&tag=ignored", root);
  EXPECT_TRUE(untagged.lines()[0]["status"].get<std::string>().starts_with("sha256:"));
  EXPECT_FALSE(host->loadedIndexes[1]["manifests"][0].contains("annotations"));
  // The earlier event was already taken off by published(), so waiting for one means waiting for
  // this import's own.
  awaitEvents(1);
  EXPECT_EQ(published().size(), 1u);

  // Two imports that fail after the answer has begun: one with an instruction that cannot be
  // applied, one with an empty body.
  for (auto query : {"fromSrc=-&changes=ENV%20A%3D1&changes=RUN%20x", "fromSrc=-"}) {
    // The query's length picks the body: "fromSrc=-" has 9 characters and gets the empty one, the
    // longer query gets the valid tar, so that only its RUN change can fail.
    auto failed = call("POST", std::string("/images/create?") + query, std::string(query).size() > 10 ? root : "");
    ASSERT_EQ(failed.status, 200u);
    auto error = failed.lines();
    ASSERT_EQ(error.size(), 1u);
    EXPECT_TRUE(error[0].contains("error")) << failed.body;
  }
  // Still the two successful imports from above: neither failure handed a layout to the host.
  EXPECT_EQ(host->loadedIndexes.size(), 2u);
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace keelbridge
