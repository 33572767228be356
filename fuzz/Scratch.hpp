#pragma once
// The scratch directory of a fuzz target that writes files, and the drop to nobody of a target
// run as root: a fault then cannot write anywhere but the scratch directory (and what the
// world may write).

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kbfuzz {

constexpr uid_t nobody = 65534;

// A fresh directory below $TMPDIR (or /tmp), made on the first call.
inline const std::filesystem::path& scratch(const char* prefix) {
  static const std::filesystem::path path = [prefix] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return path;
}

// As root: gives `dir` to nobody and goes on as nobody.
inline void dropToNobody(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return;
  if (::chown(dir.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
      ::setuid(nobody) != 0) {
    std::fprintf(stderr, "cannot drop to nobody\n");
    std::abort();
  }
}

}  // namespace kbfuzz
