// The layer coders against the gzip and zstd tools on the same 500 MiB layer, in one run: gzip
// write, gzip read and zstd read. Prints each pair of times and the ratio tool / ours (above 1:
// ours is faster). Our readers also hash what they decode; the tools write to /dev/null.
//
// Usage: bench_layer_coders [MiB]

#include "Utilities/Transfer/LayerCoders.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace keelbridge;

double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A layer-like mix: runs of text, of repeated records and of random bytes.
void writeLayer(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string block(1 << 16, '\0');
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    switch ((done >> 16) % 4) {
      case 0:
        for (auto& c : block) c = static_cast<char>(rng());
        break;
      case 1:
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = "usr/lib/x86_64-linux-gnu/libexample.so.1 "[i % 42];
        break;
      default:
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + (rng() & 3)) & 0x7f);
        break;
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void report(const char* what, double tool, double ours) {
  std::printf("%-12s tool %6.2f s   ours %6.2f s   ratio %.2f\n", what, tool, ours, tool / ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 500;
  char tmpl[] = "/tmp/kbcodersXXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto layer = dir / "layer.tar";
  writeLayer(layer, mib << 20);
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  std::printf("layer of %zu MiB\n", mib);

  auto toolWrite = seconds([&] { sh("gzip -6 -c " + q(layer) + " > " + q(dir / "tool.gz")); });
  auto ourWrite = seconds([&] { GzipStreamEncoder::compressFile(layer, dir / "ours.gz"); });
  report("gzip write", toolWrite, ourWrite);

  constexpr std::int64_t cap = std::int64_t{1} << 40;
  auto toolRead = seconds([&] { sh("gzip -dc " + q(dir / "tool.gz") + " > /dev/null"); });
  auto ourRead = seconds([&] { GzipStreamDecoder::sha256OfDecompressedContent(dir / "tool.gz", cap); });
  report("gzip read", toolRead, ourRead);

  sh("zstd -q -3 -c " + q(layer) + " > " + q(dir / "layer.zst"));
  auto toolZstd = seconds([&] { sh("zstd -q -dc " + q(dir / "layer.zst") + " > /dev/null"); });
  auto ourZstd = seconds([&] { ZstdStreamDecoder::sha256OfDecompressedContent(dir / "layer.zst", cap); });
  report("zstd read", toolZstd, ourZstd);

  fs::remove_all(dir);
  return 0;
}
