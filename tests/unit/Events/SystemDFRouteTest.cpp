/*
 * Tests the disk usage answer, which combines image, container and volume lists with measured
 * sizes and the build cache. The fixture replaces the size providers and the cache source with
 * stubs, and its get() builds a handler from the current dependencies for each request, so tests
 * can adjust limits, sizes and faults in between. The tests cover the choice of members by type,
 * the arithmetic of sizes and counts, ordering, limits on number and time of host calls, and which
 * error reaches the caller. The last two tests check the real container size provider and the
 * conversion of builder records.
 */
#include <gtest/gtest.h>
#include <hostservice/Error.hpp>

#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include <atomic>

#include "../Http/TestSupport.hpp"
#include "Clients/ClientBuilderService.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Server/DiskUsageProviders.hpp"
#include "Routes/Server/SystemDFRoute.hpp"
#include "Routes/Server/SystemSources.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace keelbridge;
using hostservice::fake::FakeHost;
using Json = nlohmann::ordered_json;

namespace {

// Suspends only the calling coroutine, not the thread, so other measurements can start in the
// meantime and overlap.
Http::awaitable<void> pause(std::chrono::milliseconds time) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Sizes by container ID; counts the calls in flight at once; may stall.
struct StubContainerSizes : ContainerDiskUsageProviding {
  std::map<std::string, std::uint64_t> sizes;
  std::chrono::milliseconds delay{0};
  // A stalled call waits an hour, far beyond any bound used here, so it can end only by being
  // cancelled.
  bool stall = false;
  // These are atomic so that the counts hold even if the calls are run from several threads.
  std::atomic<int> inFlight{0}, maxInFlight{0}, calls{0};

  Http::awaitable<std::uint64_t> diskUsage(std::string id) override {
    ++calls;
    int now = ++inFlight;
    // Raises the maximum to the current number if that is larger. A failed exchange reloads seen,
    // and the loop stops once another call has already stored a value at least as high.
    for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {}
    // The destructor runs on return, on an exception and when a cancelled coroutine is torn down,
    // so inFlight goes down on each way out.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inFlight};
    if (stall) co_await pause(std::chrono::hours(1));
    if (delay.count()) co_await pause(delay);
    auto it = sizes.find(id);
    // An id without a configured size is an error rather than zero, which the failure test uses to
    // make one measurement fail.
    if (it == sizes.end()) throw hostservice::HostError(hostservice::ErrorCode::notFound, "no container " + id);
    co_return it->second;
  }
};

struct StubVolumeSizes : VolumeDiskUsageProviding {
  std::map<std::string, std::uint64_t> sizes;
  // Unlike the container stub, a volume without a configured size counts as 0, because operator[]
  // inserts it.
  Http::awaitable<std::uint64_t> diskUsage(Models::Volume volume) override { co_return sizes[volume.Name]; }
};

// The created value goes into the label as decimal text, for example "1000.000000", and decides
// the order of the list. The image digest is derived from the image name, so containers of one
// image share it.
hostservice::ContainerSnapshot container(const std::string& id, const std::string& image, double created,
                                         hostservice::RuntimeStatus status = hostservice::RuntimeStatus::running) {
  hostservice::ContainerSnapshot c;
  c.configuration.id = id;
  c.configuration.image.reference = image;
  c.configuration.image.descriptor = {{"digest", "sha256:img-" + image}};
  c.configuration.initProcess.executable = "/bin/sh";
  c.configuration.initProcess.arguments = {"-c", "sleep 1"};
  c.configuration.labels["keelbridge.creation-timestamp"] = std::to_string(created);
  c.status = status;
  return c;
}

// The options carry the access mode: passing "ro" makes the mount appear as read-only in the
// answer.
hostservice::Filesystem volumeMount(const std::string& name, std::vector<std::string> options = {}) {
  hostservice::Filesystem fs;
  fs.type = "volume";
  fs.name = name;
  fs.source = "/volumes/" + name;
  fs.destination = "/data/" + name;
  fs.options = std::move(options);
  return fs;
}

hostservice::VolumeConfiguration volume(const std::string& name) {
  hostservice::VolumeConfiguration v;
  v.name = name;
  v.source = "/volumes/" + name + "/volume.img";
  return v;
}

class SystemDF : public ::testing::Test {
 protected:
  void SetUp() override {
    host = FakeHost::make();
    sizes = std::make_shared<StubContainerSizes>();
    volumeSizes = std::make_shared<StubVolumeSizes>();
    deps = SystemDFRoute::defaults(host);
    // Stands in for the builder and counts how often it is asked, which shows when a request
    // leaves it alone.
    deps.buildCache = [this](spdlog::logger&) -> Http::awaitable<std::vector<Models::RESTBuildCache>> {
      ++builderCalls;
      // The braces give the plain fields a zero value; without them those not set below would be
      // indeterminate.
      Models::RESTBuildCache record{};
      record.ID = "cache1";
      record.Parents = std::vector<std::string>{};
      record.kind = "regular";
      record.Size = 42;
      co_return std::vector<Models::RESTBuildCache>{record};
    };
    deps.diskUsageProvider = sizes;
    deps.volumeDiskUsageProvider = volumeSizes;
  }

  // Only for requests that should succeed. An error thrown by the handler passes through
  // runAwaitable, so failing requests are run directly in their tests.
  Json get(const std::string& target) {
    auto handler = SystemDFRoute::handler(deps);
    Http::Request request("GET", target);
    auto response = kbtest::runAwaitable(handler(request));
    EXPECT_EQ(response.status, 200u);
    return Json::parse(response.body());
  }
  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  }

  std::shared_ptr<FakeHost> host;
  std::shared_ptr<StubContainerSizes> sizes;
  std::shared_ptr<StubVolumeSizes> volumeSizes;
  SystemDFRoute::Dependencies deps;
  int builderCalls = 0;
};

}  // namespace

TEST_F(SystemDF, TypesChooseTheMembers) {
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    int builderCalls;
  };
  // The members come in a fixed order whatever the query's order: "type=volume&type=container"
  // gives Containers before Volumes, and a repeated type changes nothing. Without a type the
  // BuildCache key is present although the builder is not asked.
  const std::vector<Case> cases{
      {"", {"LayersSize", "Images", "Containers", "Volumes", "BuildCache"}, 0},
      {"?type=container", {"Containers"}, 0},
      {"?type=image", {"LayersSize", "Images"}, 0},
      {"?type=image&type=image", {"LayersSize", "Images"}, 0},
      {"?type=volume&type=container", {"Containers", "Volumes"}, 0},
      {"?type=build-cache", {"BuildCache"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The handler's lambda counts in the fixture, so the count is reset for each case.
    builderCalls = 0;
    auto before = host->callCount("container.list");
    auto body = get("/system/df" + c.query);
    EXPECT_EQ(keys(body), c.keys);
    EXPECT_EQ(builderCalls, c.builderCalls);
    EXPECT_EQ(host->callCount("container.list"), before + 1);  // the lists are always read
  }
  // With no type the list is empty rather than missing; only the explicit type fetches the record.
  EXPECT_EQ(get("/system/df")["BuildCache"], Json::array());
  EXPECT_EQ(get("/system/df?type=build-cache")["BuildCache"][0]["ID"], "cache1");
}

TEST_F(SystemDF, WithoutTypeAnExistingBuilderIsAskedAndItsFailureLeavesTheListEmpty) {
  // Captured by reference, so setting it later switches the same lambda from success to failure.
  bool fails = false;
  deps.existingBuildCache = [&](spdlog::logger& logger) -> Http::awaitable<std::vector<Models::RESTBuildCache>> {
    if (fails) throw hostservice::HostError(hostservice::ErrorCode::unknown, "buildctl du failed");
    // Passes the work on to the counting stub, so builderCalls shows whether this path was taken.
    co_return co_await deps.buildCache(logger);
  };
  EXPECT_EQ(get("/system/df")["BuildCache"][0]["Size"], 42);
  EXPECT_EQ(builderCalls, 1);
  fails = true;
  EXPECT_EQ(get("/system/df")["BuildCache"], Json::array());
  EXPECT_EQ(get("/system/df?type=container").count("BuildCache"), 0u);
  // Still 1: the failing request threw before it reached the stub, and the request for containers
  // alone did not ask for a cache.
  EXPECT_EQ(builderCalls, 1);
}

TEST_F(SystemDF, UnknownTypesAreRefusedBeforeAnyHostCall) {
  // A valid type beside the unknown one does not help, an empty value is refused like any other
  // unknown one, and the comparison is case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"?type=foo", "unknown object type: foo"},
      {"?type=image&type=foo", "unknown object type: foo"},
      {"?type=", "unknown object type: "},
      {"?type=Image", "unknown object type: Image"},
  };
  for (const auto& [query, reason] : cases) {
    Http::Request request("GET", "/system/df" + query);
    try {
      kbtest::runAwaitable(SystemDFRoute::handler(deps)(request));
      // Reached only when nothing was thrown, since otherwise a request that succeeded would pass
      // unnoticed.
      ADD_FAILURE() << query;
    } catch (const Http::HttpError& error) {
      EXPECT_EQ(error.status(), 400u);
      EXPECT_EQ(error.reason(), reason);
    }
  }
  // The query is checked before the lists are read, so a refused request costs the host nothing.
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(SystemDF, ImageSizesCountPlatformEntriesAndSkipAttestations) {
  auto amd64 = hostservice::Platform::parse("linux/amd64");
  hostservice::fake::FakeImage multi;
  multi.record = hostservice::ImageRecord("docker.io/library/app:1", {{"digest", "sha256:app"}});
  // The index holds one real platform entry of 100 bytes and one attestation of 7 bytes, which
  // must not be counted.
  multi.index = {{"manifests",
                  {{{"size", 100}, {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}},
                   {{"size", 7},
                    {"platform", {{"os", "unknown"}, {"architecture", "unknown"}}},
                    {"annotations", {{"vnd.docker.reference.type", "attestation-manifest"}}}}}}};
  // Manifests and configurations are stored under the platform's description, so the key has to
  // come from the same Platform value.
  multi.manifests[amd64.description()] = {{"config", {{"size", 10}}}, {"layers", {{{"size", 1000}}, {{"size", 2000}}}}};
  multi.configs[amd64.description()] = {{"created", "2024-01-02T03:04:05.5Z"}, {"config", {{"Labels", {{"a", "b"}}}}}};
  host->addImage(multi);

  hostservice::fake::FakeImage bare;
  bare.record = hostservice::ImageRecord("untagged@sha256:beef", {{"digest", "sha256:beef"}});
  // Entries without a platform still count, which gives 5 + 6 = 11 for this image. It has no
  // configuration, so its creation time is 0 and its labels are empty.
  bare.index = {{"manifests", {{{"size", 5}}, {{"size", 6}}}}};
  host->addImage(bare);

  hostservice::fake::FakeImage pinned;
  pinned.record = hostservice::ImageRecord("docker.io/library/pin@sha256:abcd", {{"digest", "sha256:abcd"}});
  // A platform entry whose documents cannot be read counts with its own size only.
  pinned.index = {{"manifests", {{{"size", 9}, {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}}}}};
  host->addImage(pinned);

  host->addContainer(container("c1", "docker.io/library/app:1", 1000, hostservice::RuntimeStatus::stopped));
  host->addContainer(container("c2", "docker.io/library/app:1", 1001));
  auto dns = container("dns1", "docker.io/library/app:1", 1002);
  dns.configuration.labels["keelbridge.role"] = "dns";
  host->addContainer(dns);
  // There is no size for dns1, so an attempt to measure the forwarder would throw in the stub.
  sizes->sizes = {{"c1", 1}, {"c2", 2}};

  auto body = get("/system/df?type=image");
  std::map<std::string, Json> byId;
  // Keyed by Id so that the checks do not depend on the order of the images.
  for (const auto& image : body["Images"]) byId[image["Id"]] = image;
  ASSERT_EQ(byId.size(), 3u);
  const auto& app = byId["sha256:app"];
  // The index entry, the configuration and both layers add up to 3110; the attestation's 7 bytes
  // are missing from the sum.
  EXPECT_EQ(app["Size"], 100 + 10 + 1000 + 2000);
  // This is 2024-01-02T03:04:05 UTC in Unix seconds, with the half second dropped.
  EXPECT_EQ(app["Created"], 1704164645);
  EXPECT_EQ(app["Labels"], Json({{"a", "b"}}));
  EXPECT_EQ(app["Containers"], 2);  // the DNS forwarder does not count
  EXPECT_EQ(app["RepoTags"], Json({"docker.io/library/app:1"}));
  EXPECT_EQ(app["RepoDigests"], Json::array());
  EXPECT_TRUE(app["Manifests"].is_null() && app["Descriptor"].is_null());
  const auto& untagged = byId["sha256:beef"];
  EXPECT_EQ(untagged["Size"], 11);
  EXPECT_EQ(untagged["Created"], 0);
  EXPECT_EQ(untagged["Labels"], Json::object());
  EXPECT_EQ(untagged["RepoTags"], Json::array());
  EXPECT_EQ(untagged["RepoDigests"], Json::array());
  EXPECT_EQ(byId["sha256:abcd"]["Size"], 9);
  // A named repository pinned by digest is listed under RepoDigests, while the "untagged@"
  // reference above gives neither a tag nor a digest.
  EXPECT_EQ(byId["sha256:abcd"]["RepoDigests"], Json({"docker.io/library/pin@sha256:abcd"}));
}

// The images the image list shows: the host service's builder and init images, as its
// configuration names them, are left out; a digest reference to one of them stays.
TEST_F(SystemDF, TheHostServicesOwnImagesAreLeftOut) {
  hostservice::SystemConfiguration config;
  config.build.image = "example.com/own/builder:2";
  config.init.image = "example.com/own/init:2";
  // Replaces the fixture's dependencies completely, stubs included. No containers or volumes are
  // added, so nothing needs a stubbed size.
  deps = SystemDFRoute::defaults(host, SystemServices{}.withDefaults(host, config));
  for (const auto& [reference, digest] : std::vector<std::pair<std::string, std::string>>{
           {"example.com/own/builder:2", "sha256:b"},
           {"example.com/own/init:2", "sha256:i"},
           {"example.com/own/builder@sha256:b", "sha256:b"},
           {"docker.io/library/app:1", "sha256:a"}}) {
    hostservice::fake::FakeImage image;
    image.record = hostservice::ImageRecord(reference, {{"digest", digest}});
    image.index = {{"manifests", {{{"size", 1}}}}};
    host->addImage(image);
  }
  std::set<std::string> tags;
  auto body = get("/system/df?type=image");
  for (const auto& image : body["Images"])
    for (const auto& tag : image["RepoTags"]) tags.insert(tag.get<std::string>());
  // Two of the four references are dropped because they equal the configured names. The builder's
  // digest reference stays, although its digest is that of a dropped image.
  EXPECT_EQ(tags, (std::set<std::string>{"example.com/own/builder@sha256:b", "docker.io/library/app:1"}));
}

TEST_F(SystemDF, ContainersNewestFirstWithCappedSizes) {
  // A stopping container is shown as "exited" in both State and Status.
  auto old = container("old", "img", 1000, hostservice::RuntimeStatus::stopping);
  hostservice::PublishPort port;
  port.hostAddress = "127.0.0.1";
  port.hostPort = 8080;
  port.containerPort = 80;
  port.proto = "udp";
  old.configuration.publishedPorts = {port};
  old.configuration.mounts = {volumeMount("data", {"ro"})};
  // This container names a network in its configuration but has no attachment, so NetworkMode
  // comes from the configuration and the Networks key is left out.
  old.configuration.networks.emplace_back().network = "default";
  auto fresh = container("fresh", "img", 2000);
  hostservice::Attachment a;
  a.network = "backend";
  a.ipv4Address = "192.168.64.3/24";
  a.ipv4Gateway = "192.168.64.1";
  // The same attachment twice must still give one entry, as networks are keyed by name.
  // NetworkMode follows the attachment here.
  fresh.networks = {a, a};
  host->addContainer(old);
  host->addContainer(fresh);
  // Docker's sizes are signed, so UINT64_MAX has to be capped at INT64_MAX; a plain conversion
  // would show -1.
  sizes->sizes = {{"old", UINT64_MAX}, {"fresh", 4096}};

  auto list = get("/system/df?type=container")["Containers"];
  ASSERT_EQ(list.size(), 2u);
  // The container created at 2000 comes first although it was added second.
  EXPECT_EQ(list[0]["Names"], Json({"/fresh"}));
  EXPECT_EQ(list[0]["SizeRw"], 4096);
  EXPECT_EQ(list[0]["HostConfig"]["NetworkMode"], "backend");
  EXPECT_EQ(list[0]["NetworkSettings"]["Networks"].size(), 1u);
  EXPECT_EQ(list[0]["Command"], "/bin/sh -c sleep 1");
  EXPECT_EQ(list[1]["Names"], Json({"/old"}));
  EXPECT_EQ(list[1]["SizeRw"], INT64_MAX);
  EXPECT_EQ(list[1]["SizeRootFs"], INT64_MAX);
  EXPECT_EQ(list[1]["State"], "exited");
  EXPECT_EQ(list[1]["Status"], "exited");
  EXPECT_EQ(list[1]["HostConfig"]["NetworkMode"], "default");
  EXPECT_FALSE(list[1]["NetworkSettings"].contains("Networks"));
  EXPECT_EQ(list[1]["Ports"], Json::parse(R"([{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":8080,"Type":"udp"}])"));
  EXPECT_EQ(list[1]["Mounts"][0]["Type"], "volume");
  EXPECT_EQ(list[1]["Mounts"][0]["Name"], "data");
  EXPECT_EQ(list[1]["Mounts"][0]["Mode"], "ro");
  // Derived from the "ro" option, which also appears unchanged as Mode.
  EXPECT_EQ(list[1]["Mounts"][0]["RW"], false);
}

TEST_F(SystemDF, VolumesSortedByNameWithReferenceCounts) {
  auto a = container("a", "img", 1);
  a.configuration.mounts = {volumeMount("shared")};
  auto b = container("b", "img", 2, hostservice::RuntimeStatus::stopped);
  // Container b is stopped but its mounts still count, so "shared" has two references, "own" has
  // one and "zeta" none.
  b.configuration.mounts = {volumeMount("shared"), volumeMount("own")};
  host->addContainer(a);
  host->addContainer(b);
  for (auto name : {"zeta", "shared", "own"}) host->volumesByName[name] = volume(name);
  // 1 << 63 is one more than INT64_MAX, the smallest value that needs the cap.
  volumeSizes->sizes = {{"zeta", 1ull << 63}, {"shared", 10}, {"own", 20}};

  auto list = get("/system/df?type=volume")["Volumes"];
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> seen;
  for (const auto& v : list) seen.emplace_back(v["Name"], v["UsageData"]["Size"], v["UsageData"]["RefCount"]);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                      {"own", 20, 1}, {"shared", 10, 2}, {"zeta", INT64_MAX, 0}}));
}

TEST_F(SystemDF, HostCallsAreBoundedInNumberAndTime) {
  for (int i = 0; i < 20; ++i) {
    auto id = "c" + std::to_string(i);
    host->addContainer(container(id, "img", i));
    sizes->sizes[id] = 1;
  }
  deps.maxConcurrentHostCalls = 3;
  // The short delay makes the calls overlap; without it each could finish before the next began,
  // and the limit would never be tested.
  sizes->delay = std::chrono::milliseconds(5);
  EXPECT_EQ(get("/system/df?type=container")["Containers"].size(), 20u);
  EXPECT_EQ(sizes->calls, 20);
  // Twenty measurements run, but no more than three may be in flight at the same time.
  EXPECT_LE(sizes->maxInFlight, 3);

  // A stalled host answer fails the request after the bound instead of hanging it.
  sizes->stall = true;
  // Only the 200 ms bound can end the stalled measurement in time, since the stub itself waits for
  // an hour.
  deps.hostCallTimeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  Http::Request request("GET", "/system/df?type=container");
  EXPECT_THROW(kbtest::runAwaitable(SystemDFRoute::handler(deps)(request)), HostCallTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // So does a stalled list.
  sizes->stall = false;
  host->inject("volume.list", {std::nullopt, true, std::chrono::milliseconds(0), 1});
  Http::Request again("GET", "/system/df");
  EXPECT_THROW(kbtest::runAwaitable(SystemDFRoute::handler(deps)(again)), HostCallTimeout);
}

TEST_F(SystemDF, AnyMeasurementFailureFailsTheRequest) {
  host->addContainer(container("known", "img", 1));
  host->addContainer(container("unknown", "img", 2));
  // "unknown" has no size, so its measurement throws while the other succeeds, and the request
  // must fail instead of reporting a partial list.
  sizes->sizes = {{"known", 1}};
  Http::Request request("GET", "/system/df");
  EXPECT_THROW(kbtest::runAwaitable(SystemDFRoute::handler(deps)(request)), hostservice::HostError);

  // Removes the first cause of failure, which leaves the injected image fault as the only one.
  sizes->sizes["unknown"] = 2;
  host->inject("image.diskUsage", {hostservice::HostError(hostservice::ErrorCode::internalError, "store"), false,
                                   std::chrono::milliseconds(0), 1});
  Http::Request again("GET", "/system/df?type=image");
  EXPECT_THROW(kbtest::runAwaitable(SystemDFRoute::handler(deps)(again)), hostservice::HostError);
}

// A host service that fails every list: the answer carries the failing list's own error, not a
// summary of the cancelled siblings.
TEST_F(SystemDF, AFailingHostAnswersWithTheFirstError) {
  // This list fails at once and the other two only after 50 ms, so it is certain which error comes
  // first.
  host->inject("image.list", {hostservice::HostError(hostservice::ErrorCode::interrupted, "images down"), false,
                              std::chrono::milliseconds(0), -1});
  host->inject("container.list", {hostservice::HostError(hostservice::ErrorCode::interrupted, "containers down"),
                                  false, std::chrono::milliseconds(50), -1});
  host->inject("volume.list", {hostservice::HostError(hostservice::ErrorCode::interrupted, "volumes down"), false,
                               std::chrono::milliseconds(50), -1});
  Http::Request request("GET", "/system/df");
  try {
    kbtest::runAwaitable(SystemDFRoute::handler(deps)(request));
    ADD_FAILURE() << "no error";
  } catch (const hostservice::HostError& e) {
    // The error must arrive with its own type and message; an error made from the cancelled lists
    // would land in the handler below.
    EXPECT_EQ(e.message(), "images down");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the host's error: " << e.what();
  }
}

namespace {

// A factory whose raw client records what it was sent and answers a set reply.
struct RecordingRaw : hostservice::RawClient {
  // Keeps the route and entries of each call in order, so a test can check what was sent.
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  nlohmann::json reply;
  hostservice::Task<nlohmann::json> send(std::string route, nlohmann::json entries) override {
    sent.emplace_back(route, entries);
    co_return reply;
  }
};

// All clients but the raw one are null, so the provider under test can get its answer only through
// a raw request.
struct RawOnlyFactory : hostservice::ClientFactory {
  std::shared_ptr<RecordingRaw> rawClient = std::make_shared<RecordingRaw>();
  std::shared_ptr<hostservice::ContainerClient> containers() override { return nullptr; }
  std::shared_ptr<hostservice::ImageClient> images() override { return nullptr; }
  std::shared_ptr<hostservice::HealthClient> health() override { return nullptr; }
  std::shared_ptr<hostservice::KernelClient> kernel() override { return nullptr; }
  std::shared_ptr<hostservice::RawClient> raw() override { return rawClient; }
  std::shared_ptr<hostservice::NetworkClient> networks() override { return nullptr; }
  std::shared_ptr<hostservice::VolumeClient> volumes() override { return nullptr; }
  std::shared_ptr<hostservice::ImageTransferClient> transfers() override { return nullptr; }
};

}  // namespace

TEST(ContainerDiskUsageRequest, SendsTheIdAndReadsTheUnsignedSize) {
  auto factory = std::make_shared<RawOnlyFactory>();
  ContainerClientDiskUsageProvider provider(factory);
  // The size is read as unsigned, so UINT64_MAX survives. A missing key, a text such as "12" and a
  // negative number all give 0 instead of an error, and -5 must not wrap round to a huge value.
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> replies{
      {{{"containerSize", 1234}}, 1234},
      {{{"containerSize", UINT64_MAX}}, UINT64_MAX},
      {nlohmann::json::object(), 0},
      {{{"containerSize", "12"}}, 0},
      {{{"containerSize", -5}}, 0},
  };
  for (const auto& [reply, expected] : replies) {
    factory->rawClient->reply = reply;
    EXPECT_EQ(kbtest::runAwaitable(provider.diskUsage("my container/1")), expected) << reply.dump();
  }
  // One request is sent per measurement, with no retry when the reply holds no usable size.
  ASSERT_EQ(factory->rawClient->sent.size(), replies.size());
  EXPECT_EQ(factory->rawClient->sent[0].first, "containerDiskUsage");
  // The id travels as it is, with its blank and slash unescaped.
  EXPECT_EQ(factory->rawClient->sent[0].second, nlohmann::json({{"id", "my container/1"}}));
}

namespace {

struct StubBuilder : ClientBuilderProtocol {
  std::vector<BuilderCacheRecord> records;
  int calls = 0;
  Http::awaitable<BuilderPruneResult> prune(BuilderPruneRequest, spdlog::logger&) override {
    // There is no co_return here, so this is an ordinary function that throws as soon as it is
    // called.
    throw std::logic_error("not used");
  }
  Http::awaitable<std::vector<BuilderCacheRecord>> diskUsage(spdlog::logger&) override {
    ++calls;
    co_return records;
  }
  Http::awaitable<void> ensureReachable(std::chrono::milliseconds, std::chrono::milliseconds, spdlog::logger&) override {
    // The statement is needed to make the empty body a coroutine that yields a valid awaitable.
    co_return;
  }
  Http::awaitable<std::shared_ptr<BuildClient>> connect(std::chrono::milliseconds, std::chrono::milliseconds,
                                                        spdlog::logger&) override {
    co_return nullptr;
  }
};

}  // namespace

TEST(SystemDFBuildCache, BuilderRecordsBecomeCacheEntriesInOrder) {
  auto host = FakeHost::make();
  auto builder = std::make_shared<StubBuilder>();
  // Only the id is set, so this record shows which values the defaults turn into.
  BuilderCacheRecord plain;
  plain.id = "a";
  BuilderCacheRecord full;
  full.id = "b";
  full.parents = {"a"};
  full.kind = "source.local";
  full.description = "local source";
  full.inUse = true;
  full.shared = true;
  full.size = 77;
  full.createdAt = "2025-01-01T00:00:00Z";
  full.lastUsedAt = "2025-01-02T00:00:00Z";
  full.usageCount = 3;
  builder->records = {plain, full};
  SystemServices services;
  // Handing the builder in through the services tests the default cache source itself, which the
  // fixture's tests replace.
  services.builder = builder;
  auto handler = SystemDFRoute::handler(SystemDFRoute::defaults(host, services));

  Http::Request all("GET", "/system/df");
  // The same handler serves both requests, so the builder is configured here and is still left
  // alone.
  kbtest::runAwaitable(handler(all));
  EXPECT_EQ(builder->calls, 0);  // the builder is not asked (nor started) without the type

  Http::Request request("GET", "/system/df?type=build-cache");
  auto cache = Json::parse(kbtest::runAwaitable(handler(request)).body())["BuildCache"];
  // An unset last-used time leaves its key out, whereas an unset creation time is written as an
  // empty string. The records keep the builder's order.
  EXPECT_EQ(cache, Json::parse(R"([
    {"ID":"a","Parents":[],"Type":"regular","Description":"","InUse":false,"Shared":false,"Size":0,
     "CreatedAt":"","UsageCount":0},
    {"ID":"b","Parents":["a"],"Type":"source.local","Description":"local source","InUse":true,"Shared":true,
     "Size":77,"CreatedAt":"2025-01-01T00:00:00Z","LastUsedAt":"2025-01-02T00:00:00Z","UsageCount":3}])"));
}
