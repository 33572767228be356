// The image store's own writes: a load of a layout of three small images into an empty store,
// a tag, and an rmi that gives back an image's blobs. Each iteration is one command's work on
// a store in a temporary directory (on the machine's disk, where syncs cost what they cost).

#include <ImageStore.hpp>

#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Types.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace hostservice;

// mkdtemp returns a pointer into t, and the path copies the name before t is destroyed.
fs::path tempDir() {
  std::string t = (fs::temp_directory_path() / "kbstoreXXXXXX").string();
  return ::mkdtemp(t.data());
}

// The file is named by the hex part alone, since the directory already stands for the algorithm,
// while the full digest is returned for descriptors. The temporary stream closes at the end of its
// statement, so the blob is complete before anything refers to it.
std::string put(const fs::path& blobs, const std::string& bytes) {
  auto digest = oci::sha256Digest(bytes);
  std::ofstream(blobs / oci::digestHex(digest), std::ios::binary) << bytes;
  return digest;
}

// A layout of `images` images named bench/<tag>-<i>:1, each of two 64 KiB layers of their own.
void writeLayout(const fs::path& layout, int images, const std::string& tag, std::uint64_t seed) {
  // The layout is built from the leaves up: layers, config, manifest, then index, because each
  // level records the digest and size of the one below.
  auto blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  // A fixed seed gives the same layout on each run, and different seeds give layouts with
  // different blobs.
  std::mt19937_64 random(seed);
  json manifests = json::array();
  for (int i = 0; i < images; ++i) {
    json layers = json::array();
    for (int l = 0; l < 2; ++l) {
      std::string bytes(64 << 10, '\0');
      // Random bytes keep the layers distinct, so no two images share a layer blob.
      for (auto& c : bytes) c = static_cast<char>(random());
      layers.push_back({{"mediaType", oci::mediatype::kOciLayer}, {"digest", put(blobs, bytes)}, {"size", bytes.size()}});
    }
    // The random seed field gives each config, and through it each manifest, a digest of its own.
    auto config = json{{"architecture", "amd64"}, {"os", "linux"}, {"seed", random()},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}}.dump();
    auto manifest = json{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciManifest},
                         {"config", {{"mediaType", oci::mediatype::kOciConfig}, {"digest", put(blobs, config)}, {"size", config.size()}}},
                         {"layers", layers}}.dump();
    // The annotation carries the name the benchmarks later use: tag "load" with image 0 becomes
    // bench/load-0:1.
    manifests.push_back({{"mediaType", oci::mediatype::kOciManifest}, {"digest", put(blobs, manifest)},
                         {"size", manifest.size()},
                         {"annotations", {{"io.containerd.image.name", "bench/" + tag + "-" + std::to_string(i) + ":1"}}}});
  }
  std::ofstream(layout / "index.json") << json{{"schemaVersion", 2}, {"manifests", manifests}}.dump();
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
}

// Declared first in each benchmark, so it is destroyed last, after a store that lives inside its
// directory.
struct Scratch {
  fs::path dir = tempDir();
  ~Scratch() { fs::remove_all(dir); }
};

void BM_LoadThreeImages(benchmark::State& state) {
  Scratch scratch;
  writeLayout(scratch.dir / "layout", 3, "load", 1);
  int round = 0;
  for (auto _ : state) {
    // Each round opens a store on a new directory with the timer paused. In a reused one the blobs
    // would already be present and the load would no longer be into an empty store.
    state.PauseTiming();
    auto data = scratch.dir / ("data" + std::to_string(round++));
    auto store = std::make_unique<daemon::ImageStore>(data);
    state.ResumeTiming();
    store->load(scratch.dir / "layout");
    state.PauseTiming();
    // The store is closed before its files are deleted, both outside the timer.
    store.reset();
    fs::remove_all(data);
    state.ResumeTiming();
  }
}

void BM_Tag(benchmark::State& state) {
  Scratch scratch;
  writeLayout(scratch.dir / "layout", 3, "tag", 2);
  daemon::ImageStore store(scratch.dir / "data");
  store.load(scratch.dir / "layout");
  int round = 0;
  // Each round uses a new target, bench/tagged:0, then bench/tagged:1, so it adds a name instead
  // of repeating an existing one. The store therefore gains one name per iteration.
  for (auto _ : state) store.tag("bench/tag-0:1", "bench/tagged:" + std::to_string(round++));
}

void BM_RemoveImage(benchmark::State& state) {
  Scratch scratch;
  daemon::ImageStore store(scratch.dir / "data");
  // These three images stay loaded throughout, so each removal runs on a store that still holds
  // others.
  writeLayout(scratch.dir / "base", 3, "base", 3);
  store.load(scratch.dir / "base");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto layout = scratch.dir / ("layout" + std::to_string(round));
    // Round 0 uses seed 100, round 1 seed 101, all apart from the base's seed 3. The image thus
    // shares no blobs with the others, and its removal has all of them to give back.
    writeLayout(layout, 1, "rmi" + std::to_string(round), 100 + static_cast<std::uint64_t>(round));
    store.load(layout);
    fs::remove_all(layout);
    // The counter advances only here, after the directory, tag and seed have used it. Round 0
    // yields bench/rmi0-0:1, where the second 0 is the image's index in its layout.
    const auto name = "bench/rmi" + std::to_string(round++) + "-0:1";
    state.ResumeTiming();
    store.remove(name, true);
  }
}

// Wall time is reported because waiting for disk syncs hardly shows as CPU time. Fixed iteration
// counts bound the disk work and, for tags, how far the store grows.
BENCHMARK(BM_LoadThreeImages)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Tag)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_RemoveImage)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
