// The warning rule of the create answer: clients' default bodies warn of nothing, every key of
// the body has its row, and a setting that is not carried out is named once.

#include "Utilities/Create/ContainerCreateRules.hpp"
#include "Utilities/Create/ContainerCreateWarnings.hpp"

#include "CreateFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using keelbridge::ContainerCreateRules;
using keelbridge::ContainerCreateWarnings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> warningsOf(const std::string& body) {
  return ContainerCreateWarnings::of(ContainerCreateRules::decodeBody(body));
}

TEST(CreateWarnings, DefaultBodiesOfTheClientsWarnOfNothing) {
  // As captured from the Docker CLI (docker create, docker run --rm), docker-py and
  // docker-compose up.
  for (const char* name : {"create-minimal", "create-run-rm", "create-ports", "create-restart-always",
                           "docker-py-create", "compose-up-web", "compose-up-worker"}) {
    auto body = create_test::dockerBody(name);
    ASSERT_FALSE(body.empty()) << name;
    EXPECT_THAT(warningsOf(body), IsEmpty()) << name;
  }
  EXPECT_THAT(warningsOf(R"({"Image":"busybox"})"), IsEmpty());
  EXPECT_THAT(warningsOf(R"({"Image":"busybox","HostConfig":{}})"), IsEmpty());
}

TEST(CreateWarnings, EveryKeyOfConfigAndHostConfigHasARow) {
  auto settings = ContainerCreateWarnings::settings();
  auto has = [&](const std::string& key) {
    return std::any_of(settings.begin(), settings.end(), [&](const auto& s) {
      return s.key == key || s.key.starts_with(key + ".");
    });
  };
  auto check = [&](const char* prefix, const auto& fields) {
    std::vector<std::string> keys;
    std::apply([&](const auto&... field) { (keys.push_back(prefix + std::string(field.key)), ...); }, fields);
    for (const auto& key : keys) EXPECT_TRUE(has(key)) << key;
  };
  check("Config.", Models::ContainerConfig::fields);
  check("HostConfig.", Models::HostConfig::fields);
  EXPECT_TRUE(has("Config.PortSpecs"));
  for (const auto& s : settings) {
    if (s.carriedOut) continue;
    EXPECT_TRUE(s.isDefault) << s.key;
    EXPECT_EQ(s.text.find("{}") != std::string_view::npos, s.value != nullptr) << s.key;
  }
}

struct Case {
  std::string hostConfig;  // the HostConfig, or the whole body when it starts with "{\"Image\""
  std::vector<std::string> warnings;
};

class CreateWarningRows : public ::testing::TestWithParam<Case> {};

TEST_P(CreateWarningRows, NameWhatIsNotCarriedOut) {
  const auto& c = GetParam();
  auto body = c.hostConfig.starts_with("{\"Image\"") ? c.hostConfig
                                                     : R"({"Image":"busybox","HostConfig":)" + c.hostConfig + "}";
  EXPECT_EQ(warningsOf(body), c.warnings) << body;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CreateWarningRows,
    ::testing::Values(
        // What is carried out, and values that come to the default, warn of nothing.
        Case{R"({"Memory":67108864,"MemorySwap":-1,"NanoCpus":1000000000,"PidsLimit":10,"CpusetCpus":"0",
                 "IpcMode":"private","CgroupnsMode":"private","UsernsMode":"host","Isolation":"default",
                 "MemorySwappiness":-1,"VolumeDriver":"local","Runtime":"runc","NetworkMode":"none",
                 "SecurityOpt":["label=disable","apparmor=unconfined"],"LogConfig":{"Type":"none"},
                 "Mounts":[{"Type":"tmpfs","Target":"/t","TmpfsOptions":{}}]})",
             {}},
        Case{R"({"Ulimits":[{"Name":"nofile","Soft":10,"Hard":20}]})",
             {"This server does not support ulimits. Ulimits discarded: nofile=10:20."}},
        Case{R"({"SecurityOpt":["no-new-privileges","label=disable","seccomp=unconfined"]})",
             {"This server does not support security options: no-new-privileges, seccomp=unconfined. Security "
              "options discarded."}},
        Case{R"({"OomKillDisable":true,"CpuShares":512,"BlkioWeight":5})",
             {"This server does not support Block I/O weight. Weight discarded.",
              "This server does not support CPU shares. Shares discarded.",
              "This server does not support OomKillDisable. OomKillDisable discarded."}},
        Case{R"({"IpcMode":"host","PidMode":"host"})",
             {"This server does not support IPC mode 'host': the container has an IPC namespace of its own. IpcMode "
              "discarded.",
              "This server does not support PID mode 'host': the container has a PID namespace of its own. PidMode "
              "discarded."}},
        Case{R"({"NetworkMode":"host"})",
             {"network_mode 'host' is not supported by Apple Container — remapping to 'default'"}},
        Case{R"({"Devices":[{"PathOnHost":"/dev/null","PathInContainer":"/dev/xnull","CgroupPermissions":"rwm"}],
                 "DeviceCgroupRules":["c 1:3 rwm"],"DeviceRequests":[{"Count":-1,"Capabilities":[["gpu"]]}]})",
             {"This server does not support adding devices. Devices discarded: /dev/null:/dev/xnull.",
              "This server does not support device cgroup rules. Rules discarded: c 1:3 rwm.",
              "This server does not support device requests (GPUs). Device requests discarded."}},
        // An empty list of masked or read-only paths is a request (null is the default).
        Case{R"({"MaskedPaths":null,"ReadonlyPaths":null,"Annotations":{}})", {}},
        Case{R"({"MaskedPaths":[],"ReadonlyPaths":[],"Annotations":{"a":"b"}})",
             {"This server does not support changing the masked paths. MaskedPaths discarded.",
              "This server does not support changing the read-only paths. ReadonlyPaths discarded.",
              "This server does not support annotations. Annotations discarded."}},
        Case{R"({"LogConfig":{"Type":"syslog","Config":{"tag":"x"}}})",
             {"This server does not support the log driver 'syslog': the output is kept for docker logs. Log driver "
              "discarded.",
              "This server does not support log options. Log options discarded: tag."}},
        Case{R"({"MemorySwappiness":0,"MemoryReservation":67108864})",
             {"This server does not support memory swappiness. Memory swappiness discarded.",
              "This server does not support memory soft limit. Reservation discarded."}},
        Case{R"({"Image":"busybox","NetworkingConfig":{"EndpointsConfig":{"mynet":{"IPAMConfig":{"IPv4Address":
                 "172.20.0.5"},"MacAddress":"02:42:ac:11:00:02","Aliases":["api"]},"other":{"IPAMConfig":{}}}}})",
             {"This server does not support these network endpoint settings: mynet IPv4Address, mynet MacAddress. "
              "Settings discarded."}},
        Case{R"({"Image":"busybox","StopTimeout":20,"MacAddress":"02:42:ac:11:00:02","NetworkDisabled":true})",
             {"This server does not support setting a MAC address. MacAddress 02:42:ac:11:00:02 discarded.",
              "This server does not support a stop timeout of the container's own: docker stop waits its default "
              "time. StopTimeout discarded."}}));

TEST(CreateWarnings, MergeLeavesOutWhatIsThere) {
  std::vector<std::string> warnings{"a", "b"};
  ContainerCreateWarnings::merge(warnings, {"b", "c", "c"});
  EXPECT_THAT(warnings, ElementsAre("a", "b", "c"));
}

}  // namespace
