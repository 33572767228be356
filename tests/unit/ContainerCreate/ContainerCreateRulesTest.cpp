// The pure steps of container creation and its small helpers.

#include "Utilities/Create/ContainerAnonymousVolumes.hpp"
#include "Utilities/Create/ContainerCreateRules.hpp"
#include "Utilities/Create/ContainerResourceDefaults.hpp"
#include "Utilities/Create/DockerSocketRelay.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Create/ImageVolumeConfiguration.hpp"
#include "Http/HttpError.hpp"

#include "../Bridge/BridgeTestSupport.hpp"
#include "../BridgeImages/TestLogger.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/fake/FakeHost.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace keelbridge;
using Rules = ContainerCreateRules;
using ::testing::ElementsAre;
using V = std::vector<std::string>;
using OV = std::optional<V>;

// Keeps std::nullopt and an empty list apart, since the command line cases give different results
// for the two.
Models::CreateContainerRequest request(OV entrypoint, OV cmd) {
  Models::CreateContainerRequest r;
  r.Image = "img";
  r.Entrypoint = std::move(entrypoint);
  r.Cmd = std::move(cmd);
  return r;
}

TEST(CreateRules, CommandLineChoosesBetweenRequestAndImage) {
  const V image{"/entry"}, imageCmd{"default"};
  struct Case {
    OV entrypoint, cmd;
    V expected;
  };
  // Without an entrypoint in the request, the image's entrypoint is used and a missing or empty
  // Cmd falls back to the image's command. With an entrypoint of its own, a missing Cmd adds
  // nothing, but an explicit empty Cmd brings "default" back: {"/own"} and {} give {"/own",
  // "default"}. An empty entrypoint with no Cmd gives an empty command line, and empty arguments
  // such as the "" after "x" are kept.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {"/entry", "default"}},
      {std::nullopt, V{}, {"/entry", "default"}},
      {std::nullopt, V{"run"}, {"/entry", "run"}},
      {V{"/own"}, std::nullopt, {"/own"}},
      {V{}, std::nullopt, {}},
      {V{"/own"}, V{}, {"/own", "default"}},
      {V{"/own"}, V{"x", ""}, {"/own", "x", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Rules::argumentVector(request(c.entrypoint, c.cmd), image, imageCmd), c.expected);
}

TEST(CreateRules, ForwarderNetworkDependsOnUpstreamNameserversAndNetworks) {
  using O = std::optional<std::string>;
  struct Case {
    bool upstream;
    V nameservers;
    O named, primary, expected;
  };
  // Without upstream the named network is the answer, even with nameservers set, and there is none
  // if no network is named. With upstream, explicit nameservers switch the forwarder off;
  // otherwise the named network wins over the primary one, and an unnamed primary counts when it
  // is "default" but not when it is "x".
  const std::vector<Case> cases{
      {false, {"1.1.1.1"}, O("net"), O("net"), O("net")},
      {false, {}, std::nullopt, O("default"), std::nullopt},
      {true, {"1.1.1.1"}, O("net"), O("net"), std::nullopt},
      {true, {}, O("net"), O("other"), O("net")},
      {true, {}, std::nullopt, O("default"), O("default")},
      {true, {}, std::nullopt, O("x"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Rules::dnsSidecarNetwork(c.nameservers, c.named, c.primary, c.upstream), c.expected);
  // Empty names and "bridge" are passed over, so "net1" is the first match. The mode is consulted
  // when the list offers nothing, and "host" does not count as a named network.
  EXPECT_EQ(Rules::firstNamedNetwork({"", "bridge", "net1", "net2"}, "mode"), "net1");
  EXPECT_EQ(Rules::firstNamedNetwork({"default"}, "mynet"), "mynet");
  EXPECT_EQ(Rules::firstNamedNetwork({}, "host"), std::nullopt);
}

TEST(CreateRules, NetworkModesMapToAttachments) {
  test::CapturedLog log;
  // Gives the network of a single attachment and an empty string for any other count, so an
  // unexpected second attachment fails the comparison as well.
  auto attach = [&](std::optional<std::string> mode) {
    Models::CreateContainerRequest r;
    r.HostConfig = Models::HostConfig{};
    r.HostConfig->NetworkMode = std::move(mode);
    auto list = Rules::networkAttachments(r, "h", *log.logger);
    return list.size() == 1 ? list[0].network : "";
  };
  EXPECT_EQ(attach(std::nullopt), "default");
  EXPECT_EQ(attach("bridge"), "default");
  // Has to come before the "host" case: the captured log accumulates, and that case writes the
  // very text this line expects to be absent.
  EXPECT_FALSE(log.contains("not supported"));
  EXPECT_EQ(attach("host"), "default");
  EXPECT_TRUE(log.contains("network_mode 'host' is not supported by Apple Container — remapping to 'default'"));
  // The special modes are matched by exact case, so "Host" passes through as an ordinary network
  // name.
  EXPECT_EQ(attach("Host"), "Host");
  EXPECT_EQ(attach("container:abc"), "container:abc");
  Models::CreateContainerRequest none;
  none.HostConfig = Models::HostConfig{};
  none.HostConfig->NetworkMode = "none";
  EXPECT_TRUE(Rules::networkAttachments(none, "h", *log.logger).empty());
  // The earlier "host" case logs its remapping, whereas "none" gives an empty list without a log
  // line.
  EXPECT_FALSE(log.contains("network_mode 'none'"));
  // NetworkDisabled is the mode "none", whatever network the request names.
  Models::CreateContainerRequest disabled;
  disabled.NetworkDisabled = true;
  disabled.HostConfig = Models::HostConfig{};
  disabled.HostConfig->NetworkMode = "mynet";
  EXPECT_TRUE(Rules::networkAttachments(disabled, "h", *log.logger).empty());
  disabled.NetworkDisabled = false;
  EXPECT_EQ(Rules::networkAttachments(disabled, "h", *log.logger).size(), 1u);
  // For "web" the result is 37 characters longer than the name (3 + 37 = 40). The same addition to
  // 27 characters gives 64, so 63 shows the cut at the longest host name label DNS allows. An
  // empty requested hostname is treated as absent.
  EXPECT_EQ(Rules::hostname(std::nullopt, std::string(27, 'n')).size(), 63u);
  EXPECT_EQ(Rules::hostname("", "web").size(), 40u);
}

TEST(CreateRules, EndpointKeysMapToAttachmentsWithTheirAliases) {
  test::CapturedLog log;
  using Endpoints = std::map<std::string, Models::ContainerEndpointSettings>;
  auto endpoint = [](OV aliases) {
    Models::ContainerEndpointSettings e{};
    e.Aliases = std::move(aliases);
    return e;
  };
  struct Case {
    const char* what;
    // networks is the fallback and is used when endpointsConfig is present but empty.
    std::optional<Endpoints> endpointsConfig, networks;
    std::vector<std::pair<std::string, V>> expected;  // network, aliases
  };
  // Endpoints is a std::map, so "bridge" is visited before "default" and their merged aliases come
  // out as {"a", "b"}. The expected lists depend on that key order, both for networks and for
  // aliases.
  const std::vector<Case> cases{
      {"bridge is the default network", Endpoints{{"bridge", endpoint(std::nullopt)}}, std::nullopt, {{"default", {}}}},
      {"bridge and default attach once", Endpoints{{"bridge", endpoint(V{"a"})}, {"default", endpoint(V{"b"})}},
       std::nullopt, {{"default", {"a", "b"}}}},
      {"aliases stay with their network, empty and repeated ones dropped",
       Endpoints{{"app", endpoint(V{"web", "", "web", "www"})}, {"back", endpoint(V{})}}, std::nullopt,
       {{"app", {"web", "www"}}, {"back", {}}}},
      {"Networks when EndpointsConfig is empty", Endpoints{}, Endpoints{{"bridge", endpoint(V{"x"})}},
       {{"default", {"x"}}}},
      {"none is no network", Endpoints{{"none", endpoint(std::nullopt)}}, std::nullopt, {}},
      {"none beside a network", Endpoints{{"app", endpoint(std::nullopt)}, {"none", endpoint(std::nullopt)}},
       std::nullopt, {{"app", {}}}},
  };
  for (const auto& c : cases) {
    Models::CreateContainerRequest r;
    r.NetworkingConfig = Models::ContainerNetworkSettings{};
    r.NetworkingConfig->EndpointsConfig = c.endpointsConfig;
    r.NetworkingConfig->Networks = c.networks;
    // Collected as pairs in the order returned, so one comparison covers the networks, their order
    // and the aliases of each.
    std::vector<std::pair<std::string, V>> got;
    for (const auto& a : Rules::networkAttachments(r, "h", *log.logger)) {
      EXPECT_EQ(a.options.hostname, "h") << c.what;
      got.emplace_back(a.network, a.options.aliases);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(CreateRules, EnvironmentMergeAndRewrites) {
  // Entries without '=' are dropped from both lists (BARE, HOME). B keeps its place but takes the
  // later value 3, and "C=" survives because an empty value is still a value.
  EXPECT_THAT(Rules::mergeEnvironment({"A=1", "BARE", "B=2"}, {"B=3", "HOME", "C="}), ElementsAre("A=1", "B=3", "C="));
  EXPECT_THAT(Rules::rewriteLoopbackToGateway(
                  {"U=http://127.0.0.1:8080/x", "D=user@127.0.0.1:5432", "L=localhost:80", "P=127.0.0.1:80"},
                  "192.168.64.1"),
              ElementsAre("U=http://192.168.64.1:8080/x", "D=user@192.168.64.1:5432", "L=localhost:80", "P=127.0.0.1:80"));
  // "db" is replaced only where it stands as a complete host: after "//", or after "host=" up to a
  // space or the end. "dbx" merely begins with the name, and "E=db/x" has neither prefix, so both
  // stay.
  EXPECT_THAT(Rules::rewritePeerHostnames({"A=redis://db:6379", "B=host=db", "C=host=db x", "D=host=dbx", "E=db/x"},
                                          {{"db", "10.0.0.3"}}),
              ElementsAre("A=redis://10.0.0.3:6379", "B=host=10.0.0.3", "C=host=10.0.0.3 x", "D=host=dbx", "E=db/x"));
  // The label value is compared by exact case, so "True" does not switch the rewrite on.
  EXPECT_FALSE(Rules::shouldRewriteLoopback(std::map<std::string, std::string>{{"keelbridge.rewrite-loopback", "True"}}));
  EXPECT_TRUE(Rules::shouldRewriteLoopback(std::map<std::string, std::string>{{"keelbridge.rewrite-loopback", "true"}}));
  // An empty user in the request falls through to the second argument; if that is empty too, the
  // name stays unset.
  EXPECT_EQ(Rules::resolveUser("", "nobody").name, "nobody");
  EXPECT_FALSE(Rules::resolveUser(std::nullopt, "").name);
}

// A TCP port bound on the wildcard address for the life of the object.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  HeldPort() {
    // A zeroed address means the wildcard interface and port 0, which lets the kernel choose a
    // free port. getsockname then reads the choice back, and ntohs turns it into host byte order.
    // Binding alone occupies the port, so no listen call is needed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(CreateRules, PortBindingsBecomePublishedPorts) {
  HeldPort held;
  // Three ports starting with the occupied one. If held.port is 50000, the range is 50000-50002
  // and only 50001 and 50002 remain for the two keys that use it.
  auto range = std::to_string(held.port) + "-" + std::to_string(held.port + 2);
  // Four keys give results: "53/udp", "80/tcp", "81/tcp" and "82//tcp", the last with two
  // bindings, which makes five ports. Keys without a protocol, with sctp, with an upper-case
  // protocol or with a non-numeric port are skipped without an error, and "90/tcp" has no binding
  // to convert.
  Models::PortBindings bindings{
      {"80/tcp", {{std::nullopt, range}}},
      {"81/tcp", {{std::nullopt, range}}},
      {"82//tcp", {{"127.0.0.1", "7000"}, {std::nullopt, "7001"}}},
      {"80", {{std::nullopt, "1"}}},
      {"80/sctp", {{std::nullopt, "1"}}},
      {"80/TCP", {{std::nullopt, "1"}}},
      {"x/tcp", {{std::nullopt, "1"}}},
      {"53/udp", {{std::nullopt, ""}}},
      {"90/tcp", {}},
  };
  auto ports = Rules::convertPortBindings(bindings);
  // Fatal, because the checks below index the list up to element 4.
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0].proto, "udp");  // "53/udp" sorts first
  // An empty host port asks for any free port, so the exact number cannot be predicted here.
  EXPECT_GT(ports[0].hostPort, 0);
  // The held port is passed over; the two range keys get different ports.
  EXPECT_EQ(ports[1].hostPort, held.port + 1);
  EXPECT_EQ(ports[2].hostPort, held.port + 2);
  EXPECT_EQ(ports[3].hostAddress, "127.0.0.1");
  EXPECT_EQ(ports[3].containerPort, 82);
  EXPECT_EQ(ports[4].hostPort, 7001);

  // One malformed range of each kind: reversed, starting at zero, without an end, not numeric,
  // with a second dash, and above 65535, the highest TCP port. Each must fail as a whole instead
  // of being clipped to a usable part.
  for (std::string bad : {"8001-8000", "0-10", "8000-", "a-b", "1-2-3", "70000-70001"}) {
    try {
      Rules::convertPortBindings({{"80/tcp", {{std::nullopt, bad}}}});
      ADD_FAILURE() << bad;
    } catch (const DomainError& e) {
      EXPECT_EQ(e.code(), 4) << bad;
      EXPECT_EQ(Rules::describePortError(e), "PortAllocation (code 4): invalid hostPort range: " + bad);
    }
  }
  // A well-formed range whose single port is occupied. It fails with a different message from the
  // malformed ones, because the range is valid but exhausted.
  auto one = std::to_string(held.port) + "-" + std::to_string(held.port);
  try {
    Rules::convertPortBindings({{"80/tcp", {{std::nullopt, one}}}});
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "no free host port in range " + one + " for 80/tcp");
  }
  // The existing binding "9" is kept: the exposed "8080" without a protocol means 8080/tcp, which
  // is already bound. "53/udp" has no binding yet and receives one.
  auto all = Rules::publishAllPortBindings({{"8080/tcp", {{std::nullopt, "9"}}}}, {"8080", "53/udp"});
  EXPECT_EQ(all.at("8080/tcp")[0].HostPort, "9");
  EXPECT_EQ(all.at("53/udp").size(), 1u);
}

TEST(CreateRules, ResourcesAndCpuChecks) {
  Models::HostConfig hc;
  // NanoCpus counts billionths of a CPU, so this is half a CPU. The result is raised to 1 instead
  // of being cut to 0, and the default of 6 is not used because the request did set a value.
  // Memory is unset, so the default of 1 GiB applies.
  hc.NanoCpus = 500'000'000;
  std::optional<ContainerResourceDefaults::Section> defaults = ContainerResourceDefaults::Section{6, 1ull << 30};
  auto choice = Rules::resources(hc, defaults);
  EXPECT_EQ(choice.cpus, 1);
  EXPECT_EQ(choice.memoryInBytes, 1ull << 30);
  // 2.5 CPUs become 2: the fraction is dropped. With memory set as well, needsResourceDefaults is
  // false.
  hc.NanoCpus = 2'500'000'000;
  hc.Memory = 536870912;
  EXPECT_FALSE(Rules::needsResourceDefaults(hc));
  EXPECT_EQ(Rules::resources(hc, std::nullopt).cpus, 2);
  EXPECT_EQ(Rules::resources(std::nullopt, std::nullopt).cpus, std::nullopt);
  // Negative and zero both count as unset, giving the default if there is one and no value
  // otherwise.
  EXPECT_EQ(ContainerResourceResolution::memoryInBytes(-1, defaults), 1ull << 30);
  EXPECT_EQ(ContainerResourceResolution::memoryInBytes(0, std::nullopt), std::nullopt);

  Models::HostConfig cpu;
  cpu.NanoCpus = 500'000'000;
  // A quota of 0 counts as unset, so it does not conflict with NanoCpus.
  cpu.CpuQuota = 0;
  EXPECT_EQ(Rules::validateCpuLimits(cpu, 8), std::nullopt);
  // Period and quota are now both set beside NanoCpus, and the message shows that the period is
  // the conflict reported.
  cpu.CpuPeriod = 100000;
  cpu.CpuQuota = 50000;
  EXPECT_EQ(Rules::validateCpuLimits(cpu, 8), "Conflicting options: Nano CPUs and CPU Period cannot both be set");
  Models::HostConfig negative;
  negative.NanoCpus = -1;
  EXPECT_EQ(Rules::validateCpuLimits(negative, 4), "Range of CPUs is from 0.01 to 4.00, as there are only 4 CPUs available");
  // Exactly 4 CPUs on a host with 4: the upper bound is inclusive.
  negative.NanoCpus = 4'000'000'000;
  EXPECT_EQ(Rules::validateCpuLimits(negative, 4), std::nullopt);
}

TEST(CreateRules, MemoryLimitsThatPass) {
  // Sets all three fields, zeros included, so the failure message below can dereference Memory and
  // MemorySwap.
  auto hc = [](std::int64_t memory, std::int64_t swap, std::int64_t reservation) {
    Models::HostConfig h;
    h.Memory = memory;
    h.MemorySwap = swap;
    h.MemoryReservation = reservation;
    return h;
  };
  constexpr std::int64_t m = 1 << 20;
  // Zero means no limit for each of the three values. The boundaries are included on purpose:
  // memory of exactly 6 MiB (6291456 bytes), swap equal to memory, and a reservation equal to
  // memory. Swap of -1 passes with or without a memory limit, and a reservation may stand alone.
  for (const auto& h : {hc(0, 0, 0), hc(6 * m, 0, 0), hc(64 * m, -1, 0), hc(64 * m, 64 * m, 0), hc(0, -1, 0),
                        hc(0, 0, 128 * m), hc(64 * m, 128 * m, 64 * m)})
    EXPECT_EQ(Rules::validateMemoryLimits(h), std::nullopt) << *h.Memory << " " << *h.MemorySwap;
  // One byte below the minimum, 6291455, is refused.
  EXPECT_EQ(Rules::validateMemoryLimits(hc(6 * m - 1, 0, 0)), "Minimum memory limit allowed is 6MB");
  EXPECT_EQ(Rules::validateMemoryLimits(hc(-1, 0, 0)), "Minimum memory limit allowed is 6MB");
  EXPECT_EQ(Rules::validateMemoryLimits(std::nullopt), std::nullopt);
}

TEST(CreateRules, CpusetLists) {
  // Turns the parsed set into text with a space after each member, so "invalid" and a valid but
  // empty set ("") can be told apart.
  auto members = [](std::string_view text) -> std::string {
    auto set = Rules::cpusetMembers(text);
    if (!set) return "invalid";
    std::string out;
    for (std::size_t n = 0; n < set->size(); ++n)
      if ((*set)[n]) out += std::to_string(n) + " ";
    return out;
  };
  EXPECT_EQ(members("0-3,8"), "0 1 2 3 8 ");
  // Members come out in ascending order because the set is indexed by number, not by position in
  // the list.
  EXPECT_EQ(members("2,1"), "1 2 ");
  EXPECT_EQ(members("5-5"), "5 ");
  EXPECT_EQ(members(""), "");
  // Reversed and open ranges, empty elements, signs, spaces, fractions and a number too large for
  // an integer are each refused, not partly accepted.
  for (auto bad : {"abc", "3-1", "0,,1", "0-", "-1", " 0", "1,", "+1", "0-+2", "1.5", "99999999999999999999999"})
    EXPECT_EQ(members(bad), "invalid") << bad;

  Rules::HostCpusets host{"0-14", "0"};
  Models::HostConfig hc;
  hc.CpusetCpus = "0-14";
  // An empty string asks for nothing, so it passes beside a CPU list that matches the host's
  // exactly.
  hc.CpusetMems = "";
  EXPECT_EQ(Rules::validateCpusets(hc, host), std::nullopt);
  hc.CpusetCpus = "999";
  EXPECT_EQ(Rules::validateCpusets(hc, host), "Requested CPUs are not available - requested 999, available: 0-14");
  // The start is available but the end is far beyond the host's list. The range is reported as
  // unavailable, not as a format error.
  hc.CpusetCpus = "4-99999999";
  EXPECT_EQ(Rules::validateCpusets(hc, host),
            "Requested CPUs are not available - requested 4-99999999, available: 0-14");
  // Cleared so that the CPU list no longer fails and the memory node list is the one reported.
  hc.CpusetCpus = std::nullopt;
  hc.CpusetMems = "x";
  EXPECT_EQ(Rules::validateCpusets(hc, host), "Invalid value x for cpuset mems: invalid format: x");
  // The host's own lists, as the kernel writes them.
  auto read = Rules::HostCpusets::read();
  EXPECT_TRUE(Rules::cpusetMembers(read.cpus) && !read.cpus.empty()) << read.cpus;
  EXPECT_TRUE(Rules::cpusetMembers(read.mems) && !read.mems.empty()) << read.mems;
}

TEST(CreateRules, CapabilitiesAndNames) {
  Models::HostConfig hc;
  hc.Privileged = true;
  // The lower-case "all" already covers what privileged mode adds, so no second entry appears.
  // With NET_ADMIN alone, "ALL" is appended after it.
  hc.CapAdd = V{"all"};
  EXPECT_THAT(Rules::requestedCapAdd(hc), ElementsAre("all"));
  hc.CapAdd = V{"NET_ADMIN"};
  EXPECT_THAT(Rules::requestedCapAdd(hc), ElementsAre("NET_ADMIN", "ALL"));
  // A long name is cut to 63 characters, a missing one is replaced by a generated name of 36, and
  // a single character is refused.
  EXPECT_EQ(Rules::containerName(std::string(80, 'a')).size(), 63u);
  EXPECT_EQ(Rules::containerName(std::nullopt).size(), 36u);
  EXPECT_THROW(Rules::containerName("a"), Http::HttpError);
  EXPECT_NO_THROW(Rules::checkReservedLabels(std::map<std::string, std::string>{{"keelbridge.rewrite-loopback", "true"}}));
  // A plain exception is judged by its message, here starting with "Exists:". A HostError is
  // judged by its code, so notFound is no conflict even when its text says "exists".
  EXPECT_TRUE(Rules::isNameConflict(std::runtime_error("Exists: container web")));
  EXPECT_TRUE(Rules::isNameConflict(hostservice::HostError(hostservice::ErrorCode::exists, "x")));
  EXPECT_FALSE(Rules::isNameConflict(hostservice::HostError(hostservice::ErrorCode::notFound, "exists: x")));
}

TEST(DockerSocketRelay, FindsAndTakesOutSocketBinds) {
  // Empty parts between colons are ignored, so "/a::/b" gives source /a and target /b, while
  // "::/x" has only one part left and gives nothing.
  EXPECT_EQ(DockerSocketRelay::bindComponents("/a::/b"), (DockerSocketRelay::Candidate{"/a", "/b"}));
  EXPECT_FALSE(DockerSocketRelay::bindComponents("::/x"));
  EXPECT_FALSE(DockerSocketRelay::detect({{"/var/run/docker.sock", "/run/docker.sock"}}));
  Models::HostConfig hc;
  // The first bind is taken because of its target, although its source is another socket. The last
  // one has no target part, so it is not a socket bind and stays in the list.
  hc.Binds = V{"/some/other.sock:/var/run/docker.sock:ro", "/data:/data", "/var/run/docker.sock"};
  // The mount type is compared without regard to case, so "BIND" is taken out. The "volume" mount
  // with the same source remains.
  hc.Mounts = std::vector<Models::Mount>{{"/var/run/docker.sock", "/x.sock", "BIND"},
                                         {"/var/run/docker.sock", "v", "volume"}};
  auto match = DockerSocketRelay::takeSocketBinds(hc);
  ASSERT_TRUE(match);
  // The match comes from the bind, not from the mount that was removed along with it.
  EXPECT_EQ(match->target, "/var/run/docker.sock");
  EXPECT_THAT(*hc.Binds, ElementsAre("/data:/data", "/var/run/docker.sock"));
  ASSERT_EQ(hc.Mounts->size(), 1u);
  EXPECT_EQ(hc.Mounts->front().MountType, "volume");
  EXPECT_EQ(DockerSocketRelay::controlSocketPath("/Users/a"), "/Users/a/.keelbridge/container.sock");
  EXPECT_FALSE(DockerSocketRelay::controlSocketPath(std::nullopt));
}

TEST(ImageVolumeConfiguration, AnonymousVolumesForUncoveredPaths) {
  // Doubled slashes, "." parts and the trailing slash disappear. ".." removes the part before it
  // but cannot climb above the root, and a relative path gains a leading slash.
  EXPECT_EQ(ImageVolumeConfiguration::normalize("//data/./"), "/data");
  EXPECT_EQ(ImageVolumeConfiguration::normalize("/a/b/../c"), "/a/c");
  EXPECT_EQ(ImageVolumeConfiguration::normalize("/.."), "/");
  EXPECT_EQ(ImageVolumeConfiguration::normalize("data"), "/data");
  // Written with a trailing slash so that it covers "/data" only if both sides are normalized
  // before they are compared.
  std::vector<hostservice::MountItem> explicitMounts{hostservice::VolumeMount{"n", "/data/", {}, false}};
  // "/data" is covered by the explicit mount, and "/var/lib/db" appears in both lists but yields
  // one volume, which leaves two mounts.
  auto mounts = ImageVolumeConfiguration::mounts({"/data", "/cache", "/var/lib/db"}, {"/var/lib/db/"}, explicitMounts);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].destination, "/cache");
  EXPECT_EQ(mounts[1].destination, "/var/lib/db");
  EXPECT_TRUE(mounts[0].isAnonymous);
  EXPECT_EQ(mounts[0].name.size(), 36u);
  // The explicit length 4 keeps the zero byte inside the string; without it the text would end at
  // "/a", a valid path. "data" is refused here although normalize() accepts it, and "/a/.." is
  // refused because it resolves to the root.
  for (const std::string& bad : V{"data", "/", "/a/..", std::string("/a\0b", 4)}) {
    try {
      ImageVolumeConfiguration::mounts({bad}, {}, {});
      ADD_FAILURE() << bad;
    } catch (const hostservice::HostError& e) {
      EXPECT_EQ(e.message(), "invalid volume destination: " + bad);
    }
  }
  // The settings sit under the "config" key of the image document. A document without that key
  // gives no configuration at all, not an empty one.
  auto config = ImageVolumeConfiguration::fromDocument(
      {{"config", {{"Volumes", {{"/v", nlohmann::json::object()}}}, {"Healthcheck", {{"Test", {"CMD", "true"}}}}}}});
  ASSERT_TRUE(config && config->Volumes && config->Healthcheck);
  EXPECT_FALSE(ImageVolumeConfiguration::fromDocument({{"architecture", "amd64"}}));
}

TEST(ContainerAnonymousVolumes, LabelValueAndRemoval) {
  // The label holds a JSON array. Names come back sorted and without repeats; JSON that is not an
  // array gives an empty list, as does a missing label.
  EXPECT_THAT(ContainerAnonymousVolumes::names({{"keelbridge.anonymous-volumes", R"(["b","a","b"])"}}), ElementsAre("a", "b"));
  EXPECT_TRUE(ContainerAnonymousVolumes::names({{"keelbridge.anonymous-volumes", "{}"}}).empty());
  EXPECT_TRUE(ContainerAnonymousVolumes::names({}).empty());
  EXPECT_EQ(ContainerAnonymousVolumes::encode({"b", "a"}), R"(["a","b"])");
  EXPECT_EQ(ContainerAnonymousVolumes::encode({}), "[]");

  auto host = hostservice::fake::FakeHost::make();
  auto volumes = host->volumes();
  // The lambda captures by reference and is itself a temporary. It lives until the end of this
  // full expression, so the captures hold while the coroutine runs inside runAwaitable.
  bridge_test::runAwaitable([&]() -> boost::asio::awaitable<void> {
    std::map<std::string, std::string> none, marker{{"com.docker.volume.anonymous", ""}};
    co_await volumes->create("anon", "local", none, marker);
    co_await volumes->create("named", "local", none, none);
  }());
  test::CapturedLog log;
  // Number of deletions of "anon" that still fail. The counter is touched only for that name, and
  // the third attempt goes through.
  int busy = 2;
  auto deleteIfAnonymous = ContainerAnonymousVolumes::deleteIfAnonymous(volumes);
  ContainerAnonymousVolumes::Delete flaky = [&](std::string name) -> boost::asio::awaitable<void> {
    if (name == "anon" && busy-- > 0)
      throw hostservice::HostError(hostservice::ErrorCode::invalidState, "volume 'anon' is in use by container(s): c");
    co_await deleteIfAnonymous(name);
  };
  // Called with 0 as the third argument, so "anon" is given up as in use and the log says it is
  // retained. "named" lacks the marker label, so deleteIfAnonymous leaves it alone.
  bridge_test::runAwaitable(ContainerAnonymousVolumes::remove({"named", "anon", "gone"}, *log.logger, 0, 1000, flaky));
  EXPECT_TRUE(log.contains("Anonymous volume anon retained: "));
  EXPECT_FALSE(log.contains("gone"));  // a missing volume is passed over silently
  // At most one failure is left by now, so with 3 as the third argument the removal gets past it
  // and deletes the volume.
  bridge_test::runAwaitable(ContainerAnonymousVolumes::remove({"anon"}, *log.logger, 3, 1000, flaky));
  EXPECT_EQ(host->volumesByName.count("anon"), 0u);
  EXPECT_EQ(host->volumesByName.count("named"), 1u);
}

TEST(ContainerResourceDefaults, LoadedOnceFailureIsFinal) {
  auto host = hostservice::fake::FakeHost::make();
  auto health = host->health();
  test::CapturedLog log;
  int loads = 0;
  // Stands in for the real configuration loader and counts its calls, so the test can tell a
  // stored result from a second load.
  ContainerResourceDefaults defaults([&](const hostservice::HealthStatus&) {
    ++loads;
    return hostservice::SystemConfiguration{};
  });
  auto first = bridge_test::runAwaitable(defaults.current(*health, *log.logger));
  auto second = bridge_test::runAwaitable(defaults.current(*health, *log.logger));
  EXPECT_TRUE(first && second);
  // The second call is answered from the stored result: neither the loader nor the health ping ran
  // again.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(host->callCount("health.ping"), 1u);

  host->inject("health.ping", {hostservice::HostError(hostservice::ErrorCode::interrupted, "down"), false, {}, 1});
  // A new object is needed because the first already holds a successful result. Both calls below
  // give no value: a failure is stored just as a success is.
  ContainerResourceDefaults failing;
  EXPECT_FALSE(bridge_test::runAwaitable(failing.current(*health, *log.logger)));
  EXPECT_FALSE(bridge_test::runAwaitable(failing.current(*health, *log.logger)));
  EXPECT_TRUE(log.contains("could not read Apple Container's [container] configuration ("));
}

}  // namespace
