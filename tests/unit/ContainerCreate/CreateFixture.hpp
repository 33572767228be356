/*
 * Runs container creation against a fake host, so a test can send a request body and then look at
 * what was stored. `create` passes the body through the service, `refusal` wraps `create` and
 * turns an HttpError into plain values, and `configuration` reads the result back from the same
 * host. Member order matters: the initializer of `service` calls `options`, which uses `dir` and
 * takes the address of `defaults`, so both must be declared before it.
 */
#pragma once
// The create service over the in-memory host with busybox and the init image stored, its own
// hosts-file root, pre-start staging and resource defaults.

#include "Clients/ClientContainerCreateService.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Create/ContainerResourceDefaults.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include "../BridgeContainers/ContainerServiceFixture.hpp"
#include "../BridgeImages/TestLogger.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace create_test {

using namespace bridge_test;
using container_test::run;
using hostservice::ContainerConfiguration;
using hostservice::ErrorCode;
using hostservice::HostError;
using keelbridge::ClientContainerCreateService;
using keelbridge::ContainerCreateContext;
using Labels = std::map<std::string, std::string>;

inline std::string dockerBody(const std::string& name) {
  // A file that can't be opened gives an empty string, not an error here, so a mistyped name shows
  // up later as an empty request body.
  std::ifstream in(std::string(KB_DOCKER_BODIES_DIR) + "/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stored image: one manifest for the host's platform (and amd64 when asked) and `config` as
// the `config` part of its configuration.
inline hostservice::fake::FakeImage image(const std::string& reference, nlohmann::json config,
                                          std::vector<std::string> platforms = {}) {
  hostservice::fake::FakeImage image;
  image.record = hostservice::ImageRecord(reference, {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                                                     {"digest", "sha256:" + std::string(64, 'a')},
                                                     {"size", 500}});
  // A list given by the caller replaces the default instead of adding to it, so a test that wants
  // the host's platform beside another must name both.
  if (platforms.empty()) platforms.push_back(hostservice::Platform::current().description());
  for (const auto& text : platforms) {
    auto platform = hostservice::Platform::parse(text);
    // Both maps use the parsed platform's own description as key, so a manifest and its
    // configuration are found under the same text however the caller spelled it.
    image.manifests[platform.description()] = {{"config", {{"digest", "sha256:" + std::string(64, 'c')}}}};
    image.configs[platform.description()] = {{"architecture", platform.architecture}, {"os", platform.os},
                                             {"config", config}};
  }
  return image;
}

class CreateTest : public ::testing::Test {
 protected:
  CreateTest() {
    // The store is reached through `shared()`, so it is pointed at this test's directory before a
    // create can use it.
    keelbridge::PreStartInjectionStore::shared().configure(dir.path() / "data", spdlog::default_logger());
    std::filesystem::create_directories(dir.path() / "hosts");
    std::filesystem::create_directories(dir.path() / "data");
    // "BARE" has no equals sign, which gives tests an image variable without a value.
    host->addImage(image("busybox", {{"Env", {"PATH=/bin", "BARE"}}, {"Cmd", {"sh"}}, {"WorkingDir", "/home"}}));
    // The reference comes from a default SystemConfiguration, the same kind the service is given,
    // so the two agree on the init image.
    host->addImage(image(hostservice::SystemConfiguration{}.init.image, nlohmann::json::object()));
  }

  ClientContainerCreateService::Options options() {
    ClientContainerCreateService::Options o;
    o.hostsRoot = dir.path() / "hosts";
    // A fixed count, in step with the cpuset "0-7" below, keeps CPU results independent of the
    // machine running the tests.
    o.processors = [] { return 8; };
    o.cpusets = keelbridge::ContainerCreateRules::HostCpusets{"0-7", "0"};
    o.environment = Labels{{"HOME", "/home/kb"}, {"SECRET", "s3cr3t"}};
    o.resourceDefaults = &defaults;
    return o;
  }

  Models::RESTContainerCreate create(const std::string& body, std::optional<std::string> name = std::nullopt,
                                     ContainerCreateContext context = {}) {
    Models::ContainerCreateQuery query;
    query.name = std::move(name);
    return run(service.create(query, body, std::move(context), log.logger));
  }

  // The status and message of a refused create.
  std::pair<unsigned, std::string> refusal(const std::string& body, std::optional<std::string> name = std::nullopt) {
    try {
      create(body, std::move(name));
    } catch (const keelbridge::Http::HttpError& e) {
      return {e.status(), e.reason()};
    }
    // Status 0 means the create was accepted; exceptions other than HttpError pass through and
    // fail the test.
    return {0, ""};
  }

  ContainerConfiguration configuration(const std::string& name) {
    auto container = host->container(name);
    EXPECT_TRUE(container) << name;
    // The expectation above doesn't stop the test, so a missing container yields a default
    // configuration instead of a null dereference.
    return container ? container->configuration : ContainerConfiguration{};
  }

  std::size_t hostsDirectories() {
    // Counts the direct entries only, without descending; the constructor has made the directory,
    // which the iterator needs.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path() / "hosts"),
                                                  std::filesystem::directory_iterator{}));
  }

  TempDir dir;
  keelbridge::test::CapturedLog log;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  // The health status is ignored: the defaults are 3 CPUs and 2ull << 30 = 2147483648 bytes (2
  // GiB), a value too large for a signed 32-bit int.
  keelbridge::ContainerResourceDefaults defaults{[](const hostservice::HealthStatus&) {
    hostservice::SystemConfiguration config;
    config.container.cpus = 3;
    config.container.memoryInBytes = 2ull << 30;
    return config;
  }};
  // Built before the constructor body adds the images, which works because the fixture and the
  // service share one host. It is also destroyed before `defaults`, to which its options point.
  ClientContainerCreateService service{host, std::make_shared<const hostservice::SystemConfiguration>(), options()};
};

}  // namespace create_test
