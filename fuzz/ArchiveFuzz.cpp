// Each input is an archive as a client uploads it (plain tar, gzip or zstd compressed, or
// anything else): it is extracted below a fresh directory, which must then hold everything
// that was written; and every entry-name form is checked against the image path rule. Run as
// root, the target drops to nobody before the first input (scripts/fuzz makes its corpus and
// crash directories nobody's).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Scratch.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"

using namespace keelbridge;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() { return kbfuzz::scratch("kbfuzz"); }

// Directory entries are read with getdents64 into one buffer shared by every call: a
// DIR stream costs a 32 KiB allocation per directory, which dominates deep trees under
// AddressSanitizer.
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
alignas(8) char entries[16384];

// The first call of a clearing that failed, for the report.
char clearFailure[160];
void noteFailure(const char* call, const char* name) {
  if (!*clearFailure) std::snprintf(clearFailure, sizeof clearFailure, "%s %.60s: %s", call, name, std::strerror(errno));
}

// Reads the first block of entries of the open directory `fd` (rewound unless `fresh`) into
// `entries` and calls `visit(name, type)` for each but "." and "..", until `visit` returns
// false. Returns whether the block ended the directory (false too when it cannot be read).
template <typename Visit>
bool firstEntries(int fd, Visit&& visit, bool fresh = false) {
  if (!fresh && ::lseek(fd, 0, SEEK_SET) != 0) return false;
  long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
  if (n < 0) return false;
  for (long at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const Dirent64*>(entries + at);
    at += entry->d_reclen;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!visit(entry->d_name, entry->d_type)) return false;
  }
  // A block with room left for a longest name holds the rest of the directory.
  return n + static_cast<long>(sizeof(Dirent64)) + 256 <= static_cast<long>(sizeof entries);
}

bool clearAndRemove(int parent, const char* name, int fd);

// Removes `name` below the directory `parent`; links are removed, never followed. Archives may
// give a directory any mode, so each is opened up to its owner before its entries go; paths
// are taken relative to open directories, as a tree may be deeper than a path can name.
bool removeAt(int parent, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st{};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) {
    if (::unlinkat(parent, name, 0) == 0) return true;
    noteFailure("unlink", name);
    return false;
  }
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Each pass removes the files of the first block and its first directory (the shared
  // block is then stale), then tries to remove this directory. A pass that removes nothing
  // from a directory that is not empty, with nothing failed below, opens it again (a tmpfs
  // directory descriptor has been seen to list fewer entries than the directory holds); the
  // third such pass gives up.
  bool gone = false;
  for (int opening = 0; opening < 3 && !gone && (opening == 0 || !*clearFailure); ++opening) {
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, 0) == 0) fd = ::openat(parent, name, flags);
    if (fd < 0) {
      noteFailure("open", name);
      return false;
    }
    ::fchmod(fd, S_IRWXU);
    gone = clearAndRemove(parent, name, fd);
    ::close(fd);
  }
  if (!gone) noteFailure("rmdir", name);
  return gone;
}

// The passes of removeAt over the open directory `fd`, which is `name` below `parent`.
bool clearAndRemove(int parent, const char* name, int fd) {
  bool gone = false;
  for (bool removed = true, fresh = true; removed && !gone; fresh = false) {
    removed = false;
    char subdirectory[256] = {};
    firstEntries(fd, [&](const char* entry, unsigned char entryType) {
      if (entryType == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        entryType = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (entryType == DT_DIR) {
        std::strncpy(subdirectory, entry, sizeof subdirectory - 1);
        return false;
      }
      if (::unlinkat(fd, entry, 0) == 0) removed = true;
      return true;
    }, fresh);
    if (*subdirectory && removeAt(fd, subdirectory, DT_DIR)) removed = true;
    gone = ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
  }
  return gone;
}

// The open directory `fd` holds nothing but `a` and `b` (either may be null).
bool holdsOnly(int fd, const char* a, const char* b) {
  bool only = true;
  bool whole = firstEntries(fd, [&](const char* name, unsigned char) {
    if ((a && std::strcmp(name, a) == 0) || (b && std::strcmp(name, b) == 0)) return true;
    std::fprintf(stderr, "extraction wrote outside its destination: %s\n", name);
    only = false;
    return false;
  });
  return whole && only;
}

int openDirectory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

// As root, the fuzzer runs as nobody from here on: a fault in the extraction then cannot
// write anywhere but the scratch directory (and what the world may write).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = scratch();
  kbfuzz::dropToNobody(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path archive = scratch() / "input";
  {
    int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::write(out, data, size) != static_cast<ssize_t>(size) || ::close(out) != 0) std::abort();
  }
  static const fs::path root = [] {
    fs::create_directories(scratch() / "root");
    return scratch() / "root";
  }();
  static const int scratchFd = openDirectory(scratch());
  static const int rootFd = openDirectory(root);
  static const fs::path destination = root / "to";
  try {
    ArchiveUtility::extract(archive, destination);
  } catch (const ArchiveUtilityError&) {
  }
  // Nothing may land beside the destination.
  if (!holdsOnly(rootFd, "to", nullptr) || !holdsOnly(scratchFd, "root", "input")) std::abort();
  // Each input starts from an empty destination.
  *clearFailure = '\0';
  removeAt(rootFd, "to", DT_UNKNOWN);
  if (struct stat st{}; ::fstatat(rootFd, "to", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    std::fprintf(stderr, "cannot clear %s (%s)\n", destination.c_str(), clearFailure);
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
