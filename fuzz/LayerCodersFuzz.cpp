// Each input is a layer file as a client uploads it, handed to the gzip or the zstd reader
// (FUZZ_GZIP or FUZZ_ZSTD picks which): a reader may refuse it with its own error, and must
// never read out of bounds, hang or run past its cap.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Utilities/Transfer/LayerCoders.hpp"

using namespace keelbridge;
namespace fs = std::filesystem;

namespace {

const fs::path& scratchFile() {
  static const fs::path path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kbfuzzXXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl) / "layer";
  }();
  return path;
}

constexpr std::int64_t kCap = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
#if defined(FUZZ_GZIP)
    auto digest = GzipStreamDecoder::sha256OfDecompressedContent(path, kCap);
#else
    auto digest = ZstdStreamDecoder::sha256OfDecompressedContent(path, kCap);
#endif
    if (digest.size() != 64) std::abort();
  } catch (const GzipStreamDecoder::Error&) {
  } catch (const ZstdStreamDecoder::Error&) {
  }
  return 0;
}
