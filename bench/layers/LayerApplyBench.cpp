// Applying a large layer (KB_BENCH_LAYER_MIB, default 300, of random files in nested
// directories) and a second one that replaces, whites out and hides some of it: into a staging
// tree (from the tars, and from a snapshot of them), over a mounted ext4 image as the unpack of a
// derived image does, and the whole unpack of a snapshot both ways (a staging tree made into an
// image, and the layers written straight into one), and one large directory written straight
// into an image. Prints MiB/s of layer content (names a second for the directory).

#include <Files.hpp>
#include <ImageStore.hpp>

#include <hostservice/ext4/Ext4.hpp>

#include "../support/RandomTar.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace hostservice::daemon;
using hostservice::layers::applyLayer;
using hostservice::layers::applyTar;
using hostservice::layers::TarSink;

namespace {

struct Fixture {
  TempDir dir{fs::temp_directory_path()};
  fs::path lower = dir.path() / "lower.tar";
  fs::path upper = dir.path() / "upper.tar";
  std::uint64_t contentBytes = 0;

  Fixture() {
    const char* env = std::getenv("KB_BENCH_LAYER_MIB");
    std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 300) << 20;
    kbbench::Random random;
    int files = 0;
    {
      kbbench::RandomTar out(lower, random);
      for (int d = 0; d < 20; ++d) {
        out.add("d" + std::to_string(d) + "/", 'd');
        for (int s = 0; s < 5; ++s) out.add("d" + std::to_string(d) + "/s" + std::to_string(s) + "/", 'd');
      }
      while (out.contentBytes < target) {
        ++files;
        std::uint64_t size = kbbench::mixedSize(random, files);
        auto name = "d" + std::to_string(files % 20) + "/s" + std::to_string(files % 5) + "/f" + std::to_string(files);
        out.add(name, 'f', size);
        if (files % 50 == 0) out.add(name + ".link", 'l', 0, "f" + std::to_string(files));
      }
      contentBytes = out.contentBytes;
    }
    kbbench::RandomTar out(upper, random);
    for (int i = 1; i <= files; i += 7) {
      auto dir = "d" + std::to_string(i % 20) + "/s" + std::to_string(i % 5) + "/";
      if (i % 3 == 0) out.add(dir + ".wh.f" + std::to_string(i), 'f');
      else out.add(dir + "f" + std::to_string(i), 'f', 512 + random.next() % 4096);
    }
    out.add("d3/s1/.wh..wh..opq", 'f');
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ApplyToTree(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::optional<TempDir> staging(std::in_place, f.dir.path());
    applyLayer(f.lower, staging->path());
    applyLayer(f.upper, staging->path());
    state.PauseTiming();
    staging.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contentBytes));
}

void BM_ApplyOnImage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir work(f.dir.path());
    writeLayersToImage({}, work.path() / "image");
    hostservice::ext4::releaseBalloon(work.path() / "image");  // room for the layers, as the unpack gives
    state.ResumeTiming();
    applyLayersOnImage(work.path() / "image", work.path() / "mount", {f.lower, f.upper});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contentBytes));
}

// A snapshot of both layers, written straight into it.
void BM_SnapshotWritten(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::optional<TempDir> work(std::in_place, f.dir.path());
    writeLayersToImage({{f.lower, std::nullopt}, {f.upper, std::nullopt}}, work->path() / "image");
    state.PauseTiming();
    work.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contentBytes));
}

// The snapshot of both layers read back into a staging tree, as the builder takes a base's layer
// from its snapshot: the ext4 reader's tar on a thread of its own.
void BM_ApplySnapshotToTree(benchmark::State& state) {
  auto& f = fixture();
  TempDir work(f.dir.path());
  writeLayersToImage({{f.lower, std::nullopt}, {f.upper, std::nullopt}}, work.path() / "image");
  hostservice::ext4::Reader reader(work.path() / "image");
  for (auto _ : state) {
    std::optional<TempDir> staging(std::in_place, f.dir.path());
    applyTar("snapshot", [&](const TarSink& write) { reader.exportTree("/", "", write); }, staging->path());
    state.PauseTiming();
    staging.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contentBytes));
}

// One directory of 40,000 names (small files and symlinks to them) written straight into an
// image: a name costs the same however many the directory holds already.
void BM_SnapshotOfALargeDirectory(benchmark::State& state) {
  auto& f = fixture();
  static const fs::path large = [&] {
    auto path = f.dir.path() / "large.tar";
    kbbench::Random random;
    kbbench::RandomTar out(path, random);
    out.add("many/", 'd');
    for (int i = 0; i < 20000; ++i) {
      out.add("many/file-" + std::to_string(i), 'f', random.next() % 256);
      out.add("many/link-" + std::to_string(i), 'l', 0, "file-" + std::to_string(i));
    }
    return path;
  }();
  for (auto _ : state) {
    std::optional<TempDir> work(std::in_place, f.dir.path());
    writeLayersToImage({{large, std::nullopt}}, work->path() / "image");
    state.PauseTiming();
    work.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 40000));
}

BENCHMARK(BM_ApplyToTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplySnapshotToTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyOnImage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotWritten)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotOfALargeDirectory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
