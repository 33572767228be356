// Record coding throughput: a container list answer of 1,000 entries and 1,000 container
// create bodies as the Docker CLI sends them. The *Tree variants run the same work through
// nlohmann::ordered_json (parse/dump plus tree conversion) as the in-run baseline.
//
//   models_bench --benchmark_filter=1000

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "CreateBody.hpp"
#include "Models/Models.hpp"

using namespace Models;

namespace {

// Measures encoding a list of container summaries and decoding container create bodies, each
// through the direct record coder and through a JSON tree. The inputs are built before the timed
// loop, so a benchmark times only the coding. One iteration covers the whole set of kCount entries
// or bodies, and the reported time is for the set, not for one record. Results pass through
// DoNotOptimize so that the compiler cannot drop the work.
constexpr int kCount = 1000;

// Builds the same list on each call, so the encoders are compared on equal input. Some optional
// fields are left empty and others filled, so both cases are part of the work.
std::vector<RESTContainerSummary> containerList() {
  std::vector<RESTContainerSummary> list;
  list.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    ContainerEndpointSettings endpoint{};
    endpoint.NetworkID = "default";
    endpoint.Gateway = "192.168.64.1";
    // Keeps the last octet between 2 and 251: i = 249 gives 251 and i = 250 starts again at 2, so
    // addresses repeat within the list.
    endpoint.IPAddress = "192.168.64." + std::to_string(i % 250 + 2);
    endpoint.IPPrefixLen = 24;
    list.push_back(RESTContainerSummary{
        .Id = std::string(56, 'a') + std::string(8 - n.size(), '0') + n,
        .Names = {"/web-" + n},
        .Image = "docker.io/library/nginx:latest",
        .ImageID = "sha256:" + std::string(64, 'b'),
        .ImageManifestDescriptor = std::nullopt,
        .Command = "/docker-entrypoint.sh nginx -g 'daemon off;'",
        .Created = 1765000000 + i,
        .Ports = {ContainerPort{"0.0.0.0", 80, 8000 + i, "tcp"}, ContainerPort{std::nullopt, 443, std::nullopt, "tcp"}},
        .SizeRw = std::nullopt,
        .SizeRootFs = std::nullopt,
        .Labels = {{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "web"},
                   {"com.docker.compose.container-number", n}},
        .State = "running",
        .Status = "Up 3 hours",
        .HostConfig = {"default", std::nullopt},
        .NetworkSettings = {std::map<std::string, ContainerEndpointSettings>{{"default", endpoint}}},
        .Mounts = {ContainerMountPoint{"volume", "data-" + n, "/vols/data-" + n, "/usr/share/nginx/html", "local",
                                       "z", true, ""}},
        .Platform = "linux/arm64",
    });
  }
  return list;
}

// Reads the five sample bodies once from the directory the build defines, then repeats them in
// turn, so 1,000 bodies hold 200 copies of each and the decoders see a steady mix of sizes.
std::vector<std::string> createBodies() {
  std::vector<std::string> variants;
  for (const char* name : {"create-minimal", "create-ports", "create-full", "create-run-rm", "create-restart-always"}) {
    std::ifstream in(std::string(KB_DOCKER_BODIES_DIR) + "/" + name + ".json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    variants.push_back(ss.str());
  }
  std::vector<std::string> bodies;
  for (int i = 0; i < kCount; ++i) bodies.push_back(variants[static_cast<std::size_t>(i) % variants.size()]);
  return bodies;
}

std::size_t totalBytes(const std::vector<std::string>& bodies) {
  std::size_t n = 0;
  for (const auto& b : bodies) n += b.size();
  return n;
}

// Each iteration encodes into a new string, so the time includes its memory. The list does not
// change, so the size kept from the last iteration holds for all of them in the throughput.
void BM_EncodeContainerList1000(benchmark::State& state) {
  auto list = containerList();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encode(list);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same into a buffer kept between iterations: the encoding without fresh memory.
void BM_EncodeContainerList1000Reused(benchmark::State& state) {
  auto list = containerList();
  std::string out;
  for (auto _ : state) {
    // clear() empties the string but in practice keeps its capacity, so iterations after the first
    // can write into memory already there.
    out.clear();
    encode(list, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// Reports no bytes per second, so compare it with the direct encoders by time.
void BM_EncodeContainerList1000Tree(benchmark::State& state) {
  auto list = containerList();
  for (auto _ : state) {
    std::string out = dump(toJson(list));
    benchmark::DoNotOptimize(out);
  }
}

void BM_DecodeCreateBodies1000(benchmark::State& state) {
  auto bodies = createBodies();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      CreateBody decoded = decode<CreateBody>(body);
      benchmark::DoNotOptimize(decoded);
    }
  }
  // Runs after the timed loop, so adding up the sizes is not measured.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(bodies)));
}

void BM_DecodeCreateBodies1000Tree(benchmark::State& state) {
  auto bodies = createBodies();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      // Parsing is inside the loop on purpose: the baseline is text to tree to record, against
      // text to record above.
      CreateBody decoded = fromJson<CreateBody>(Json::parse(body));
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes(bodies)));
}

}  // namespace

// The 1000 in these names is plain text and does not follow kCount.
BENCHMARK(BM_EncodeContainerList1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeContainerList1000Reused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeContainerList1000Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCreateBodies1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCreateBodies1000Tree)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
