/*
 * Tests the system information answer that is built from a fake host, a configuration loader and
 * values of the machine itself. The fixture calls the route handler directly, without a server,
 * and builds it anew for each request, so a test can change the configuration, replace a
 * dependency or inject a host fault and then ask again. One further test builds the document from
 * given values alone. Parsing keeps the key order, so the order of the document is checked too.
 */
#include <gtest/gtest.h>

#include <hostservice/fake/FakeHost.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "../Http/TestSupport.hpp"
#include "Routes/Server/InfoRoute.hpp"

using namespace keelbridge;
using hostservice::fake::FakeHost;
using Json = nlohmann::ordered_json;

namespace {

hostservice::ContainerSnapshot container(const std::string& id, hostservice::RuntimeStatus status,
                                         std::map<std::string, std::string> labels = {}) {
  hostservice::ContainerSnapshot c;
  c.configuration.id = id;
  c.configuration.labels = std::move(labels);
  c.status = status;
  return c;
}

class Info : public ::testing::Test {
 protected:
  void SetUp() override {
    host = FakeHost::make();
    deps = InfoRoute::defaults(host);
    // The loader reads the fixture's config when it is called, so a test may still change config
    // after SetUp.
    deps.configLoader = [this]() -> Http::awaitable<hostservice::SystemConfiguration> { co_return config; };
  }
  std::pair<unsigned, std::string> get() {
    Http::Request request("GET", "/info");
    // The request is a named local because the coroutine may still refer to it while runAwaitable
    // drives it.
    auto response = kbtest::runAwaitable(InfoRoute::handler(deps)(request));
    return {response.status, response.body()};
  }

  std::shared_ptr<FakeHost> host;
  InfoRoute::Dependencies deps;
  hostservice::SystemConfiguration config;
};

}  // namespace

TEST_F(Info, EmptyHostGivesZeroCountsAndEveryKey) {
  auto [status, body] = get();
  ASSERT_EQ(status, 200u);
  auto doc = Json::parse(body);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  std::vector<std::string> expected{"Containers", "ContainersRunning", "ContainersPaused", "ContainersStopped",
                                    "Images", "DockerRootDir", "Debug", "KernelVersion", "OSType", "Architecture",
                                    "NCPU", "MemTotal"};
  // The proxy keys depend on the environment of the test process, so the expected list is built
  // from the same variables. They belong between MemTotal and Name.
  for (auto proxy : {"HttpProxy", "HttpsProxy", "NoProxy"}) {
    if (std::getenv(proxy == std::string("HttpProxy") ? "HTTP_PROXY" : proxy == std::string("HttpsProxy") ? "HTTPS_PROXY" : "NO_PROXY"))
      expected.push_back(proxy);
  }
  for (auto key : {"Name", "Labels", "ExperimentalBuild", "ServerVersion", "ProductLicense", "SystemTime", "Warnings"})
    expected.push_back(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(doc["Containers"], 0);
  EXPECT_EQ(doc["ContainersRunning"], 0);
  EXPECT_EQ(doc["ContainersStopped"], 0);
  EXPECT_EQ(doc["Images"], 0);
  EXPECT_EQ(doc["DockerRootDir"], "/tmp/fake-host");
  EXPECT_EQ(doc["ServerVersion"], "1.6.1");
  EXPECT_EQ(doc["KernelVersion"], "kernel");
  EXPECT_EQ(doc["OSType"], "linux");
  EXPECT_EQ(doc["Warnings"], Json::array());
  // These values come from the machine that runs the test, so only their sign can be checked.
  EXPECT_GT(doc["NCPU"].get<int>(), 0);
  EXPECT_GT(doc["MemTotal"].get<std::int64_t>(), 0);
  EXPECT_EQ(doc["SystemTime"].get<std::string>().back(), 'Z');
}

TEST_F(Info, CountsLeaveOutForwardersAndPlugins) {
  using S = hostservice::RuntimeStatus;
  host->addContainer(container("run1", S::running));
  host->addContainer(container("run2", S::running));
  host->addContainer(container("stop1", S::stopped));
  // A stopping container counts in the total but neither as running nor as stopped, so the parts
  // need not add up: six are added, dns and plugin are left out, and the remaining four show 2
  // running and 1 stopped.
  host->addContainer(container("odd", S::stopping));
  host->addContainer(container("dns", S::running, {{"keelbridge.role", "dns"}}));
  host->addContainer(container("plugin", S::stopped, {{"com.apple.container.plugin", "x"}}));
  hostservice::fake::FakeImage user, builder, pinnedBuilder;
  user.record = hostservice::ImageRecord("docker.io/library/busybox:latest", {{"digest", "sha256:1"}});
  // The blanks around the reference are deliberate: it must still be recognised as the builder
  // image. The same repository pinned by digest is counted, so three images give 2.
  builder.record = hostservice::ImageRecord(" localhost/hostservice-builder:latest ", {{"digest", "sha256:2"}});
  pinnedBuilder.record = hostservice::ImageRecord("localhost/hostservice-builder@sha256:3", {{"digest", "sha256:3"}});
  for (auto& image : {user, builder, pinnedBuilder}) host->addImage(image);

  auto doc = Json::parse(get().second);
  EXPECT_EQ(doc["Containers"], 4);
  EXPECT_EQ(doc["ContainersRunning"], 2);
  EXPECT_EQ(doc["ContainersStopped"], 1);
  EXPECT_EQ(doc["ContainersPaused"], 0);
  EXPECT_EQ(doc["Images"], 2);  // the builder image by tag is the host service's own
}

TEST_F(Info, LabelsComeFromTheConfigurationOrItsDefaults) {
  // An unset domain and an empty subnet both show as "*undefined*" in the labels.
  config.dns.domain.reset();
  config.network.subnet.clear();
  config.kernel.url = "https://example.invalid/kernel.tar";
  auto labels = Json::parse(get().second)["Labels"];
  EXPECT_EQ(labels, Json({"build.rosetta=true", "dns.domain=*undefined*",
                          "image.builder=localhost/hostservice-builder:latest",
                          "image.init=localhost/hostservice-init:latest", "kernel.binaryPath=opt/kernel/vmlinux",
                          "kernel.url=https://example.invalid/kernel.tar", "network.subnet=*undefined*",
                          "registry.domain=docker.io"}));

  // A configuration that cannot be loaded still answers, with the defaults.
  deps.configLoader = []() -> Http::awaitable<hostservice::SystemConfiguration> {
    throw hostservice::HostError(hostservice::ErrorCode::invalidArgument, "bad config.toml");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the error would be
    // thrown by the call itself instead of when the result is awaited.
    co_return hostservice::SystemConfiguration{};
  };
  auto [status, body] = get();
  EXPECT_EQ(status, 200u);
  // Index 6 is the subnet entry, as in the full list above. The default value proves that the
  // fallback is used, since the fixture's config had its subnet cleared.
  EXPECT_EQ(Json::parse(body)["Labels"][6], "network.subnet=192.168.64.0/24");
}

TEST_F(Info, HostFailuresAnswer500InOneForm) {
  for (auto operation : {"container.list", "health.ping", "image.list", "kernel.default"}) {
    SCOPED_TRACE(operation);
    // Not "interrupted": the container list retries that once on a new connection.
    host->inject(operation, {hostservice::HostError(hostservice::ErrorCode::internalError, "down"), false,
                             std::chrono::milliseconds(0), 1});
    // Each fault is injected for a single use, so every round sees only its own failing operation,
    // and all four must give the same body down to the final newline.
    auto [status, body] = get();
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(body, "{\"message\": \"Failed to generate system information\"}\n");
  }
}

TEST(InfoDocument, ProxyKeysOnlyWhenSet) {
  InfoRoute::HostValues host;
  host.architecture = "arm64";
  host.httpProxy = "http://proxy:3128";
  // Calling systemInfo with explicit host values keeps the environment out of the test. Unset
  // optional values are left out of the document rather than written as null, and "arm64" is
  // reported as "aarch64".
  auto doc = Json::parse(Models::encode(InfoRoute::systemInfo({}, 0, {}, {"/root", "1.0"}, "vmlinux", host)));
  EXPECT_EQ(doc["HttpProxy"], "http://proxy:3128");
  EXPECT_FALSE(doc.contains("HttpsProxy"));
  EXPECT_FALSE(doc.contains("NoProxy"));
  EXPECT_FALSE(doc.contains("OSVersion"));
  EXPECT_EQ(doc["Architecture"], "aarch64");
}
