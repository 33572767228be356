// Round trips of real bodies: what the Docker CLI sends (captured once with
// tests/fixtures/docker-bodies/capture.py) and answers written after the Docker Engine API's
// inspect and list examples. Each must decode and encode again to the same fields, less the
// keys that the records do not declare and the nulls that stand for absent values.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "CreateBody.hpp"
#include "Models/Models.hpp"

using namespace Models;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Normalise {
  std::set<std::string> dropped;  // undeclared keys, anywhere
  std::set<std::string> emptied;  // EmptyObject members: any value comes back as {}
  bool dropNulls = true;          // false for the image records, which write nulls
  std::function<void(Json&)> adjust = nullptr;  // values the records fill in
};

Json normalised(const Json& j, const Normalise& n) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(normalised(e, n));
    return out;
  }
  if (!j.is_object()) return j;
  Json out = Json::object();
  for (const auto& [k, v] : j.items()) {
    if (n.dropped.count(k) || (n.dropNulls && v.is_null())) continue;
    out[k] = n.emptied.count(k) ? Json::object() : normalised(v, n);
  }
  return out;
}

// Order-insensitive comparison of two trees.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(dump(j)); }

struct RoundTrip {
  std::string text;  // via decode/encode
  Json tree;         // via fromJson/toJson
};

template <class T>
RoundTrip roundTrip(const std::string& raw) {
  return {encode(decode<T>(raw)), toJson(fromJson<T>(Json::parse(raw)))};
}

struct FixtureCase {
  std::string path;
  std::function<RoundTrip(const std::string&)> run;
  Normalise normalise;
};

void check(const FixtureCase& c) {
  SCOPED_TRACE(c.path);
  std::string raw = readFile(c.path);
  RoundTrip out;
  try {
    out = c.run(raw);
  } catch (const DecodingError& e) {
    FAIL() << e.what();
  }
  Json expected = normalised(Json::parse(raw), c.normalise);
  if (c.normalise.adjust) c.normalise.adjust(expected);
  EXPECT_EQ(unordered(Json::parse(out.text)), unordered(expected));
  EXPECT_EQ(out.text, dump(out.tree)) << "text and tree paths disagree";
}

std::string body(const char* name) { return std::string(KB_DOCKER_BODIES_DIR) + "/" + name + ".json"; }
std::string answer(const char* name) { return std::string(KB_MODELS_FIXTURES_DIR) + "/" + name + ".json"; }

// Network-create bodies belong to the network endpoints; these records cover their IPAM and
// ConfigFrom members.
struct NetworkCreateParts {
  std::optional<NetworkIPAM> IPAM;
  std::optional<NetworkConfigReference> ConfigFrom;

  static constexpr auto fields = std::tuple{
      optional("IPAM", &NetworkCreateParts::IPAM),
      optional("ConfigFrom", &NetworkCreateParts::ConfigFrom),
  };
};

// The volume list answer's shape, around VolumeInfo.
struct VolumeListAnswer {
  std::vector<VolumeInfo> Volumes;
  std::vector<std::string> Warnings;

  static constexpr auto fields = std::tuple{
      required("Volumes", &VolumeListAnswer::Volumes),
      required("Warnings", &VolumeListAnswer::Warnings),
  };
};

}  // namespace

TEST(ModelsFixtures, DockerCliBodiesRoundTrip) {
  // A mount without Source reads as "" and is written with it.
  auto sourceAlwaysWritten = [](Json& body) {
    if (!body.contains("HostConfig") || !body["HostConfig"].contains("Mounts")) return;
    for (auto& mount : body["HostConfig"]["Mounts"]) {
      if (!mount.contains("Source")) mount["Source"] = "";
    }
  };
  const Normalise create{{"MaskedPaths", "ReadonlyPaths", "GwPriority", "DNSNames"}, {}, true, sourceAlwaysWritten};
  const FixtureCase cases[] = {
      {body("create-minimal"), roundTrip<CreateBody>, create},
      {body("create-ports"), roundTrip<CreateBody>, create},
      {body("create-full"), roundTrip<CreateBody>, create},
      {body("create-run-rm"), roundTrip<CreateBody>, create},
      {body("create-restart-always"), roundTrip<CreateBody>, create},
      {body("volume-create-minimal"), roundTrip<VolumeRequest>, {}},
      {body("volume-create-full"), roundTrip<VolumeRequest>, {}},
      {body("auth-login"), roundTrip<AuthConfig>, {}},
  };
  for (const auto& c : cases) check(c);

  for (const char* name : {"network-create-minimal", "network-create-full"}) {
    SCOPED_TRACE(name);
    std::string raw = readFile(body(name));
    Json expected = Json::parse(raw);
    Json parts = Json::object();
    parts["IPAM"] = expected["IPAM"];
    parts["IPAM"].erase("Options");  // not a key of NetworkIPAM
    EXPECT_EQ(unordered(Json::parse(encode(decode<NetworkCreateParts>(raw)))), unordered(parts));
  }
}

TEST(ModelsFixtures, DockerCliCreateBodyValues) {
  auto full = decode<CreateBody>(readFile(body("create-full")));
  EXPECT_EQ(full.Image, "busybox");
  EXPECT_EQ(full.Healthcheck->Test, (std::vector<std::string>{"CMD-SHELL", "wget -q -O- http://localhost/ || exit 1"}));
  EXPECT_EQ(full.Healthcheck->Interval, 5000000000);
  EXPECT_EQ(full.Healthcheck->StartInterval, 1000000000);
  EXPECT_FALSE(full.OnBuild);  // null reads as absent
  EXPECT_EQ(full.ExposedPorts->size(), 2u);
  const auto& host = *full.HostConfig;
  EXPECT_EQ(host.RestartPolicy, (RestartPolicy{"on-failure", 3}));
  EXPECT_EQ(host.PortBindings->at("81/tcp").at(0), (PortBinding{"::1", "8081"}));
  EXPECT_EQ(host.Memory, 536870912);
  EXPECT_EQ(host.NanoCpus, 1500000000);
  EXPECT_EQ(host.MemorySwappiness, -1);
  EXPECT_EQ(host.Ulimits->at(0), (Ulimit{"nofile", 1024, 2048}));
  EXPECT_EQ(host.Mounts->size(), 3u);
  EXPECT_EQ(host.Mounts->at(0).MountType, "bind");
  EXPECT_EQ(host.Mounts->at(2).Source, "");  // tmpfs: no Source key sent
  EXPECT_EQ(host.Mounts->at(2).TmpfsOptions->Mode, 01770);
  EXPECT_EQ(host.Mounts->at(1).VolumeOptions->DriverConfig->Options->at("type"), "tmpfs");
  EXPECT_EQ(host.ConsoleSize, (std::vector<std::int64_t>{0, 0}));
  EXPECT_FALSE(host.VolumesFrom);
  EXPECT_EQ(host.BlkioWeightDevice, std::vector<BlkioWeightDevice>{});  // [] stays an empty list
  const auto& endpoint = full.NetworkingConfig->EndpointsConfig->at("mynet");
  EXPECT_EQ(endpoint.Aliases, (std::vector<std::string>{"api"}));
  EXPECT_EQ(endpoint.IPAMConfig->IPv4Address, "172.20.0.5");
  EXPECT_EQ(endpoint.IPPrefixLen, 0);  // zeros and empty texts stay values
  EXPECT_EQ(restartPolicyLabelValue(host.RestartPolicy), R"({"Name":"on-failure","MaximumRetryCount":3})");
  EXPECT_EQ(portBindingsLabelValue(host.PortBindings),
            R"({"80/tcp":[{"HostIp":"","HostPort":"8080"}],"81/tcp":[{"HostIp":"::1","HostPort":"8081"}]})");

  auto ports = decode<CreateBody>(readFile(body("create-ports")));
  EXPECT_EQ(portBindingsLabelValue(ports.HostConfig->PortBindings)->substr(0, 10), R"({"443/tcp")");
  auto rm = decode<CreateBody>(readFile(body("create-run-rm")));
  EXPECT_EQ(rm.Healthcheck->Test, (std::vector<std::string>{"NONE"}));
  EXPECT_EQ(rm.HostConfig->AutoRemove, true);
  EXPECT_EQ(restartPolicyLabelValue(rm.HostConfig->RestartPolicy), std::nullopt);
  auto always = decode<CreateBody>(readFile(body("create-restart-always")));
  // The CLI sends the retry count 0 with "always"; a present value is kept.
  EXPECT_EQ(restartPolicyLabelValue(always.HostConfig->RestartPolicy), R"({"Name":"always","MaximumRetryCount":0})");

  auto network = decode<NetworkCreateParts>(readFile(body("network-create-full")));
  EXPECT_EQ(network.IPAM->Config.at(0).AuxiliaryAddresses->at("host1"), "172.20.0.3");
  EXPECT_FALSE(network.ConfigFrom);
  EXPECT_EQ(decode<AuthConfig>(readFile(body("auth-login"))).serveraddress, "localhost:5000");
}

TEST(ModelsFixtures, EngineAnswersRoundTrip) {
  const FixtureCase cases[] = {
      {answer("container-list"), roundTrip<std::vector<RESTContainerSummary>>, {{"DNSNames"}, {}, true}},
      {answer("container-inspect"), roundTrip<RESTContainerInspect>, {}},
      {answer("container-stats"), roundTrip<RESTContainerStats>,
       {{"num_procs", "io_serviced_recursive", "periods"}, {}, true}},
      {answer("network-list"), roundTrip<std::vector<RESTNetworkSummary>>, {{"ConfigOnly"}, {}, true}},
      {answer("volume-inspect"), roundTrip<Volume>, {{}, {"ClusterVolume"}, true}},
      {answer("volume-list"), roundTrip<VolumeListAnswer>, {}},
      {answer("image-list"), roundTrip<std::vector<RESTImageSummary>>, {{"VirtualSize"}, {}, false}},
      {answer("image-inspect"), roundTrip<RESTImageInspect>, {{}, {}, false}},
      {answer("image-history"), roundTrip<std::vector<RESTImageHistoryResponseItem>>, {}},
      {answer("system-info"), roundTrip<SystemInfo>, {{"ID", "Driver"}, {}, true}},
      {answer("version"), roundTrip<VersionInfo>, {{"Details", "GoVersion"}, {}, true}},
      {answer("build-cache"), roundTrip<std::vector<RESTBuildCache>>, {}},
  };
  for (const auto& c : cases) check(c);
}

// Damaged bodies: every byte-level mutation of a real create body either decodes or fails
// with a DecodingError, and the text and tree paths agree on which and on the result.
TEST(ModelsFixtures, MutatedCreateBodiesFailCleanly) {
  const std::string original = readFile(body("create-full"));
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '\\', '0', '9', '-', '.', 'e', 'n', ' ', '\x80', '\0'};
  std::uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = original;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = replacements[next() % sizeof replacements]; break;
        case 1: text.erase(at, 1 + next() % 8); break;
        default: text.insert(at, 1, replacements[next() % sizeof replacements]); break;
      }
    }
    std::optional<std::string> viaText, viaTree;
    try {
      viaText = encode(decode<CreateBody>(text));
    } catch (const DecodingError&) {
    }
    try {
      viaTree = dump(toJson(fromJson<CreateBody>(Json::parse(text))));
    } catch (const DecodingError&) {
    } catch (const nlohmann::json::exception&) {  // the tree parser's own rejection
    }
    ASSERT_EQ(viaText, viaTree) << text;
    if (viaText) ++decoded;
  }
  EXPECT_GT(decoded, 100);  // the mutations also hit places that stay valid
}
