// Each input is one or more image layers (tar, plain, gzip or zstd compressed, or anything
// else), separated by "\n--next-layer--\n", applied in order to a fresh root beside a host
// folder; afterwards nothing outside the root may have changed: not the host folder (names,
// modes, owners, link counts, contents, link targets, change times), and nothing added beside
// it. The seeds reach the host folder as "../host" from the root and as
// "/proc/self/cwd/host" (the fuzzer works in its scratch folder). Run as root, the target
// drops to nobody before the first input and makes the host folder as nobody, so that a layer
// escaping its root could change it, and nothing else.

#include "LayerApplier.hpp"
#include "Scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "\n--next-layer--\n";

const fs::path& scratch() { return kbfuzz::scratch("kblayers"); }

void write(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
    std::abort();
}

// What a layer could change of the tree at `fd`, each entry on a line.
void describe(int fd, const std::string& prefix, std::string& out) {
  DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) std::abort();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    char line[256];
    std::snprintf(line, sizeof line, "%s%s %o %u:%u %lu %lld %ld.%ld\n", prefix.c_str(), name.c_str(), st.st_mode,
                  st.st_uid, st.st_gid, static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size),
                  static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    out += line;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      auto n = ::readlinkat(fd, name.c_str(), target, sizeof target);
      if (n > 0) out.append(target, static_cast<std::size_t>(n)) += '\n';
    } else if (S_ISREG(st.st_mode)) {
      int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      char buffer[4096];
      ssize_t n;
      while (file >= 0 && (n = ::read(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
      if (file >= 0) ::close(file);
      out += '\n';
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) std::abort();
      describe(sub, prefix + name + "/", out);
      ::close(sub);
    }
  }
}

std::string describe(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string out;
  describe(fd, "", out);
  ::close(fd);
  return out;
}

// Removes `name` below `parent`, opening up directories a layer left closed to their owner.
void removeAt(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  ::fchmodat(parent, name, S_IRWXU, 0);
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
      while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      ::closedir(dir);
    }
    for (const auto& child : names) removeAt(fd, child.c_str());
    ::close(fd);
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "cannot remove %s: %s\n", name, std::strerror(errno));
    std::abort();
  }
}

std::string& before() {
  static std::string text;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = scratch();
  kbfuzz::dropToNobody(dir);
  if (::chdir(dir.c_str()) != 0) std::abort();
  fs::create_directories(dir / "host" / "data" / "sub");
  write(dir / "host" / "data" / "secret", "secret");
  write(dir / "host" / "data" / "sub" / "deep", "deep");
  fs::create_symlink("secret", dir / "host" / "data" / "alias");
  before() = describe(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = scratch();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<fs::path> layers;
  for (int i = 0; i < 4 && (i == 0 || !input.empty()); ++i) {
    auto end = input.find(kSeparator);
    layers.push_back(dir / "layers" / std::to_string(i));
    fs::create_directories(layers.back().parent_path());
    write(layers.back(), input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
  }
  fs::create_directories(dir / "root");
  for (const auto& layer : layers) {
    try {
      hostservice::layers::applyLayer(layer, dir / "root");
    } catch (const std::exception&) {
    }
  }
  int scratchFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  removeAt(scratchFd, "root");
  removeAt(scratchFd, "layers");
  ::close(scratchFd);
  if (describe(dir) != before()) {
    std::fprintf(stderr, "a layer changed what is outside its root:\n%s\n", describe(dir).c_str());
    std::abort();
  }
  return 0;
}
