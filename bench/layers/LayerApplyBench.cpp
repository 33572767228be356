// Applying a large layer (KB_BENCH_LAYER_MIB, default 300, of random files in nested
// directories) and a second one that replaces, whites out and hides some of it: into a staging
// tree as the full unpack does, and over a mounted ext4 image as the unpack of a derived
// image does. Prints MiB/s of layer content.

#include <Files.hpp>
#include <ImageStore.hpp>

#include <hostservice/ext4/Ext4.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace hostservice::daemon;

namespace {

struct Fixture {
  TempDir dir{fs::temp_directory_path()};
  fs::path lower = dir.path() / "lower.tar";
  fs::path upper = dir.path() / "upper.tar";
  std::uint64_t contentBytes = 0;

  Fixture() {
    const char* env = std::getenv("KB_BENCH_LAYER_MIB");
    std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 300) << 20;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::vector<std::uint64_t> buffer((32u << 20) / 8);
    auto write = [&](const fs::path& file, auto&& entries) {
      archive* a = archive_write_new();
      archive_write_set_format_pax_restricted(a);
      archive_write_open_filename(a, file.c_str());
      auto add = [&](const std::string& name, std::uint64_t size, char type, const std::string& link = {}) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_mode(e, type == 'd' ? 040755 : type == 'l' ? 0120777 : 0100644);
        if (type == 'l') archive_entry_set_symlink(e, link.c_str());
        archive_entry_set_mtime(e, 1700000000, 0);
        archive_entry_set_size(e, type == 'f' ? static_cast<la_int64_t>(size) : 0);
        archive_write_header(a, e);
        archive_entry_free(e);
        if (type != 'f') return;
        for (std::uint64_t i = 0; i < (size + 7) / 8; ++i) buffer[i] = next();
        archive_write_data(a, buffer.data(), size);
        contentBytes += size;
      };
      entries(add);
      archive_write_close(a);
      archive_write_free(a);
    };
    int files = 0;
    write(lower, [&](auto& add) {
      for (int d = 0; d < 20; ++d) {
        add("d" + std::to_string(d) + "/", 0, 'd');
        for (int s = 0; s < 5; ++s) add("d" + std::to_string(d) + "/s" + std::to_string(s) + "/", 0, 'd');
      }
      while (contentBytes < target) {
        ++files;
        std::uint64_t size;
        if (files % 100 == 0) size = (8u << 20) + next() % (16u << 20);
        else if (files % 10 == 0) size = (64u << 10) + next() % (1u << 20);
        else size = 512 + next() % (16u << 10);
        auto name = "d" + std::to_string(files % 20) + "/s" + std::to_string(files % 5) + "/f" + std::to_string(files);
        add(name, size, 'f');
        if (files % 50 == 0) add(name + ".link", 0, 'l', "f" + std::to_string(files));
      }
    });
    write(upper, [&](auto& add) {
      for (int i = 1; i <= files; i += 7) {
        auto dir = "d" + std::to_string(i % 20) + "/s" + std::to_string(i % 5) + "/";
        if (i % 3 == 0) add(dir + ".wh.f" + std::to_string(i), 0, 'f');
        else add(dir + "f" + std::to_string(i), 512 + next() % 4096, 'f');
      }
      add("d3/s1/.wh..wh..opq", 0, 'f');
    });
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
    fs::create_directories(work.path() / "empty");
    makeExt4(work.path() / "empty", work.path() / "image");
    hostservice::ext4::releaseBalloon(work.path() / "image");  // room for the layers, as the unpack gives
    state.ResumeTiming();
    applyLayersOnImage(work.path() / "image", work.path() / "mount", {f.lower, f.upper});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.contentBytes));
}

BENCHMARK(BM_ApplyToTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyOnImage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
