// The network and volume services against the real stand-in daemon.
#include <gtest/gtest.h>

#include "Clients/ClientNetworkService.hpp"
#include "Clients/ClientVolumeService.hpp"

#include <hostservice/Error.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "support/HostDaemon.hpp"

namespace {

using keelbridge::ClientNetworkService;
using keelbridge::ClientVolumeService;

// The services take a logger by reference, so this one is static and outlives every call. Its null
// sink drops whatever is written.
spdlog::logger& quiet() {
  static spdlog::logger logger("storage-daemon-test", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// Callers name T themselves, since it can't be deduced from a lambda passed as std::function.
// Operations without a result return a bool so that there is a value to hand back.
template <class T>
T blocking(std::function<hostservice::Task<T>()> body) {
  return hostservice::runBlocking<T>(std::move(body));
}

// Both tests share one daemon. It is deleted by hand at the end of the suite because its
// destructor stops the service, restores HOME and removes the temporary directory.
class BridgeStorageDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon = new kbtest::HostDaemon(); }
  static void TearDownTestSuite() {
    delete daemon;
    daemon = nullptr;
  }
  static kbtest::HostDaemon* daemon;
};
kbtest::HostDaemon* BridgeStorageDaemon::daemon = nullptr;

// Lists networks through the service and keeps their names in the order given. The filters are
// JSON text, and without them the whole list is asked for.
std::vector<std::string> networkNames(ClientNetworkService& service, std::optional<std::string> filters = std::nullopt) {
  auto list = blocking<std::vector<Models::RESTNetworkSummary>>(
      [&]() -> hostservice::Task<std::vector<Models::RESTNetworkSummary>> { co_return co_await service.list(filters, quiet()); });
  std::vector<std::string> names;
  for (auto& n : list) names.push_back(n.Name);
  return names;
}

TEST_F(BridgeStorageDaemon, NetworkCreateListAndDelete) {
  ClientNetworkService service(daemon->clients());
  // Expects exactly the one network of a fresh daemon, so other tests in this suite must not leave
  // networks behind.
  EXPECT_EQ(networkNames(service), std::vector<std::string>{"default"});

  auto reply = blocking<Models::RESTNetworkCreate>([&]() -> hostservice::Task<Models::RESTNetworkCreate> {
    std::map<std::string, std::string> labels{{"purpose", "test"}};
    std::optional<std::string> subnet = "10.77.0.0/24";
    co_return co_await service.create("kbstore", std::move(labels), std::move(subnet), hostservice::NetworkMode::nat, quiet());
  });
  EXPECT_EQ(reply.Id, "kbstore");

  auto found = blocking<std::optional<Models::RESTNetworkSummary>>(
      [&]() -> hostservice::Task<std::optional<Models::RESTNetworkSummary>> { co_return co_await service.getNetwork("kbstore", quiet()); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Subnet, "10.77.0.0/24");
  EXPECT_EQ(found->Gateway, "10.77.0.1");
  EXPECT_EQ(found->Labels, (std::map<std::string, std::string>{{"purpose", "test"}}));
  // The epoch is what a creation time that was never filled in would print as.
  EXPECT_NE(found->Created, "1970-01-01T00:00:00Z");
  // The default network lacks this label, so a filter that was ignored would show up as a second
  // name.
  EXPECT_EQ(networkNames(service, R"({"label":["purpose=test"]})"), std::vector<std::string>{"kbstore"});

  blocking<bool>([&]() -> hostservice::Task<bool> {
    co_await service.remove("kbstore", quiet());
    co_return true;
  });
  EXPECT_EQ(networkNames(service), std::vector<std::string>{"default"});
  // Removing a network that is already gone must be an error and not a silent success.
  EXPECT_THROW(blocking<bool>([&]() -> hostservice::Task<bool> {
                 co_await service.remove("kbstore", quiet());
                 co_return true;
               }),
               hostservice::HostError);
}

TEST_F(BridgeStorageDaemon, VolumeCreateListInspectAndDelete) {
  ClientVolumeService service(daemon->clients());
  Models::RESTVolumeCreate request{};
  request.Name = "kbdata";
  request.Driver = "local";
  request.Options = {{"size", "16M"}};
  request.Labels = std::map<std::string, std::string>{{"owner", "storage"}};
  auto created = blocking<Models::Volume>([&]() -> hostservice::Task<Models::Volume> { co_return co_await service.create(request); });
  EXPECT_EQ(created.Name, "kbdata");
  // The mount point must be a real path on this host, not just a name in the reply.
  EXPECT_TRUE(std::filesystem::exists(created.Mountpoint)) << created.Mountpoint;

  auto listed = blocking<std::vector<Models::Volume>>([&]() -> hostservice::Task<std::vector<Models::Volume>> {
    co_return co_await service.list(std::string(R"({"label":["owner=storage"]})"), quiet());
  });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "kbdata");

  auto inspected = blocking<Models::Volume>([&]() -> hostservice::Task<Models::Volume> { co_return co_await service.inspect("kbdata"); });
  // Compares whole volumes, so list and inspect have to describe the same volume in the same way.
  EXPECT_EQ(inspected, listed[0]);
  // A time such as 2024-01-02T03:04:05Z has 10 characters of date, the T, 8 of time and the Z,
  // which makes 20. Fractions of a second would make it longer.
  EXPECT_EQ(inspected.CreatedAt->size(), 20u);  // whole seconds, "Z"

  blocking<bool>([&]() -> hostservice::Task<bool> {
    co_await service.remove("kbdata");
    co_return true;
  });
  // Inspecting after the removal shows that the volume is really gone.
  EXPECT_THROW(blocking<Models::Volume>([&]() -> hostservice::Task<Models::Volume> { co_return co_await service.inspect("kbdata"); }),
               hostservice::HostError);
}

}  // namespace
