// Create bodies as the Docker CLI and docker-py send them, against the host configuration they
// produce on the in-memory host; the refusals; and what a failed create leaves behind.

#include "CreateFixture.hpp"

#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"

#include <gmock/gmock.h>

#include <boost/algorithm/string/replace.hpp>

namespace create_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> destinations(const ContainerConfiguration& c) {
  std::vector<std::string> out;
  for (const auto& m : c.mounts) out.push_back(m.type + ":" + m.destination);
  return out;
}

std::vector<std::string> ports(const ContainerConfiguration& c) {
  std::vector<std::string> out;
  for (const auto& p : c.publishedPorts)
    out.push_back(p.hostAddress + ":" + std::to_string(p.hostPort) + "->" + std::to_string(p.containerPort) + "/" + p.proto);
  return out;
}

struct BodyCase {
  std::string label;
  std::string body;
  std::string name;
  std::function<void(const ContainerConfiguration&)> check;
  std::vector<std::string> warnings = {};  // of the settings not carried out
};

class CreateBodies : public CreateTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(CreateBodies, ProduceTheHostConfiguration) {
  const auto& c = GetParam();
  auto body = boost::algorithm::replace_all_copy(c.body, "/srv/conf", (dir.path() / "conf").string());
  auto reply = create(body, c.name);
  EXPECT_EQ(reply.Id.size(), 64u);
  EXPECT_EQ(reply.Warnings, c.warnings);
  auto config = configuration(c.name);
  EXPECT_EQ(reply.Id, keelbridge::DockerContainerID::hexId(*host->container(c.name)));
  EXPECT_EQ(config.labels.count("keelbridge.creation-timestamp"), 1u);
  EXPECT_EQ(config.labels.count("keelbridge.anonymous-volumes"), 1u);
  c.check(config);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CreateBodies,
    ::testing::Values(
        BodyCase{"cli_minimal", dockerBody("create-minimal"), "minimal",
                 [](const ContainerConfiguration& c) {
                   EXPECT_EQ(c.initProcess.executable, "sh");  // the image's command
                   EXPECT_TRUE(c.initProcess.arguments.empty());
                   EXPECT_THAT(c.initProcess.environment, ElementsAre("PATH=/bin"));  // bare image entry dropped
                   EXPECT_EQ(c.initProcess.workingDirectory, "/home");
                   EXPECT_FALSE(c.initProcess.user.name);
                   EXPECT_FALSE(c.initProcess.openStdin || c.initProcess.stdinOnce);
                   ASSERT_EQ(c.networks.size(), 1u);
                   EXPECT_EQ(c.networks[0].network, "default");
                   EXPECT_THAT(c.networks[0].options.hostname, StartsWith("minimal-"));
                   EXPECT_EQ(c.networks[0].options.hostname.size(), 8u + 36u);
                   EXPECT_EQ(c.shmSize, 64ull << 20);
                   EXPECT_FALSE(c.stopSignal);
                   EXPECT_EQ(c.resources.cpus, 3);  // host defaults
                   EXPECT_EQ(c.resources.memoryInBytes, 2ull << 30);
                   EXPECT_EQ(c.labels.count("keelbridge.restart-policy"), 0u);
                   EXPECT_EQ(c.labels.count("keelbridge.log-config"), 0u);  // the default
                   EXPECT_EQ(c.labels.at("keelbridge.port-bindings"), "{}");
                   EXPECT_EQ(c.labels.at("keelbridge.anonymous-volumes"), "[]");
                   EXPECT_THAT(destinations(c), ElementsAre("virtiofs:/etc/hosts"));
                   EXPECT_EQ(c.labels.count("keelbridge.extra-hosts"), 1u);
                   ASSERT_TRUE(c.dns);
                   EXPECT_TRUE(c.dns->nameservers.empty());
                 }},
        BodyCase{"cli_full", dockerBody("create-full"), "app",
                 [](const ContainerConfiguration& c) {
                   EXPECT_EQ(c.initProcess.executable, "/bin/sh");
                   EXPECT_THAT(c.initProcess.arguments, ElementsAre("-c", "sleep 1000"));
                   EXPECT_THAT(c.initProcess.environment, ElementsAre("PATH=/bin", "MODE=test", "EMPTY="));
                   EXPECT_EQ(c.initProcess.workingDirectory, "/work");
                   EXPECT_TRUE(c.initProcess.terminal);
                   EXPECT_TRUE(c.initProcess.openStdin);
                   EXPECT_TRUE(c.initProcess.stdinOnce);
                   EXPECT_EQ(c.initProcess.user.name, "1000:1000");
                   ASSERT_EQ(c.networks.size(), 1u);
                   EXPECT_EQ(c.networks[0].network, "mynet");
                   EXPECT_EQ(c.networks[0].options.hostname, "app1");
                   EXPECT_THAT(ports(c), ElementsAre("0.0.0.0:8080->80/tcp", "::1:8081->81/tcp"));
                   EXPECT_THAT(c.capAdd, ElementsAre("CAP_NET_ADMIN"));
                   EXPECT_THAT(c.capDrop, ElementsAre("CAP_MKNOD"));
                   EXPECT_TRUE(c.readOnly);
                   EXPECT_TRUE(c.useInit);
                   EXPECT_EQ(c.sysctls.at("net.core.somaxconn"), "1024");
                   EXPECT_EQ(c.stopSignal, "SIGTERM");
                   ASSERT_TRUE(c.dns);
                   EXPECT_THAT(c.dns->nameservers, ElementsAre("1.1.1.1"));
                   EXPECT_THAT(c.dns->searchDomains, ElementsAre("example.test"));
                   EXPECT_THAT(c.dns->options, ElementsAre("ndots:2"));
                   EXPECT_EQ(c.dns->domain, "example.test");
                   EXPECT_EQ(c.labels.at("com.example-mixed"), "Yes");
                   EXPECT_THAT(c.labels.at("keelbridge.label-original-keys"), HasSubstr("Com.Example_Mixed"));
                   EXPECT_THAT(c.labels.at("keelbridge.healthcheck"), HasSubstr("CMD-SHELL"));
                   EXPECT_EQ(c.labels.at("keelbridge.restart-policy"), R"({"Name":"on-failure","MaximumRetryCount":3})");
                   EXPECT_EQ(c.labels.at("keelbridge.log-config"), R"({"Type":"json-file","Config":{"max-size":"10m"}})");
                   EXPECT_EQ(c.labels.at("keelbridge.dns.names"), "api");
                   // Binds, then Mounts: named volumes before the others, then Tmpfs.
                   EXPECT_THAT(destinations(c), ElementsAre("volume:/cache", "virtiofs:/etc/conf", "volume:/vol",
                                                            "virtiofs:/data", "tmpfs:/run/cache", "tmpfs:/scratch",
                                                            "virtiofs:/etc/hosts"));
                   EXPECT_THAT(c.mounts[1].options, ElementsAre("ro"));
                   EXPECT_THAT(c.mounts[3].options, ElementsAre("ro"));
                   EXPECT_THAT(c.mounts[5].options, ElementsAre("size=10m"));
                   EXPECT_EQ(c.mounts[0].cache, "on");
                   EXPECT_EQ(c.mounts[0].sync, "nosync");
                   EXPECT_EQ(c.resources.memoryInBytes, 536870912u);
                   EXPECT_EQ(c.resources.cpus, 1);  // 1.5 CPUs
                 },
                 {"This server does not support a stop timeout of the container's own: docker stop waits its default "
                  "time. StopTimeout discarded.",
                  "This server does not support CPU shares. Shares discarded.",
                  "This server does not support adding devices. Devices discarded: /dev/null:/dev/mynull.",
                  "This server does not support log options. Log options discarded: max-size.",
                  "This server does not support ulimits. Ulimits discarded: nofile=1024:2048.",
                  "This server does not support these mount options: /vol volume-nocopy, /vol volume-label, /vol "
                  "volume-driver, /run/cache tmpfs-size, /run/cache tmpfs-mode. Options discarded.",
                  "This server does not support these network endpoint settings: mynet IPv4Address. Settings "
                  "discarded."}},
        BodyCase{"cli_ports", dockerBody("create-ports"), "web",
                 [](const ContainerConfiguration& c) {
                   EXPECT_THAT(ports(c), ElementsAre("127.0.0.1:8443->443/tcp", "0.0.0.0:5353->53/udp",
                                                     "0.0.0.0:8080->80/tcp", "0.0.0.0:9000->9000/tcp",
                                                     "0.0.0.0:9001->9001/tcp"));
                   EXPECT_EQ(c.initProcess.executable, "httpd");
                   EXPECT_THAT(c.labels.at("keelbridge.port-bindings"), StartsWith(R"({"443/tcp":[{"HostIp":"127.0.0.1")"));
                 }},
        BodyCase{"cli_restart_always", dockerBody("create-restart-always"), "always",
                 [](const ContainerConfiguration& c) {
                   EXPECT_EQ(c.labels.at("keelbridge.restart-policy"), R"({"Name":"always","MaximumRetryCount":0})");
                 }},
        BodyCase{"docker_py",
                 R"({"Image":"busybox","Cmd":["true"],"Env":["A=1","SECRET","PATH=/usr/bin"],"Tty":false,
                     "ExposedPorts":{"80/tcp":{}},"Volumes":{"/anon":{}},"StopSignal":"SIGUSR1",
                     "HostConfig":{"NetworkMode":"default","PortBindings":{"80/tcp":[{"HostIp":"","HostPort":""}]},
                       "Binds":["pyvol:/data:rw"],"Memory":268435456,"NanoCpus":2500000000,"ShmSize":1048576,
                       "Privileged":true,"ExtraHosts":["db:10.0.0.5"],"Tmpfs":{"/b":"","/a":"size=1m"}}})",
                 "py",
                 [](const ContainerConfiguration& c) {
                   // A bare name is never filled from the server's environment.
                   EXPECT_THAT(c.initProcess.environment, ElementsAre("PATH=/usr/bin", "A=1"));
                   ASSERT_EQ(c.publishedPorts.size(), 1u);
                   EXPECT_GT(c.publishedPorts[0].hostPort, 0);
                   EXPECT_THAT(c.capAdd, ElementsAre("ALL"));
                   EXPECT_EQ(c.stopSignal, "SIGUSR1");
                   EXPECT_EQ(c.shmSize, 1048576u);
                   EXPECT_EQ(c.resources.memoryInBytes, 268435456u);
                   EXPECT_EQ(c.resources.cpus, 2);
                   EXPECT_THAT(destinations(c), ElementsAre("volume:/data", "tmpfs:/a", "tmpfs:/b", "volume:/anon",
                                                            "virtiofs:/etc/hosts"));
                   EXPECT_THAT(c.labels.at("keelbridge.anonymous-volumes"), HasSubstr(c.mounts[3].name));
                 },
                 {"This server carries out privileged mode in part: the container gets every capability, but not "
                  "the host's devices, /sys and parts of /proc stay read-only or hidden, and the system calls no "
                  "container may make stay refused."}},
        // Default bodies of the clients: nothing to warn about.
        BodyCase{"docker_py_default", dockerBody("docker-py-create"), "pydefault",
                 [](const ContainerConfiguration& c) { EXPECT_EQ(c.initProcess.executable, "true"); }},
        BodyCase{"compose_web", dockerBody("compose-up-web"), "crdefault_web_1",
                 [](const ContainerConfiguration& c) {
                   EXPECT_THAT(ports(c), ElementsAre("0.0.0.0:18777->80/tcp"));
                   EXPECT_THAT(destinations(c), ElementsAre("volume:/data", "virtiofs:/etc/hosts"));
                 }},
        BodyCase{"compose_worker", dockerBody("compose-up-worker"), "crdefault_worker_1",
                 [](const ContainerConfiguration& c) { EXPECT_EQ(c.initProcess.executable, "true"); }},
        // Labels as inspect shows them, the server's own among them: the client's copies of those
        // are dropped (none is forged), the server writes its own, the opt-in stays.
        BodyCase{"inspected_labels",
                 R"({"Image":"busybox","Cmd":["true"],"Labels":{"app":"1","KEELBRIDGE.ID_SEED":"other",
                     "keelbridge.creation-timestamp":"1","keelbridge.extra-hosts":"../x","keelbridge.role":"dns",
                     "keelbridge.restart-policy":"{\"Name\":\"always\"}","keelbridge.port-bindings":"{}",
                     "keelbridge.anonymous-volumes":"[\"v\"]","keelbridge.rewrite-loopback":"true",
                     "keelbridge.log-config":"{\"Type\":\"none\"}"}})",
                 "copy",
                 [](const ContainerConfiguration& c) {
                   EXPECT_EQ(c.labels.at("app"), "1");
                   EXPECT_EQ(c.labels.at("keelbridge.rewrite-loopback"), "true");
                   for (const char* key : {"keelbridge.id-seed", "keelbridge.role", "keelbridge.restart-policy",
                                           "keelbridge.port-bindings", "keelbridge.label-original-keys",
                                           "keelbridge.log-config"})
                     EXPECT_EQ(c.labels.count(key), 0u) << key;
                   EXPECT_NE(c.labels.at("keelbridge.creation-timestamp"), "1");
                   EXPECT_NE(c.labels.at("keelbridge.extra-hosts"), "../x");
                   EXPECT_EQ(c.labels.at("keelbridge.anonymous-volumes"), "[]");
                 }}),
    [](const auto& info) { return info.param.label; });

TEST_F(CreateTest, HostWarningsJoinTheServersOnce) {
  host->createWarnings = {"Your kernel does not support cpuset or the cgroup is not mounted. Cpuset discarded.",
                          "This server does not support CPU shares. Shares discarded."};
  auto reply = create(R"({"Image":"busybox","HostConfig":{"CpuShares":512,"CpusetCpus":"1"}})", "both");
  EXPECT_THAT(reply.Warnings, ElementsAre("This server does not support CPU shares. Shares discarded.",
                                          "Your kernel does not support cpuset or the cgroup is not mounted. Cpuset "
                                          "discarded."));
}

TEST_F(CreateTest, HostNetworkModeIsRemappedWithAWarning) {
  auto reply = create(R"({"Image":"busybox","HostConfig":{"NetworkMode":"host"},"NetworkingConfig":{"EndpointsConfig":{}}})",
                      "hostnet");
  EXPECT_THAT(reply.Warnings, ElementsAre("network_mode 'host' is not supported by Apple Container — remapping to 'default'"));
  auto config = configuration("hostnet");
  ASSERT_EQ(config.networks.size(), 1u);
  EXPECT_EQ(config.networks[0].network, "default");
}

TEST_F(CreateTest, BothLimitsGivenNeverReadTheHostDefaults) {
  create(R"({"Image":"busybox","HostConfig":{"Memory":268435456,"NanoCpus":1000000000}})", "limits");
  EXPECT_EQ(host->callCount("health.ping"), 0u);
}

TEST_F(CreateTest, AnonymousVolumesAreMadeAndLabelled) {
  create(R"({"Image":"busybox","Volumes":{"/data":{}},"HostConfig":{"Mounts":[{"Type":"VOLUME","Target":"/m"}]}})", "anon");
  auto config = configuration("anon");
  ASSERT_EQ(config.mounts.size(), 3u);
  auto names = nlohmann::json::parse(config.labels.at("keelbridge.anonymous-volumes"));
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    auto volume = host->volumesByName.at(name.get<std::string>());
    EXPECT_EQ(volume.labels.count("com.docker.volume.anonymous"), 1u);
    EXPECT_EQ(volume.labels.count("com.apple.container.resource.anonymous"), 1u);
  }
}

TEST_F(CreateTest, DockerSocketBindBecomesTheServersOwnSocket) {
  create(R"({"Image":"busybox","HostConfig":{"Binds":["/var/run/docker.sock:/var/run/docker.sock","/x:/y"]}})", "sock");
  auto config = configuration("sock");
  ASSERT_EQ(config.mounts.size(), 3u);
  EXPECT_EQ(config.mounts[1].source, "/home/kb/.keelbridge/container.sock");
  EXPECT_EQ(config.mounts[1].destination, "/var/run/docker.sock");
  EXPECT_EQ(config.mounts[0].destination, "/y");
}

TEST_F(CreateTest, ArmWithoutArmContentFallsBackToAmd64) {
  host->imagesByReference.erase("busybox");
  host->addImage(image("busybox", {{"Cmd", {"sh"}}}, {"linux/amd64"}));
  Models::ContainerCreateQuery query;
  query.name = "fallback";
  query.platform = "linux/arm64";
  run(service.create(query, R"({"Image":"busybox"})", {}, log.logger));
  EXPECT_EQ(configuration("fallback").platform.normalizedArchitecture(), "amd64");
  EXPECT_TRUE(log.contains("busybox has no arm64 variant — falling back to amd64 (Rosetta)"));
}

TEST_F(CreateTest, PeerNamesAndForwarderComeFromTheServer) {
  auto dns = std::make_shared<keelbridge::KeelbridgeDNSServer>();
  dns->registerName("db", {"10.0.0.3"});
  ContainerCreateContext context;
  context.dnsServer = dns;
  context.ensureDNSContainer = [](std::string network) -> boost::asio::awaitable<std::string> {
    EXPECT_EQ(network, "mynet");
    co_return "10.9.0.2";
  };
  create(R"({"Image":"busybox","Env":["URL=postgres://db:5432/x","Q=host=db&x","KEEP=db/x"],
             "NetworkingConfig":{"EndpointsConfig":{"mynet":{}}}})",
         "peer", context);
  auto config = configuration("peer");
  EXPECT_THAT(config.initProcess.environment,
              ElementsAre("PATH=/bin", "URL=postgres://10.0.0.3:5432/x", "Q=host=10.0.0.3&x", "KEEP=db/x"));
  EXPECT_THAT(config.dns->nameservers, ElementsAre("10.9.0.2"));

  // Without a network (NetworkDisabled) there are no peers to reach and no forwarder.
  create(R"({"Image":"busybox","Env":["URL=postgres://db:5432/x"],"NetworkDisabled":true,
             "NetworkingConfig":{"EndpointsConfig":{"mynet":{}}}})",
         "alone", context);
  auto alone = configuration("alone");
  EXPECT_TRUE(alone.networks.empty());
  EXPECT_THAT(alone.initProcess.environment, ElementsAre("PATH=/bin", "URL=postgres://db:5432/x"));
  EXPECT_TRUE(!alone.dns || alone.dns->nameservers.empty());
}

TEST_F(CreateTest, NetworksNamedByTheStartOfTheirId) {
  for (const char* id : {"frontend-network", "frontend-netlab", "backend-network"})
    run(host->networks()->create(hostservice::NetworkConfiguration{id}));
  create(R"({"Image":"busybox","HostConfig":{"NetworkMode":"backend-netw"},
             "NetworkingConfig":{"EndpointsConfig":{"backend-netw":{}}}})",
         "short");
  auto config = configuration("short");
  ASSERT_EQ(config.networks.size(), 1u);
  EXPECT_EQ(config.networks[0].network, "backend-network");
  auto [status, message] = refusal(R"({"Image":"busybox","HostConfig":{"NetworkMode":"frontend-net"}})", "either");
  EXPECT_EQ(status, 400u);
  EXPECT_THAT(message, StartsWith("ambiguous network reference frontend-net: matches "));
  EXPECT_FALSE(host->container("either"));
}

TEST_F(CreateTest, EventAndAutoRemoveMark) {
  auto broadcaster = std::make_shared<keelbridge::EventBroadcaster>();
  ContainerCreateContext context;
  context.broadcaster = broadcaster;
  auto reply = create(dockerBody("create-run-rm"), "rm", context);
  EXPECT_TRUE(broadcaster->emittedRecently(reply.Id, "create", 60));
  EXPECT_TRUE(host->container("rm")->autoRemove);
  EXPECT_EQ(keelbridge::PreStartInjectionStore::shared().autoRemove("rm"), true);
  EXPECT_TRUE(keelbridge::ContainerInfoCache::shared().consumeAutoRemove(reply.Id));
}

// ---- refusals

struct Refusal {
  std::string label;
  std::string body;
  unsigned status;
  std::string message;  // the whole message, or its beginning when it ends in "..."
  std::optional<std::string> name = std::nullopt;
};

class CreateRefusals : public CreateTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CreateRefusals, AnswerWithTheClientsText) {
  const auto& c = GetParam();
  auto [status, message] = refusal(c.body, c.name);
  EXPECT_EQ(status, c.status) << message;
  if (c.message.ends_with("..."))
    EXPECT_THAT(message, StartsWith(c.message.substr(0, c.message.size() - 3)));
  else
    EXPECT_EQ(message, c.message);
  EXPECT_TRUE(host->volumesByName.empty());
  EXPECT_EQ(hostsDirectories(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CreateRefusals,
    ::testing::Values(
        Refusal{"empty", "", 400, "Request body is required"},
        Refusal{"blank", " ", 400, "Invalid JSON request body"},
        Refusal{"null_image", R"({"Image":null})", 400, "Invalid JSON request body"},
        Refusal{"tty_text", R"({"Image":"busybox","Tty":"yes"})", 400, "Invalid JSON request body"},
        Refusal{"huge_memory", R"({"Image":"busybox","HostConfig":{"Memory":99999999999999999999}})", 400,
                "Invalid JSON request body"},
        Refusal{"no_image", R"({"Image":"nosuch:1.0"})", 404, "No such image: nosuch:1.0"},
        Refusal{"signal", R"({"Image":"busybox","StopSignal":"SIGFOO"})", 400, "invalid signal: SIGFOO"},
        Refusal{"shm", R"({"Image":"busybox","HostConfig":{"ShmSize":-1}})", 400, "SHM size can not be less than 0"},
        Refusal{"log_driver", R"({"Image":"busybox","HostConfig":{"LogConfig":{"Type":"asdf","Config":{}}}})", 400,
                "logger: no log driver named 'asdf' is registered"},
        Refusal{"capability", R"({"Image":"busybox","HostConfig":{"CapAdd":["NOPE"]}})", 400, "invalid capability: ..."},
        Refusal{"cpus", R"({"Image":"busybox","HostConfig":{"NanoCpus":9000000000}})", 400,
                "Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available"},
        // Memory and cpusets, before anything is made on the host.
        Refusal{"memory_minimum", R"({"Image":"busybox","HostConfig":{"Memory":1048576}})", 400,
                "Minimum memory limit allowed is 6MB"},
        Refusal{"swap_below_memory", R"({"Image":"busybox","HostConfig":{"Memory":67108864,"MemorySwap":33554432}})",
                400, "Minimum memoryswap limit should be larger than memory limit, see usage"},
        Refusal{"swap_alone", R"({"Image":"busybox","HostConfig":{"MemorySwap":67108864}})", 400,
                "You should always set the Memory limit when using Memoryswap limit, see usage"},
        Refusal{"reservation_above_memory",
                R"({"Image":"busybox","HostConfig":{"Memory":67108864,"MemoryReservation":134217728}})", 400,
                "Minimum memory limit can not be less than memory reservation limit, see usage"},
        Refusal{"cpuset_cpus", R"({"Image":"busybox","HostConfig":{"CpusetCpus":"0-3,99"}})", 400,
                "Requested CPUs are not available - requested 0-3,99, available: 0-7"},
        Refusal{"cpuset_mems", R"({"Image":"busybox","HostConfig":{"CpusetMems":"1"}})", 400,
                "Requested memory nodes are not available - requested 1, available: 0"},
        Refusal{"cpuset_text", R"({"Image":"busybox","HostConfig":{"CpusetCpus":"abc"}})", 400,
                "Invalid value abc for cpuset cpus: invalid format: abc"},
        // Memory comes first, then the CPU range, then the cpusets.
        Refusal{"memory_before_cpus", R"({"Image":"busybox","HostConfig":{"Memory":1,"NanoCpus":9000000000}})", 400,
                "Minimum memory limit allowed is 6MB"},
        Refusal{"cpus_before_cpuset", R"({"Image":"busybox","HostConfig":{"NanoCpus":9000000000,"CpusetCpus":"99"}})",
                400, "Range of CPUs is from 0.01 to 8.00, as there are only 8 CPUs available"},
        Refusal{"cpu_quota", R"({"Image":"busybox","HostConfig":{"NanoCpus":500000000,"CpuQuota":50000}})", 400,
                "Conflicting options: Nano CPUs and CPU Quota cannot both be set"},
        Refusal{"shares", R"({"Image":"busybox","HostConfig":{"CpuShares":-2}})", 400,
                "invalid CPU shares (-2): value must be a positive integer"},
        Refusal{"restart", R"({"Image":"busybox","HostConfig":{"RestartPolicy":{"Name":"always"},"AutoRemove":true}})",
                400, "can't create 'AutoRemove' container with restart policy"},
        Refusal{"name", R"({"Image":"busybox"})", 400, "invalid container name: /web", "/web"},
        Refusal{"empty_name", R"({"Image":"busybox"})", 400, "invalid container name: ", ""},
        Refusal{"mapping_label", R"({"Image":"busybox","Labels":{"keelbridge.label-original-keys":"{}"}})", 400,
                "Label key 'keelbridge.label-original-keys' is reserved for internal use"},
        Refusal{"no_executable", R"({"Image":"busybox","Entrypoint":[""]})", 400,
                "No executable specified for container. Image must specify ENTRYPOINT or CMD, or request must "
                "provide Entrypoint or Cmd."},
        Refusal{"port_range", R"({"Image":"busybox","HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":"9000-8000"}]}}})",
                500, "Failed to allocate ports: PortAllocation (code 4): invalid hostPort range: 9000-8000"},
        Refusal{"host_ip", R"({"Image":"busybox","HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"localhost"}]}}})",
                500, "Failed to allocate ports: ..."},
        Refusal{"extra_hosts", R"({"Image":"busybox","HostConfig":{"ExtraHosts":["db","ok:1.2.3.4","x:example"]}})",
                400, "invalid ExtraHosts entries: db, x:example"},
        Refusal{"volume_target_colon",
                R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"volume","Source":"v","Target":"/a:/etc"}]}})",
                400, "invalid mount config: target '/a:/etc' must not contain ':'"},
        Refusal{"bind_source_comma",
                R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"bind","Source":"/tmp,source=/etc","Target":"/a"}]}})",
                400, "invalid mount config: source '/tmp,source=/etc' must not contain ','"},
        Refusal{"type_comma",
                R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"tmpfs,source=/etc","Target":"/a"}]}})", 400,
                "invalid mount config: type 'tmpfs,source=/etc' must not contain ','"},
        Refusal{"tmpfs_colon", R"({"Image":"busybox","HostConfig":{"Tmpfs":{"/a:/b":""}}})", 400,
                "Invalid tmpfs declaration: path '/a:/b' must not contain ':'"},
        Refusal{"anonymous_relative", R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"volume","Target":"rel"}]}})",
                400, "Invalid volume declaration: invalid volume destination: rel"},
        Refusal{"volumes_relative", R"({"Image":"busybox","Volumes":{"data":{}}})", 400,
                "Invalid volume declaration: invalid volume destination: data"},
        // A volume mount's source is a volume name, never a host path.
        Refusal{"volume_source_path",
                R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"volume","Source":"/srv/data","Target":"/x"}]}})",
                400,
                "create /srv/data: \"/srv/data\" includes invalid characters for a local volume name, only "
                "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed. If you intended to pass a host directory, use absolute "
                "path"},
        Refusal{"volume_source_climbs",
                R"({"Image":"busybox","HostConfig":{"Mounts":[{"Type":"Volume","Source":"../../srv/data","Target":"/x"}]}})",
                400, "create ../../srv/data: \"../../srv/data\" includes invalid characters for a local volume name..."},
        // Published ports need a network.
        Refusal{"ports_without_network",
                R"({"Image":"busybox","HostConfig":{"NetworkMode":"none","PortBindings":{"80/tcp":[{"HostPort":"8080"}]}}})",
                400, "conflicting options: port publishing and the container type network mode"},
        Refusal{"ports_network_disabled",
                R"({"Image":"busybox","NetworkDisabled":true,"HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":"8080"}]}}})",
                400, "conflicting options: port publishing and the container type network mode"}),
    [](const auto& info) { return info.param.label; });

// ---- failures after something was set up

TEST_F(CreateTest, NameConflictLeavesTheOtherContainerAlone) {
  auto& store = keelbridge::PreStartInjectionStore::shared();
  hostservice::ContainerSnapshot existing;
  existing.configuration.id = "web";
  existing.configuration.labels = {{"keelbridge.creation-timestamp", "1700000000.5"}};
  host->addContainer(existing);
  store.rememberCreateOptions("web", true);
  auto source = dir.path() / "f.txt";
  std::ofstream(source) << "x";
  store.stage("web", "/etc/f.txt", source, 0644);

  auto [status, message] = refusal(R"({"Image":"busybox","Volumes":{"/data":{}}})", "web");
  EXPECT_EQ(status, 409u);
  EXPECT_EQ(message, "Conflict. The container name \"/web\" is already in use by container \"" +
                         keelbridge::DockerContainerID::hexId(*host->container("web")) +
                         "\". You have to remove (or rename) that container to be able to reuse that name.");
  EXPECT_EQ(store.autoRemove("web"), true);
  EXPECT_EQ(store.pending("web").size(), 1u);
  EXPECT_TRUE(host->volumesByName.empty());
  EXPECT_EQ(hostsDirectories(), 0u);
}

TEST_F(CreateTest, FailureAfterTheHostCreatedDeletesTheContainer) {
  host->inject("container.get", {HostError(ErrorCode::internalError, "lost"), false, {}, 1});
  auto [status, message] = refusal(R"({"Image":"busybox","Volumes":{"/data":{}},"HostConfig":{"AutoRemove":true}})", "gone");
  EXPECT_EQ(status, 500u);
  EXPECT_THAT(message, StartsWith("Failed to create container: "));
  EXPECT_FALSE(host->container("gone"));
  EXPECT_FALSE(keelbridge::PreStartInjectionStore::shared().autoRemove("gone"));
  EXPECT_TRUE(host->volumesByName.empty());
  EXPECT_EQ(hostsDirectories(), 0u);
}

TEST_F(CreateTest, HostCreateFailureRollsBack) {
  host->inject("container.create", {HostError(ErrorCode::internalError, "disk full"), false, {}, 1});
  auto [status, message] = refusal(R"({"Image":"busybox","Volumes":{"/data":{}}})", "full");
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(message, "Failed to create container: internalError: \"disk full\"");
  EXPECT_TRUE(host->volumesByName.empty());
  EXPECT_EQ(hostsDirectories(), 0u);
  EXPECT_TRUE(log.contains("Failed to create container: "));
}

}  // namespace
}  // namespace create_test

namespace create_test {
namespace {

TEST_F(CreateTest, FetchesOverTheRegistrysScheme) {
  host->addImage(image("localhost:5000/app", {{"Cmd", {"sh"}}}));
  create(R"({"Image":"busybox"})", "public");
  create(R"({"Image":"localhost:5000/app"})", "private");
  using hostservice::RegistrySchemeKind;
  std::vector<std::pair<std::string, RegistrySchemeKind>> expected{
      {"busybox", RegistrySchemeKind::https},
      {hostservice::SystemConfiguration{}.init.image, RegistrySchemeKind::http},
      {"localhost:5000/app", RegistrySchemeKind::http},
      {hostservice::SystemConfiguration{}.init.image, RegistrySchemeKind::http},
  };
  EXPECT_EQ(host->fetchSchemes, expected);
}

}  // namespace
}  // namespace create_test
