// Each input is an archive as a client uploads it (plain tar, gzip or zstd compressed, or
// anything else): it is extracted below a fresh directory, which must then hold everything
// that was written; and every entry-name form is checked against the image path rule.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Utilities/ArchiveUtility.hpp"

using namespace keelbridge;
namespace fs = std::filesystem;

namespace {

// A fresh directory; as root the process is confined to it (chroot), so that a fault in the
// extraction cannot write anywhere else on the machine.
const fs::path& scratch() {
  static const fs::path path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kbfuzzXXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    if (::geteuid() != 0) return fs::path(tmpl);
    if (::chroot(tmpl.c_str()) != 0 || ::chdir("/") != 0) std::abort();
    return fs::path("/");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = scratch() / "input";
  {
    FILE* out = std::fopen(archive.c_str(), "wb");
    if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) std::abort();
  }
  const fs::path root = scratch() / "root";
  const fs::path destination = root / "to";
  fs::create_directories(root);
  try {
    ArchiveUtility::extract(archive, destination);
  } catch (const ArchiveUtilityError&) {
  }
  // Nothing may land beside the destination.
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path() != destination) {
      std::fprintf(stderr, "extraction wrote outside its destination: %s\n", entry.path().c_str());
      std::abort();
    }
  for (const auto& entry : fs::directory_iterator(scratch()))
    if (entry.path() != root && entry.path() != archive) {
      std::fprintf(stderr, "extraction wrote outside its destination: %s\n", entry.path().c_str());
      std::abort();
    }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::string_view name(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256));
  if (auto path = ArchiveUtility::imagePath(name, "/dest")) {
    bool inside = *path == "/dest" || path->rfind("/dest/", 0) == 0;
    if (!inside || path->find("/../") != std::string::npos || path->ends_with("/.."))
      std::abort();
  }
  return 0;
}
