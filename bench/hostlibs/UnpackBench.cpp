// Unpacking a large tar into an ext4 image with the formatter, against `tar -x` followed by
// `mke2fs -d` of the same content (same file-system options), measured in the same run; the
// export of that image as a tar (docker export, docker cp out), and its whole copy into a new image
// (docker cp into a stopped container) against the export and unpack of a tar that it replaces.
//
// KB_BENCH_UNPACK_MIB sets the content size (default 200).

#include <hostservice/ext4/Ext4.hpp>

#include "../support/RandomTar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Compares ways of filling an ext4 image from one generated tar, and of getting the content out
// again. The benchmarks share a fixture that is built on first use and holds the tar and the
// sizes; the export and copy cases also share a source image made once from that tar. Each
// benchmark keeps its own clock around the work and hands the sum to report, which stores the mean
// by name. After the runs, main reads those means to print the comparison lines.
struct Fixture {
  fs::path dir;
  fs::path tar;
  std::uint64_t contentBytes = 0;
  std::uint64_t imageBytes = 0;

  Fixture() {
    char tmpl[] = "/tmp/kbbenchXXXXXX";
    dir = ::mkdtemp(tmpl);
    tar = dir / "content.tar";
    const char* env = std::getenv("KB_BENCH_UNPACK_MIB");
    // The shift turns MiB into bytes: the default 200 becomes 209715200.
    std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 200) << 20;
    writeTar(target);
    // Must follow writeTar, which sets contentBytes. Twice the content plus 64 MiB leaves room for
    // metadata and partly filled blocks: 200 MiB of content gives an image of about 464 MiB.
    imageBytes = contentBytes * 2 + (64 << 20);
  }
  ~Fixture() { fs::remove_all(dir); }

  // Random, incompressible files: many small ones in nested directories, some medium and a
  // few large ones, until `target` bytes are written.
  void writeTar(std::uint64_t target) {
    kbbench::Random random;
    kbbench::RandomTar out(tar, random);
    int index = 0;
    // The directories go in first, so that a file entry finds its parent already in the archive;
    // index % 20 below picks one of these, for example d1/f21 for index 21.
    for (int d = 0; d < 20; ++d) out.add("d" + std::to_string(d) + "/", 'd');
    while (out.contentBytes < target) {
      ++index;
      std::uint64_t size = kbbench::mixedSize(random, index);
      // Caps the last file at one byte more than what is left, so the loop ends at most one byte
      // past the target. The cap is at least 2 here, since the loop runs only while something is
      // left.
      size = std::min<std::uint64_t>(size, target - out.contentBytes + 1);
      out.add("d" + std::to_string(index % 20) + "/f" + std::to_string(index), 'f', size);
    }
    contentBytes = out.contentBytes;
  }
};

Fixture& fixture() {
  // Built on the first call and destroyed at program exit, after main has printed, which is when
  // the directory is removed.
  static Fixture f;
  return f;
}

std::map<std::string, double> seconds;  // mean seconds per run

// A later call with the same name replaces the earlier mean. The byte count is based on the tar's
// content and not on the image size, so the reported rates of the benchmarks can be compared.
void report(benchmark::State& state, const std::string& name, double total) {
  seconds[name] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().contentBytes));
}

void BM_FormatterUnpack(benchmark::State& state) {
  auto& f = fixture();
  auto image = f.dir / "formatter.ext4";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    hostservice::ext4::Formatter formatter(image, {.minimumSize = f.imageBytes});
    formatter.unpack(f.tar);
    formatter.close();
    // The clock stops before the image is removed. The benchmark library's own time still includes
    // that removal, so its figures are slightly above the means kept here.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(image);
  }
  report(state, "formatter", total);
}

void BM_TarThenMke2fs(benchmark::State& state) {
  auto& f = fixture();
  auto tree = f.dir / "tree";
  auto image = f.dir / "mke2fs.ext4";
  // The steps are joined with &&, so a failure in any of them gives a non-zero status. truncate
  // makes a new file that reads as zeros, which is what assume_storage_prezeroed relies on, and
  // the last argument is the size in 4096-byte blocks: 464 MiB is 118784.
  const std::string command =
      "mkdir -p '" + tree.string() + "' && tar -xf '" + f.tar.string() + "' -C '" + tree.string() +
      "' && truncate -s " + std::to_string(f.imageBytes) + " '" + image.string() +
      "' && /usr/sbin/mke2fs -q -F -t ext4 -b 4096 -O ^64bit,^metadata_csum,^uninit_bg,^has_journal "
      "-E lazy_itable_init=0,nodiscard,root_owner=0:0,assume_storage_prezeroed=1 -m 0 -I 256 -d '" +
      tree.string() + "' '" + image.string() + "' " + std::to_string(f.imageBytes / 4096);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar or mke2fs failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The next run must extract into an empty tree and format a new file, or it would do different
    // work.
    fs::remove_all(tree);
    fs::remove(image);
  }
  report(state, "tar+mke2fs", total);
}

// The image the export and the copy read, made once.
const fs::path& sourceImage() {
  // The lambda runs once, at the first call. Callers ask for the image before their timed loop, so
  // making it is not charged to a benchmark.
  static const fs::path image = [] {
    auto& f = fixture();
    auto made = f.dir / "source.ext4";
    hostservice::ext4::Formatter formatter(made, {.minimumSize = f.imageBytes});
    formatter.unpack(f.tar);
    formatter.close();
    return made;
  }();
  return image;
}

void BM_ExportTree(benchmark::State& state) {
  hostservice::ext4::Reader reader(sourceImage());
  double total = 0;
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // The callback just counts the bytes and drops them, so this measures producing the tar
    // without writing it to disk.
    reader.exportTree("/", "", [&](const void*, std::size_t size) {
      bytes += size;
      return true;
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(bytes);
  }
  report(state, "export", total);
}

void BM_CopyFrom(benchmark::State& state) {
  auto& f = fixture();
  // BM_ExportThenUnpack uses the same file name; that works because the benchmarks run one after
  // another and both delete the image at the end of each run.
  auto image = f.dir / "copy.ext4";
  const auto& source = sourceImage();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    hostservice::ext4::Formatter formatter(image, {.minimumSize = f.imageBytes});
    formatter.copyFrom(source);
    formatter.close();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(image);
  }
  report(state, "copy", total);
}

void BM_ExportThenUnpack(benchmark::State& state) {
  auto& f = fixture();
  auto image = f.dir / "copy.ext4";
  auto tar = f.dir / "export.tar";
  const auto& source = sourceImage();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The reader is a temporary, so opening it is part of the time and it is gone before the
    // unpack starts.
    hostservice::ext4::Reader(source).exportTar(tar);
    hostservice::ext4::Formatter formatter(image, {.minimumSize = f.imageBytes});
    formatter.unpack(tar);
    formatter.close();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(image);
    fs::remove(tar);
  }
  report(state, "export+unpack", total);
}

// Real time is used because tar and mke2fs run in child processes, whose work does not show in
// this process's CPU time.
BENCHMARK(BM_FormatterUnpack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFrom)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportThenUnpack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarThenMke2fs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave benchmarks out, so the names are checked first;
  // operator[] alone would insert a zero and spoil the ratio. This is a ratio of times, so lower
  // is better: 3 s against 2 s gives 1.50.
  if (seconds.count("formatter") && seconds.count("tar+mke2fs")) {
    std::printf("content: %.1f MiB; formatter %.3f s, tar -x + mke2fs -d %.3f s; ratio %.2f (target <= 2.00)\n",
                static_cast<double>(fixture().contentBytes) / (1 << 20), seconds["formatter"],
                seconds["tar+mke2fs"], seconds["formatter"] / seconds["tar+mke2fs"]);
  }
  if (seconds.count("export") && seconds.count("copy") && seconds.count("export+unpack")) {
    std::printf("export %.3f s; whole copy %.3f s, export + unpack %.3f s\n", seconds["export"], seconds["copy"],
                seconds["export+unpack"]);
  }
  return 0;
}
