// The image store's snapshot unpack: the call every container create makes for a snapshot that
// is made already, a small image's first unpack while a large image's (256 MiB of files) is
// under way (the figure is the small one's time), and the load and first unpack of a layer of
// 200,000 empty files over an unpacked base. Run as root.

#include "Files.hpp"
#include "ImageStore.hpp"

#include "../support/RandomTar.hpp"

#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <utility>

using namespace hostservice;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const Platform kPlatform{"linux", "amd64"};

// An OCI layout at `layout` with one image per list of layer files, named "image<first + n>".
void writeLayout(const fs::path& layout, const std::vector<std::vector<fs::path>>& images, std::size_t first = 0) {
  fs::create_directories(layout / "blobs" / "sha256");
  auto put = [&](const std::string& bytes) {
    auto digest = oci::sha256Digest(bytes);
    std::ofstream(layout / "blobs" / "sha256" / oci::digestHex(digest), std::ios::binary) << bytes;
    return json{{"digest", digest}, {"size", bytes.size()}};
  };
  json manifests = json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    json layers = json::array(), diffIds = json::array();
    for (const auto& file : images[i]) {
      std::ifstream in(file, std::ios::binary);
      std::string tar((std::istreambuf_iterator<char>(in)), {});
      auto layer = put(tar);
      layer["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
      diffIds.push_back(layer["digest"]);
      layers.push_back(layer);
    }
    auto config = put(json{{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}}.dump());
    config["mediaType"] = "application/vnd.oci.image.config.v1+json";
    auto manifest = put(json{{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                             {"config", config}, {"layers", layers}}.dump());
    manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    manifest["annotations"] = {{"io.containerd.image.name", "image" + std::to_string(first + i)}};
    manifests.push_back(manifest);
  }
  std::ofstream(layout / "index.json") << json{{"schemaVersion", 2}, {"manifests", manifests}}.dump();
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
}

// A layout of images whose one layer holds `files[i]` files of 128 KiB each.
struct Layouts {
  daemon::TempDir dir{"/tmp"};
  fs::path layout = dir.path() / "layout";
  explicit Layouts(const std::vector<int>& files) {
    kbbench::Random random;
    std::vector<std::vector<fs::path>> images;
    for (std::size_t i = 0; i < files.size(); ++i) {
      images.push_back({dir.path() / ("layer" + std::to_string(i) + ".tar")});
      kbbench::RandomTar tar(images.back().back(), random);
      for (int f = 0; f < files[i]; ++f) tar.add("file" + std::to_string(f), 'f', 128 << 10);
    }
    writeLayout(layout, images);
  }
};

void BM_UnpackOfAMadeSnapshot(benchmark::State& state) {
  Layouts layouts({256});
  daemon::ImageStore store(layouts.dir.path() / "data");
  store.load(layouts.layout);
  auto image = store.get("image0");
  store.unpack(image, kPlatform);
  for (auto _ : state) benchmark::DoNotOptimize(store.unpack(image, kPlatform));
}

// The small image's first unpack, alone (range 0) or while the large image's runs (range 1).
void BM_SmallFirstUnpack(benchmark::State& state) {
  const bool beside = state.range(0) != 0;
  Layouts layouts({1, 2048});
  int round = 0;
  for (auto _ : state) {
    auto data = layouts.dir.path() / ("data" + std::to_string(round++));
    auto store = std::make_unique<daemon::ImageStore>(data);
    store->load(layouts.layout);
    auto named = [&](const std::string& name) { return store->get(name); };
    const std::vector<ImageRecord> images{named("image0"), named("image1")};
    std::future<SnapshotInfo> large;
    if (beside) {
      std::promise<void> started;
      bool told = false;
      large = std::async(std::launch::async, [&] {
        return store->unpack(images.at(1), kPlatform, [&](const std::vector<ProgressEvent>&) {
          if (!std::exchange(told, true)) started.set_value();
        });
      });
      started.get_future().wait();
    }
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store->unpack(images.at(0), kPlatform));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (large.valid()) large.get();
    store.reset();
    fs::remove_all(data);
  }
}

// The load of an image whose second layer holds 200,000 empty files, and its first unpack, over
// the unpacked snapshot of its first layer (a few files).
void BM_ManySmallFilesOverABase(benchmark::State& state) {
  daemon::TempDir dir{"/tmp"};
  kbbench::Random random;
  const auto base = dir.path() / "base.tar", many = dir.path() / "many.tar";
  {
    kbbench::RandomTar tar(base, random);
    for (int f = 0; f < 16; ++f) tar.add("base" + std::to_string(f), 'f', 64 << 10);
  }
  {
    kbbench::RandomTar tar(many, random);
    for (int d = 0; d < 200; ++d) {
      tar.add("d" + std::to_string(d), 'd');
      for (int f = 0; f < 1000; ++f) tar.add("d" + std::to_string(d) + "/f" + std::to_string(f), 'f');
    }
  }
  writeLayout(dir.path() / "base", {{base}});
  writeLayout(dir.path() / "layout", {{base, many}}, 1);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = dir.path() / ("data" + std::to_string(round++));
    auto store = std::make_unique<daemon::ImageStore>(data);
    store->load(dir.path() / "base");
    const auto baseSnapshot = store->unpack(store->get("image0"), kPlatform);
    state.ResumeTiming();
    store->load(dir.path() / "layout");
    const auto derived = store->unpack(store->get("image1"), kPlatform);
    state.PauseTiming();
    if (ext4::lowerOf(derived.source) != fs::path(baseSnapshot.source)) state.SkipWithError("not made over the base's snapshot");
    store.reset();
    fs::remove_all(data);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ManySmallFilesOverABase)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnpackOfAMadeSnapshot)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK(BM_SmallFirstUnpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseManualTime();

BENCHMARK_MAIN();
