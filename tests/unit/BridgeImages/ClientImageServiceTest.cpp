/*
 * Tests an image service against an in-memory fake host: listing, reference parsing, pull, push,
 * delete, prune and save. A test fills the fake host with images and containers, may queue a
 * failure for a named host call, then runs the service's coroutine to completion and checks
 * results, captured log lines and what is left on the host. Pull and push return event streams, so
 * some failures come from the call itself and others only while the stream is drained. Each
 * fixture test starts with its own host, configuration and log.
 */
#include "Clients/ClientImageService.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "ImageFixtures.hpp"
#include "TestLogger.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace keelbridge {
namespace {

using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::Platform;
using hostservice::ProgressEvent;
using test::fakeImage;
using test::hexDigest;

class ImageServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  std::shared_ptr<hostservice::SystemConfiguration> config = std::make_shared<hostservice::SystemConfiguration>();
  test::CapturedLog log;

  // The host platform is pinned to linux/arm64, so platform choices do not depend on the machine
  // that runs the tests.
  ClientImageService service() {
    ClientImageService s(host, config);
    s.hostPlatform = Platform::parse("linux/arm64");
    return s;
  }

  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    // Blocks until the coroutine ends, which is why the callers' lambdas may capture locals by
    // reference.
    return hostservice::runBlocking<T>(std::move(body));
  }

  // Reads a stream until it yields no value. A failure ends the reading but keeps the events
  // received before it, so a test can check both.
  template <class T>
  std::vector<T> drain(std::shared_ptr<AsyncEventStream<T>> stream, std::exception_ptr* error = nullptr) {
    std::vector<T> events;
    hostservice::runBlocking([&]() -> boost::asio::awaitable<void> {
      try {
        while (auto e = co_await stream->next()) events.push_back(*e);
      } catch (...) {
        // Without an error pointer the failure is dropped and the caller sees only a shorter list;
        // pass one wherever a stream may fail.
        if (error) *error = std::current_exception();
      }
    });
    return events;
  }

  void addContainer(const std::string& id, const std::string& imageReference, const std::string& digest = {}) {
    hostservice::ContainerSnapshot snapshot;
    snapshot.configuration.id = id;
    snapshot.configuration.image.reference = imageReference;
    // An empty digest leaves the descriptor unset, so the container is then tied to its image by
    // reference alone.
    if (!digest.empty()) snapshot.configuration.image.descriptor = {{"digest", digest}};
    // Stopped containers are enough for the prune tests, where they still hold their images. Tests
    // that need a running one build their own snapshot.
    snapshot.status = hostservice::RuntimeStatus::stopped;
    host->addContainer(snapshot);
  }

  std::vector<std::string> references() {
    std::vector<std::string> out;
    for (const auto& [ref, _] : host->imagesByReference) out.push_back(ref);
    return out;
  }
};

TEST_F(ImageServiceTest, ListLeavesOutSystemImagesAfterTrimming) {
  host->addImage(fakeImage(config->build.image + "\n", hexDigest('1'), {}));
  host->addImage(fakeImage(config->init.image + "@" + hexDigest('2'), hexDigest('2'), {}));
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('3'), {}));
  host->addImage(fakeImage(config->init.image, hexDigest('4'), {}));
  auto s = service();
  std::vector<std::string> kept;
  for (const auto& i : run<std::vector<hostservice::ImageRecord>>([&] { return s.list(false); })) kept.push_back(i.reference);
  // The build image is recognised despite its trailing newline. The init image with a digest
  // appended is kept, because the whole reference is compared and not just its beginning.
  EXPECT_EQ(kept, (std::vector<std::string>{"docker.io/library/a:1", config->init.image + "@" + hexDigest('2')}));
  EXPECT_EQ(run<std::vector<hostservice::ImageRecord>>([&] { return s.list(true); }).size(), 4u);
}

// The rule under test: no platform gives none, a single platform is taken whatever the host is,
// and among several the first with the host's system and architecture wins.
TEST(ClientImageServiceStatic, DefaultPlatform) {
  auto p = [](const char* text) { return Platform::parse(text); };
  auto arm = p("linux/arm64");
  EXPECT_EQ(ClientImageService::defaultPlatform({}, arm), std::nullopt);
  EXPECT_EQ(ClientImageService::defaultPlatform({p("linux/amd64")}, arm), p("linux/amd64"));
  EXPECT_EQ(ClientImageService::defaultPlatform({p("linux/amd64"), p("linux/s390x")}, arm), std::nullopt);
  auto chosen = ClientImageService::defaultPlatform({p("linux/amd64"), p("linux/arm64/v7"), p("linux/arm64")}, arm);
  ASSERT_TRUE(chosen);
  // The variant plays no part in the match: linux/arm64/v7 is listed before the exact linux/arm64,
  // so it is the one chosen.
  EXPECT_EQ(chosen->variant, std::optional<std::string>("v7"));
  // The architecture fits but the system does not, so this counts as no match.
  EXPECT_EQ(ClientImageService::defaultPlatform({p("linux/amd64"), p("windows/arm64")}, arm), std::nullopt);
}

TEST(ClientImageServiceStatic, ImportReferenceValidation) {
  using V = ClientImageService::ImportReferenceValidation;
  // Without a repository there is nothing to validate, so even a malformed tag passes.
  EXPECT_EQ(ClientImageService::validateImportReference("", "x y").result, V::valid);
  EXPECT_EQ(ClientImageService::validateImportReference("app", "").result, V::valid);
  EXPECT_EQ(ClientImageService::validateImportReference("app", "1.0").result, V::valid);
  EXPECT_EQ(ClientImageService::validateImportReference("app@" + hexDigest('a'), "").result, V::digestReference);
  auto bad = ClientImageService::validateImportReference("Bad Name", "");
  EXPECT_EQ(bad.result, V::invalidFormat);
  EXPECT_FALSE(bad.message.empty());
  // The repository already carries a tag, and a second one given separately is refused.
  EXPECT_EQ(ClientImageService::validateImportReference("app:1", "2").result, V::invalidFormat);
}

TEST_F(ImageServiceTest, ImportReferenceResolution) {
  auto s = service();
  // A missing repository and an empty one mean the same: the import stays without a reference, and
  // the tag is ignored.
  EXPECT_EQ(s.resolveImportReference(std::nullopt, "1"), std::nullopt);
  EXPECT_EQ(s.resolveImportReference("", std::nullopt), std::nullopt);
  // An empty tag becomes latest, and a bare name gets the default registry and library prefix. In
  // the next case localhost:5000 is taken as a registry, so no prefix is added.
  EXPECT_EQ(s.resolveImportReference("app", ""), "docker.io/library/app:latest");
  EXPECT_EQ(s.resolveImportReference("localhost:5000/app", "2"), "localhost:5000/app:2");
  auto digestRepo = "app@" + hexDigest('a');
  try {
    s.resolveImportReference(digestRepo, std::nullopt);
    ADD_FAILURE();
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::digestReferenceNotAllowed);
    // The error names the repository as the caller typed it, not a normalised form.
    EXPECT_EQ(e.id(), digestRepo);
  }
  // A malformed name raises HostError, unlike a digest, which raises ClientImageError; callers
  // must handle both.
  EXPECT_THROW(s.resolveImportReference("Bad Name", std::nullopt), HostError);
}

// The caller passes the time in, so the test can pick any moments without sleeping. Progress is
// reported at most once per 100 ms, except that reaching the total is reported at once.
TEST(PullByteCounter, ThrottlesButLetsCompletionThrough) {
  using Clock = PullByteCounter::Clock;
  PullByteCounter counter(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  std::vector<ProgressEvent> total{{"add-total-size", 300}, {"add-size", 100}};
  std::vector<ProgressEvent> some{{"add-size", 100}};
  std::vector<ProgressEvent> itemsOnly{{"add-items", 1}};
  EXPECT_EQ(counter.apply(total, t0), std::make_pair(std::int64_t{100}, std::int64_t{300}));
  // Only 50 ms after the first report, so nothing comes out, but the bytes are still added: the
  // count is now 200 of 300.
  EXPECT_EQ(counter.apply(some, t0 + std::chrono::milliseconds(50)), std::nullopt);
  // The time has long passed, yet a batch without byte events reports nothing. It also leaves the
  // time of the last report alone, as the checks below show.
  EXPECT_EQ(counter.apply(itemsOnly, t0 + std::chrono::milliseconds(500)), std::nullopt);
  // 200 + 100 reaches the total of 300, so the report passes only 60 ms after the first.
  EXPECT_EQ(counter.apply(some, t0 + std::chrono::milliseconds(60)), std::make_pair(std::int64_t{300}, std::int64_t{300}));
  std::vector<ProgressEvent> set{{"set-size", 5}, {"set-total-size", 0}};
  EXPECT_EQ(counter.apply(set, t0 + std::chrono::milliseconds(100)), std::nullopt);  // total 0: time rule only
  // The interval runs from the last report at 60 ms, so 160 ms is just late enough: exactly 100 ms
  // is sufficient. The set events replace the counts instead of adding to them.
  EXPECT_EQ(counter.apply(set, t0 + std::chrono::milliseconds(160)), std::make_pair(std::int64_t{5}, std::int64_t{0}));
}

TEST(PushProgress, Lines) {
  using image_service::formatPushProgress;
  // Each event is formatted on its own with no running sum. A count of 1 gives the singular form.
  EXPECT_EQ(formatPushProgress({"set-items", 1}), "Pushing 1 layer");
  EXPECT_EQ(formatPushProgress({"add-total-items", 3}), "Pushing 3 layers");
  EXPECT_EQ(formatPushProgress({"add-size", 0}), "Uploaded Zero KB");
  // Units are decimal: 1,500,000 bytes are 1.5 MB.
  EXPECT_EQ(formatPushProgress({"add-size", 1500000}), "Uploaded 1.5 MB");
  // An empty string stands for an event that has no line to show.
  EXPECT_EQ(formatPushProgress({"add-tasks", 2}), "");
}

TEST_F(ImageServiceTest, PullYieldsStatusLinesInOrder) {
  auto image = fakeImage("docker.io/library/alpine:3", hexDigest('a'), {{"linux/arm64", hexDigest('c')}});
  // The host is asked for the normalised reference, so the image is stored under it although the
  // pull below says alpine and 3.
  host->pullable["docker.io/library/alpine:3"] = image;
  auto s = service();
  auto stream = run<std::shared_ptr<AsyncEventStream<PullProgress>>>(
      [&] { return s.pull("alpine", "3", Platform::parse("linux/arm64"), log.logger); });
  std::vector<std::string> messages;
  for (const auto& e : drain(stream))
    if (e.kind == PullProgress::Kind::message) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Trying to pull docker.io/library/alpine:3", "Unpacking image",
                                                "Image digest: " + hexDigest('a'),
                                                "Status: Downloaded newer image for docker.io/library/alpine:3"}));
  // A malformed reference fails in the call itself, before there is a stream to drain.
  EXPECT_THROW(run<std::shared_ptr<AsyncEventStream<PullProgress>>>(
                   [&] { return s.pull("Not Valid", std::nullopt, Platform::parse("linux/arm64"), log.logger); }),
               HostError);
}

TEST(PushProgress, TextEventsGiveTheirText) {
  using image_service::formatPushProgress;
  // The third event field is an optional text. A custom event without one gives an empty line, and
  // add-tasks gives an empty line even with one.
  struct Case {
    ProgressEvent event;
    std::string line;
  } cases[] = {
      {{"set-description", 0, "Pushing index"}, "Pushing index"},
      {{"set-sub-description", 0, "config"}, "config"},
      {{"set-items-name", 0, "blobs"}, "blobs"},
      {{"custom", 0, "0123456789ab: Pushed"}, "0123456789ab: Pushed"},
      {{"custom", 0, std::nullopt}, ""},
      {{"add-tasks", 1, "ignored"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPushProgress(c.event), c.line) << c.event.event;
}

// Host batches of a pull: texts become status lines before the batch's byte pair; the
// items name is not a pull text.
TEST_F(ImageServiceTest, PullForwardsTextEventsBeforeTheirBatchsBytes) {
  auto image = fakeImage("docker.io/library/alpine:3", hexDigest('a'), {{"linux/arm64", hexDigest('c')}});
  host->pullable["docker.io/library/alpine:3"] = image;
  // Each inner list is one batch. The first gives its text, then 0/10; the second has no bytes, so
  // no pair follows. The third lists its bytes before its text, yet the text still comes out ahead
  // of 10/10.
  host->pullProgress = {
      {{"custom", 0, "aaaaaaaaaaaa: Pulling fs layer"}, {"add-total-size", 10}},
      {{"set-description", 0, "Fetching"}, {"set-sub-description", 0, "layer 1"}, {"set-items-name", 0, "blobs"}},
      {{"add-size", 10}, {"custom", 0, "aaaaaaaaaaaa: Download complete"}},
  };
  auto s = service();
  auto stream = run<std::shared_ptr<AsyncEventStream<PullProgress>>>(
      [&] { return s.pull("alpine", "3", Platform::parse("linux/arm64"), log.logger); });
  std::vector<std::string> seen;
  for (const auto& e : drain(stream)) {
    if (e.kind == PullProgress::Kind::message) seen.push_back(e.message);
    if (e.kind == PullProgress::Kind::downloading) seen.push_back(fmt::format("{}/{}", e.current, e.total));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Trying to pull docker.io/library/alpine:3",
                                            "aaaaaaaaaaaa: Pulling fs layer", "0/10", "Fetching", "layer 1",
                                            "aaaaaaaaaaaa: Download complete", "10/10", "Unpacking image",
                                            "Image digest: " + hexDigest('a'),
                                            "Status: Downloaded newer image for docker.io/library/alpine:3"}));
}

// Unlike pull, push turns events into lines one by one, in the host's order, even within a batch.
TEST_F(ImageServiceTest, PushLinesFollowTheHostEventsInOrder) {
  host->addImage(fakeImage("localhost:5000/app:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}, true));
  host->pushProgress = {
      {{"add-total-items", 2}, {"add-total-size", 2000}},
      {{"custom", 0, "cccccccccccc: Pushing"}, {"add-size", 2000}, {"custom", 0, "cccccccccccc: Pushed"}},
      {{"custom", 0, "dddddddddddd: Layer already exists"}, {"add-items", 1}},
  };
  auto s = service();
  auto lines = drain(run<std::shared_ptr<AsyncEventStream<std::string>>>(
      [&] { return s.push("localhost:5000/app:1", std::nullopt, log.logger); }));
  // "Uploaded 2 KB" appears twice because the announced total of 2000 and the transferred 2000 are
  // worded alike. The later "Pushing 1 layer" comes from add-items with 1.
  EXPECT_EQ(lines, (std::vector<std::string>{"Trying to push localhost:5000/app:1", "Pushing 2 layers",
                                             "Uploaded 2 KB", "cccccccccccc: Pushing", "Uploaded 2 KB",
                                             "cccccccccccc: Pushed", "dddddddddddd: Layer already exists",
                                             "Pushing 1 layer", "Successfully pushed localhost:5000/app:1"}));
}

TEST_F(ImageServiceTest, PullRetriesArm64AsAmd64Once) {
  auto image = fakeImage("docker.io/library/x:latest", hexDigest('b'), {{"linux/amd64", hexDigest('c')}});
  host->pullable["docker.io/library/x:latest"] = image;
  // Both the code and the text matter here: the last part of this test uses the same code with
  // another text and gets no retry.
  const HostError noPlatform(ErrorCode::notFound, "image does not support required platforms: linux/arm64");
  struct Case {
    std::string platform;
    bool retried;
  } cases[] = {{"linux/arm64/v8", true}, {"linux/amd64", false}};
  for (const auto& c : cases) {
    // One queued error fails one host call. The retry is a second call, so it reaches the pullable
    // image and succeeds.
    host->inject("transfer.pull", {noPlatform});
    auto s = service();
    auto stream = run<std::shared_ptr<AsyncEventStream<PullProgress>>>(
        [&] { return s.pull("x", "", Platform::parse(c.platform), log.logger); });
    std::exception_ptr error;
    auto events = drain(stream, &error);
    // For amd64 there is nothing to fall back to, so the same host error ends the stream.
    EXPECT_EQ(error == nullptr, c.retried) << c.platform;
    bool sawRetry = false;
    for (const auto& e : events) {
      if (e.message == "linux/arm64 not available \xE2\x80\x94 retrying with linux/amd64 (Rosetta)") sawRetry = true;
      // From the retry notice on, only messages may follow, with no byte counts from the second
      // attempt.
      if (sawRetry) EXPECT_EQ(e.kind, PullProgress::Kind::message);
    }
    EXPECT_EQ(sawRetry, c.retried) << c.platform;
    // The closing status names the requested reference and does not mention the changed platform.
    if (c.retried) EXPECT_EQ(events.back().message, "Status: Downloaded newer image for docker.io/library/x:latest");
  }
  // Another failure of an arm64 pull is not retried.
  host->inject("transfer.pull", {HostError(ErrorCode::notFound, "repository does not exist")});
  auto s = service();
  auto stream = run<std::shared_ptr<AsyncEventStream<PullProgress>>>(
      [&] { return s.pull("x", "", Platform::parse("linux/arm64"), log.logger); });
  std::exception_ptr error;
  drain(stream, &error);
  // The error comes through the stream, after the pull call itself has succeeded, and is logged as
  // well.
  EXPECT_TRUE(error);
  EXPECT_TRUE(log.contains("Failed to pull image docker.io/library/x:latest"));
}

TEST_F(ImageServiceTest, PushChecksTheImageAndExplainsMissingLayers) {
  auto s = service();
  try {
    // The image is looked up before a stream is made, so the exception comes from the push call.
    // Its ID is the normalised reference, with registry and latest filled in.
    run<std::shared_ptr<AsyncEventStream<std::string>>>([&] { return s.push("nothere", std::nullopt, log.logger); });
    ADD_FAILURE();
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::notFound);
    EXPECT_EQ(e.id(), "docker.io/library/nothere:latest");
  }
  EXPECT_TRUE(log.contains("Image not found: docker.io/library/nothere:latest"));

  host->addImage(fakeImage("localhost:5000/app:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}, true));
  auto ok = drain(run<std::shared_ptr<AsyncEventStream<std::string>>>(
      [&] { return s.push("localhost:5000/app:1", std::nullopt, log.logger); }));
  EXPECT_EQ(ok.front(), "Trying to push localhost:5000/app:1");
  EXPECT_EQ(ok.back(), "Successfully pushed localhost:5000/app:1");
  // No platform was given and the host is arm64, but the image has only amd64, so that single
  // platform is used.
  EXPECT_TRUE(log.contains("Starting to push image localhost:5000/app:1 for platform linux/amd64"));

  struct Case {
    std::string message;
    // Both host errors carry the notFound code; only the wording about missing content brings the
    // explanation.
    bool explained;
  } cases[] = {{"Content with digest sha256:00 not found", true}, {"manifest unknown", false}};
  for (const auto& c : cases) {
    host->inject("transfer.push", {HostError(ErrorCode::notFound, c.message)});
    std::exception_ptr error;
    auto lines = drain(run<std::shared_ptr<AsyncEventStream<std::string>>>(
                           [&] { return s.push("localhost:5000/app:1", std::nullopt, log.logger); }),
                       &error);
    // A failed push is reported twice: as the last line of the stream and as the exception that
    // ends it. Consumers of the lines alone still see the reason.
    ASSERT_TRUE(error);
    EXPECT_EQ(lines.back().starts_with("Failed to push image: "), c.explained) << lines.back();
    EXPECT_NE(lines.back().find(c.message), std::string::npos);
    if (!c.explained) continue;
    // The explanation, word for word, then the host's own words.
    const std::string explanation =
        "Failed to push image: One or more layers are missing from the image store. This is a known limitation of "
        "the host service's image framework when working with tagged images. The tag metadata exists but the "
        "underlying layer data is not properly linked. ";
    // The count includes the trailing space, which separates the explanation from "Original error:
    // ".
    EXPECT_EQ(explanation.size(), 251u);
    EXPECT_TRUE(lines.back().starts_with(explanation + "Original error: ")) << lines.back();
  }
}

TEST_F(ImageServiceTest, PushWithoutSuitablePlatformSaysDefault) {
  host->addImage(fakeImage("localhost:5000/app:1", hexDigest('a'),
                           {{"linux/amd64", hexDigest('c')}, {"linux/s390x", hexDigest('d')}}));
  auto s = service();
  drain(run<std::shared_ptr<AsyncEventStream<std::string>>>(
      [&] { return s.push("localhost:5000/app:1", std::nullopt, log.logger); }));
  // Two platforms, neither matching the arm64 host: no platform is chosen and the log says default
  // instead of naming one.
  EXPECT_TRUE(log.contains("for platform default"));
}

TEST_F(ImageServiceTest, DeleteByNameAndByID) {
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("docker.io/library/a:2", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("docker.io/library/b:1", hexDigest('b'), {{"linux/amd64", hexDigest('d')}}));
  auto images = host->images();
  // Two references share digest a, while b has one. That decides below whether an ID may be
  // deleted and when the content goes.
  LiveImageDeletionStore store(images);
  auto remove = [&](const std::string& id) {
    return run<ImageDeletionResult>([&] { return ClientImageService::remove(id, *images, store); });
  };
  // Expects the delete to fail and returns the kind of failure. The value after ADD_FAILURE only
  // satisfies the return type; the test has already failed by then.
  auto kindOf = [&](const std::string& id) {
    try {
      remove(id);
    } catch (const ClientImageError& e) {
      EXPECT_EQ(e.id(), id);
      return e.kind();
    }
    ADD_FAILURE() << id << " deleted";
    return ClientImageError::Kind::notFound;
  };
  // The short ID fits two references, and an unforced delete by ID does not choose between them.
  EXPECT_EQ(kindOf("aaaaaaaaaaaa"), ClientImageError::Kind::conflict);
  EXPECT_EQ(kindOf("nothere:1"), ClientImageError::Kind::notFound);
  // Refused deletes must leave the host as it was.
  EXPECT_EQ(references().size(), 3u);

  // a:2 still refers to the same digest, so this only removes the name. The next delete takes the
  // last reference and therefore reports the digest as deleted.
  EXPECT_EQ(remove("docker.io/library/a:1"), (ImageDeletionResult{"docker.io/library/a:1", hexDigest('a'), std::nullopt}));
  EXPECT_EQ(remove("docker.io/library/a:2"),
            (ImageDeletionResult{"docker.io/library/a:2", hexDigest('a'), hexDigest('a')}));
  // An ID is accepted here because a single reference carries it.
  auto byId = remove(hexDigest('b'));
  EXPECT_EQ(byId.deletedDigest, hexDigest('b'));
  EXPECT_TRUE(references().empty());
}

TEST_F(ImageServiceTest, ForcedDeleteByIDTakesEveryReference) {
  // The order matters: the results are compared with this list by index at the end.
  const std::vector<std::string> tags = {"docker.io/library/a:1", "docker.io/library/a:2", "untagged@" + hexDigest('a')};
  auto images = host->images();
  // The store also gets the container client, which it needs to see whether a running container
  // uses the image.
  LiveImageDeletionStore store(images, host->containers());
  auto addTags = [&] {
    for (const auto& tag : tags) host->addImage(fakeImage(tag, hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  };
  auto addContainer = [&](const std::string& id, const std::string& image, hostservice::RuntimeStatus status) {
    hostservice::ContainerSnapshot snapshot;
    snapshot.configuration.id = id;
    snapshot.configuration.image.reference = image;
    snapshot.status = status;
    host->addContainer(snapshot);
    // The snapshot is returned because the expected container ID in the error is computed from it.
    return snapshot;
  };
  auto removeForced = [&](const std::string& id) {
    return run<std::vector<ImageDeletionResult>>([&] { return ClientImageService::removeForced(id, *images, store); });
  };
  addTags();
  host->addImage(fakeImage("docker.io/library/b:1", hexDigest('b'), {{"linux/amd64", hexDigest('d')}}));

  // A name takes that reference alone, forced or not.
  EXPECT_EQ(removeForced("docker.io/library/a:1"),
            (std::vector<ImageDeletionResult>{{"docker.io/library/a:1", hexDigest('a'), std::nullopt}}));

  // A running container refuses it, and names itself; a stopped one does not.
  auto running = addContainer("web", "docker.io/library/a:2", hostservice::RuntimeStatus::running);
  try {
    removeForced("aaaaaaaaaaaa");
    ADD_FAILURE() << "deleted while in use";
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::usedByRunningContainer);
    EXPECT_EQ(e.id(), "aaaaaaaaaaaa");
    EXPECT_EQ(e.container(), DockerContainerID::hexId(running));
  }
  // a:1 went earlier by name, so a:2, the untagged reference and b:1 remain: the refusal came
  // before any reference was removed.
  EXPECT_EQ(references().size(), 3u);
  host->setStatus("web", hostservice::RuntimeStatus::stopped);

  // Found through its configuration: every reference of the image goes, then its content.
  addTags();
  // These digits start the configuration digest, not the image's own digest, and an ID may be
  // either.
  auto results = removeForced("cccccccccccc");
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].untagged, tags[i]);
    // Only the last reference removed reports the digest, since until then the content is still
    // referred to.
    EXPECT_EQ(results[i].deletedDigest, i + 1 == results.size() ? std::optional(hexDigest('a')) : std::nullopt);
  }
  EXPECT_EQ(references(), (std::vector<std::string>{"docker.io/library/b:1"}));
}

TEST_F(ImageServiceTest, DeleteSurvivesAFailedFinalListing) {
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  auto images = host->images();
  LiveImageDeletionStore store(images);
  // The queued failure hits the listing, not the delete, so the name can still be removed.
  host->inject("image.list", {HostError(ErrorCode::interrupted, "gone")});
  auto result = run<ImageDeletionResult>([&] { return ClientImageService::remove("docker.io/library/a:1", *images, store); });
  // With no listing to prove that another reference remains, the result still reports the digest
  // as deleted.
  EXPECT_EQ(result.deletedDigest, hexDigest('a'));
}

// Runs one set of images and containers through many filters. An image in use is never selected;
// the filters then narrow the rest.
TEST_F(ImageServiceTest, PruneSelection) {
  const auto dangling = "docker.io/library/old@" + hexDigest('d');
  const auto sharedDangling = "docker.io/library/run@" + hexDigest('4');  // run:1 keeps its content
  struct Image {
    std::string reference;
    char digest;
    std::string created;
    nlohmann::json labels;
  };
  const std::vector<Image> images = {
      {dangling, 'd', "2020-01-01T00:00:00Z", nullptr},
      {"docker.io/library/<none>:x", 'e', "2020-01-01T00:00:00.5Z", {{"team", "a=b"}}},
      {"docker.io/library/used:1", 'f', "2020-01-01T00:00:00Z", nullptr},
      {"docker.io/library/keep:1", '1', "2030-01-01T00:00:00+01:00", {{"team", "x"}}},
      {"docker.io/library/nodate:1", '2', "", nullptr},
      {"untagged@" + hexDigest('3'), '3', "2020-01-01T00:00:00Z", nullptr},  // a container's, since re-tagged
      {"docker.io/library/run:1", '4', "2031-01-01T00:00:00Z", nullptr},
      {sharedDangling, '4', "2031-01-01T00:00:00Z", nullptr},
  };
  using Filters = ClientImageService::Filters;
  // Without a filter only dangling images go. The values false, 0 and an unreadable word all widen
  // the selection to every unused image, while 1 keeps it narrow. A filter that is present but has
  // no values selects nothing.
  struct Case {
    std::string name;
    // A label filter is split at its first equals sign, so team=a=b asks for the value a=b. The
    // until limit is exclusive: an image created at exactly .5 seconds stays for a limit of .5 and
    // goes for 1577836800.6, which is 0.6 seconds into 2020. Images without a date pass the limit.
    Filters filters;
    // An unreadable until value is skipped when a readable one stands beside it; when none is
    // readable, nothing is pruned.
    std::vector<std::string> pruned;
  } cases[] = {
      {"default", {}, {dangling, "docker.io/library/<none>:x", sharedDangling}},
      {"dangling false", {{"dangling", {"false"}}},
       {dangling, "docker.io/library/<none>:x", "docker.io/library/keep:1", "docker.io/library/nodate:1", sharedDangling}},
      {"dangling word", {{"dangling", {"maybe"}}},
       {dangling, "docker.io/library/<none>:x", "docker.io/library/keep:1", "docker.io/library/nodate:1", sharedDangling}},
      {"dangling 1", {{"dangling", {"1"}}}, {dangling, "docker.io/library/<none>:x", sharedDangling}},
      {"dangling empty", {{"dangling", {}}}, {}},
      {"label key", {{"dangling", {"0"}}, {"label", {"team"}}}, {"docker.io/library/<none>:x", "docker.io/library/keep:1"}},
      {"label value with =", {{"dangling", {"0"}}, {"label", {"team=a=b"}}}, {"docker.io/library/<none>:x"}},
      {"until", {{"dangling", {"0"}}, {"until", {"2020-01-01T00:00:00.5Z"}}}, {dangling, "docker.io/library/nodate:1"}},
      {"until seconds", {{"dangling", {"0"}}, {"until", {"24h", "1577836800.6"}}},
       {dangling, "docker.io/library/<none>:x", "docker.io/library/nodate:1"}},
      {"until unreadable", {{"dangling", {"0"}}, {"until", {"24h"}}}, {}},
      {"until empty", {{"until", {}}}, {}},
  };
  for (const auto& c : cases) {
    // Each case prunes the shared fake host, so images and containers are set up afresh.
    host->imagesByReference.clear();
    host->containersById.clear();
    for (const auto& i : images) {
      test::FakePlatform p{"linux/amd64", hexDigest('c'), i.labels, i.created};
      host->addImage(fakeImage(i.reference, hexDigest(i.digest), {p}));
    }
    addContainer("c1", "used:1");  // another spelling of docker.io/library/used:1
    // No image is named moved:1, so only the digest ties this container to the untagged image.
    addContainer("c2", "docker.io/library/moved:1", hexDigest('3'));
    addContainer("c3", "run:1", hexDigest('4'));
    auto s = service();
    auto result = run<ImagePruneResult>([&] { return s.prune(c.filters, log.logger); });
    std::vector<std::string> pruned;
    for (const auto& r : result.results) pruned.push_back(r.untagged);
    // Both lists are sorted, so the order of removal is not part of the check.
    std::sort(pruned.begin(), pruned.end());
    auto expected = c.pruned;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pruned, expected) << c.name;
  }
  EXPECT_TRUE(log.contains("Failed to parse until timestamp: 24h"));
}

// Two dangling references share digest a, and a third image has its own digest but no platforms.
TEST_F(ImageServiceTest, PruneCountsSpaceOnceForSharedDigest) {
  const auto first = "docker.io/library/a@" + hexDigest('a');
  const auto second = "docker.io/library/b@" + hexDigest('a');
  for (const auto& ref : {first, second})
    host->addImage(fakeImage(ref, hexDigest('a'), {{"linux/amd64", hexDigest('c'), nullptr, "", 100, 1000}}, true));
  host->addImage(fakeImage("docker.io/library/<none>:1", hexDigest('b'), {}));  // no platform: no size
  auto s = service();
  auto result = run<ImagePruneResult>([&] { return s.prune({}, log.logger); });
  ASSERT_EQ(result.results.size(), 3u);
  int withDeleted = 0;
  for (const auto& r : result.results) withDeleted += r.deletedDigest ? 1 : 0;
  // One deletion for digest a, reported with its last reference, and one for digest b; the
  // remaining result only removes a name.
  EXPECT_EQ(withDeleted, 2);
  // 1110 in total: the shared content counts once, not as 2220, and the image without platforms
  // adds nothing.
  EXPECT_EQ(result.spaceReclaimed, 100 + 10 + 1000);  // manifest, config, layer; no attestation
}

TEST_F(ImageServiceTest, PruneSkipsImagesItCannotRead) {
  host->addImage(fakeImage("docker.io/library/a@" + hexDigest('a'), hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  host->inject("image.index", {HostError(ErrorCode::internalError, "broken")});
  auto s = service();
  auto result = run<ImagePruneResult>([&] { return s.prune({}, log.logger); });
  // One unreadable image is logged and left in place, and the prune as a whole still succeeds.
  EXPECT_TRUE(result.results.empty());
  EXPECT_TRUE(log.contains("Failed to get details for image docker.io/library/a@"));

  // A failed container listing ends the prune instead: without it, there is no telling which
  // images are in use.
  host->inject("container.list", {HostError(ErrorCode::interrupted, "gone")});
  EXPECT_THROW(run<ImagePruneResult>([&] { return s.prune({}, log.logger); }), HostError);
}

TEST_F(ImageServiceTest, SaveChecksEveryReferenceFirst) {
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  auto s = service();
  try {
    run<std::filesystem::path>([&] {
      return s.save({"docker.io/library/a:1", "missing:1"}, std::nullopt, "/tmp", log.logger);
    });
    ADD_FAILURE();
  } catch (const ClientImageError& e) {
    EXPECT_EQ(e.kind(), ClientImageError::Kind::notFound);
    EXPECT_EQ(e.id(), "missing:1");
  }
  // The first image exists, but nothing may be exported until all the names are found. The error
  // keeps the name as typed, without registry or prefix.
  EXPECT_EQ(host->callCount("transfer.save"), 0u);

  host->inject("transfer.save", {HostError(ErrorCode::notFound, "Content with digest sha256:00 not found")});
  try {
    run<std::filesystem::path>([&] { return s.save({"docker.io/library/a:1"}, std::nullopt, "/tmp", log.logger); });
    ADD_FAILURE();
  } catch (const ClientImageError& e) {
    // Missing content during the export becomes a ClientImageError, whose ID field then holds a
    // message rather than an image name.
    EXPECT_TRUE(e.id().starts_with("Export failed: ")) << e.id();
  }
}

TEST_F(ImageServiceTest, SaveTakesTheIDsTheServerShows) {
  // Two images whose own digests share their first 63 digits.
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a', "1"), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("docker.io/library/b:1", hexDigest('a', "2"), {{"linux/amd64", hexDigest('d')}}));
  auto s = service();
  // Seven characters are cut off, the length of "sha256:". The image's own ID and its
  // configuration's ID must both work, with or without that prefix, and twelve digits are enough.
  auto id = hexDigest('a', "1").substr(7), config = hexDigest('c').substr(7);
  for (const auto& name : {"sha256:" + id, id, "sha256:" + config, config, config.substr(0, 12)}) {
    SCOPED_TRACE(name);
    auto archive = run<std::filesystem::path>([&] { return s.save({name}, std::nullopt, "/tmp", log.logger); });
    std::ifstream in(archive.parent_path() / "docker-format" / "manifest.json");
    auto manifest = nlohmann::json::parse(in);
    // The archive lists the image's reference, not the ID it was asked for by.
    EXPECT_EQ(manifest[0]["RepoTags"], nlohmann::json::array({"docker.io/library/a:1"}));
    // The parent directory holds both the archive and the docker-format directory, so removing it
    // clears everything this round wrote.
    std::filesystem::remove_all(archive.parent_path());
  }
  // A name that designates no image, or more than one, is not found under that name.
  for (const auto& name : {std::string(63, 'a'), "sha256:" + std::string(64, 'e'), std::string("ccccccccccc")}) {
    // The 63 digits start both images' digests, so they are ambiguous. The full digest of e's
    // belongs to no image, and the last name is shorter than the twelve digits accepted above,
    // although it would fit a configuration digest.
    try {
      run<std::filesystem::path>([&] { return s.save({name}, std::nullopt, "/tmp", log.logger); });
      ADD_FAILURE() << name;
    } catch (const ClientImageError& e) {
      EXPECT_EQ(e.kind(), ClientImageError::Kind::notFound);
      EXPECT_EQ(e.id(), name);
    }
  }
}

}  // namespace
}  // namespace keelbridge
