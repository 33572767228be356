// Save of a 500 MiB image (five 100 MiB layers of random bytes) and load back through the
// image service and the stand-in daemon, against `tar -c` of the same blobs in the same run.
// The figure to read is the throughput ratio: tar / (save + load).

#include "Clients/ClientImageService.hpp"
#include "support/HostDaemon.hpp"

#include <hostservice/oci/Digest.hpp>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace keelbridge;
using hostservice::Platform;
using hostservice::runBlocking;
using json = nlohmann::json;

// Measures saving an image to an archive and loading it back, beside a plain tar of the same layer
// blobs. The shared setup starts a daemon, writes an OCI layout of random layers, loads it into
// the daemon's store and keeps the paths of the stored blobs for the baseline. The other
// benchmarks go through the image service on top of that daemon. They count the same number of
// bytes per iteration, so their rates can be compared directly.
constexpr std::size_t kLayers = 5;
// 104857600 bytes a layer, so 524288000 for the five.
constexpr std::size_t kLayerBytes = 100u << 20;
// Written into the index as the image's name and later passed to save, so both must use this one
// constant.
constexpr const char* kReference = "docker.io/library/bench-big:1";

// substr(7) drops the "sha256:" prefix, since blob files are named by the hex part alone; the
// returned digest keeps it for the descriptors.
std::string writeBlob(const fs::path& blobs, const std::string& bytes) {
  auto digest = hostservice::oci::sha256Digest(bytes);
  std::ofstream(blobs / digest.substr(7), std::ios::binary) << bytes;
  return digest;
}

struct Setup {
  // Declared first so that it is destroyed last, after the service that talks to it.
  std::unique_ptr<kbtest::HostDaemon> daemon;
  std::shared_ptr<ClientImageService> service;
  // The null sink discards log output, so printing does not count in the times.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::vector<fs::path> layerFiles;  // the store's blobs of the image
  fs::path scratch;

  Setup() {
    // Paths fixed at build time serve as defaults; a value already in the environment wins. Both
    // are set before the daemon is created.
    if (!std::getenv("KB_BIN_DIR")) ::setenv("KB_BIN_DIR", KB_BENCH_BIN_DIR, 1);
    if (!std::getenv("KB_SOURCE_DIR")) ::setenv("KB_SOURCE_DIR", KB_BENCH_SOURCE_DIR, 1);
    daemon = std::make_unique<kbtest::HostDaemon>();
    scratch = daemon->home() / "scratch";
    auto layout = scratch / "layout";
    auto blobs = layout / "blobs" / "sha256";
    fs::create_directories(blobs);
    std::mt19937_64 random(42);
    json layers = json::array();
    json diffIds = json::array();
    // One buffer serves all layers. Its size is a multiple of eight, so 13107200 draws overwrite
    // it completely and no bytes carry over from the layer before.
    std::string bytes(kLayerBytes, '\0');
    for (std::size_t i = 0; i < kLayers; ++i) {
      for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        auto v = random();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      auto digest = writeBlob(blobs, bytes);
      layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", digest}, {"size", bytes.size()}});
      // The layers are declared as uncompressed tar, so a layer's diff id is the digest of the
      // blob itself.
      diffIds.push_back(digest);
    }
    auto platform = Platform::current();
    json config = {{"architecture", platform.normalizedArchitecture()}, {"os", "linux"},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
    // The dumped text is kept, because the digest, the size and the blob must come from the same
    // bytes.
    auto configBytes = config.dump();
    auto configDigest = writeBlob(blobs, configBytes);
    json manifest = {{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", configDigest}, {"size", configBytes.size()}}},
                     {"layers", layers}};
    auto manifestBytes = manifest.dump();
    auto manifestDigest = writeBlob(blobs, manifestBytes);
    json index = {{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"manifests", json::array({{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                              {"digest", manifestDigest}, {"size", manifestBytes.size()},
                                              {"annotations", {{"org.opencontainers.image.ref.name", kReference}}}}})}};
    std::ofstream(layout / "index.json") << index.dump();
    std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    auto clients = daemon->clients();
    auto images = clients->images();
    runBlocking<std::vector<hostservice::ImageRecord>>([&] { return images->load(layout); });
    // The layout can go once the load is done: the baseline reads the blobs from the daemon's
    // store, whose paths are collected below.
    fs::remove_all(layout);
    auto storeBlobs = daemon->dataDirectory() / "content" / "blobs" / "sha256";
    for (const auto& l : layers) layerFiles.push_back(storeBlobs / l["digest"].get<std::string>().substr(7));
    auto config_ = std::make_shared<hostservice::SystemConfiguration>(hostservice::loadSystemConfiguration(daemon->dataDirectory()));
    service = std::make_shared<ClientImageService>(clients, config_);
  }
};

Setup& setup() {
  // The first benchmark to run pays for the setup, but before its timed loop.
  static Setup s;
  return s;
}

void BM_TarOfBlobs(benchmark::State& state) {
  auto& s = setup();
  // A -C before each name makes tar change to the blob's directory, so the archive holds bare file
  // names and not full paths.
  std::string line = "tar -cf " + kbtest::shellQuote((s.scratch / "baseline.tar").string());
  for (const auto& f : s.layerFiles) line += " -C " + kbtest::shellQuote(f.parent_path().string()) + " " + f.filename().string();
  for (auto _ : state) {
    if (kbtest::runCommand(line) != 0) state.SkipWithError("tar failed");
    fs::remove(s.scratch / "baseline.tar");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLayers * kLayerBytes));
}

// A round trip handles the image twice but counts its bytes once, so the rate is that of save and
// load together: 500 MiB in 2 s shows as 250 MiB/s.
void BM_SaveAndLoad(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto archive = runBlocking<fs::path>([&] {
      return s.service->save({kReference}, std::nullopt, s.daemon->dataDirectory(), s.logger);
    });
    auto loaded = runBlocking<std::vector<keelbridge::LoadedImageName>>([&] {
      return s.service->load(archive, Platform::current(), s.daemon->dataDirectory(), s.logger);
    });
    // Deletes the directory around the archive, not just the file. This requires save to give each
    // archive a directory of its own; one placed straight in the data directory would take the
    // store with it.
    fs::remove_all(archive.parent_path());
    if (loaded.size() != 1) state.SkipWithError("load gave no image");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLayers * kLayerBytes));
}

void BM_Save(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto archive = runBlocking<fs::path>([&] {
      return s.service->save({kReference}, std::nullopt, s.daemon->dataDirectory(), s.logger);
    });
    // Deleting the archive is kept out of the save's time.
    state.PauseTiming();
    fs::remove_all(archive.parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLayers * kLayerBytes));
}

void BM_Load(benchmark::State& state) {
  auto& s = setup();
  // Saved once, before the timed loop, and loaded again in each iteration. The image from the
  // setup is still in the store, so this measures a load of content that the daemon already has.
  auto archive = runBlocking<fs::path>([&] {
    return s.service->save({kReference}, std::nullopt, s.daemon->dataDirectory(), s.logger);
  });
  for (auto _ : state) {
    auto loaded = runBlocking<std::vector<keelbridge::LoadedImageName>>([&] {
      return s.service->load(archive, Platform::current(), s.daemon->dataDirectory(), s.logger);
    });
    // One reference was saved, so exactly one loaded name is expected.
    if (loaded.size() != 1) state.SkipWithError("load gave no image");
  }
  fs::remove_all(archive.parent_path());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLayers * kLayerBytes));
}

// Real time is needed because the baseline's tar is a separate process, whose work this process's
// CPU time would miss.
BENCHMARK(BM_TarOfBlobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveAndLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
