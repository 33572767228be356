// Each input is an archive as a client uploads it (plain tar, gzip or zstd compressed, or
// anything else): it is extracted below a fresh directory, which must then hold everything
// that was written; and every entry-name form is checked against the image path rule. Run as
// root, the target drops to nobody before the first input (scripts/fuzz makes its corpus and
// crash directories nobody's).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Utilities/ArchiveUtility.hpp"

using namespace keelbridge;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

const fs::path& scratch() {
  static const fs::path path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kbfuzzXXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return path;
}

// Removes `name` below the directory `parent`; links are removed, never followed. Archives may
// give a directory any mode, so each is opened up to its owner before its entries go; paths
// are taken relative to open directories, as a tree may be deeper than a path can name.
void removeAt(int parent, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st{};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) {
    ::unlinkat(parent, name, 0);
    return;
  }
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, 0) == 0) fd = ::openat(parent, name, flags);
  if (fd < 0) return;
  ::fchmod(fd, S_IRWXU);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      removeAt(::dirfd(dir), entry->d_name, entry->d_type);
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

// As root, the fuzzer runs as nobody from here on: a fault in the extraction then cannot
// write anywhere but the scratch directory (and what the world may write).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = scratch();
  if (::geteuid() == 0) {
    if (::chown(dir.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
        ::setuid(nobody) != 0) {
      std::fprintf(stderr, "cannot drop to nobody\n");
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = scratch() / "input";
  {
    FILE* out = std::fopen(archive.c_str(), "wb");
    if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) std::abort();
  }
  static const fs::path root = [] {
    fs::create_directories(scratch() / "root");
    return scratch() / "root";
  }();
  const fs::path destination = root / "to";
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
  // Each input starts from an empty destination.
  removeAt(AT_FDCWD, destination.c_str(), DT_UNKNOWN);
  if (std::error_code ec; fs::exists(fs::symlink_status(destination, ec))) {
    std::fprintf(stderr, "cannot clear %s\n", destination.c_str());
    std::abort();
  }

  std::string_view name(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256));
  if (auto path = ArchiveUtility::imagePath(name, "/dest")) {
    bool inside = *path == "/dest" || path->rfind("/dest/", 0) == 0;
    if (!inside || path->find("/../") != std::string::npos || path->ends_with("/.."))
      std::abort();
  }
  return 0;
}
