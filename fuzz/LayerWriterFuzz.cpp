// Each input is one or more image layers (tar, plain, gzip or zstd compressed, or anything
// else), separated by "\n--next-layer--\n", written in order straight into a fresh ext4 image
// as a snapshot is made. A layer may be refused (the writer throws); once every layer went in,
// the image must close, pass e2fsck, hold every inode's link count as its names and
// subdirectories make it, and read back whole through the image reader.

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include "Scratch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "\n--next-layer--\n";

const fs::path& scratch() { return kbfuzz::scratch("kblayerwriter"); }

class Bytes final : public hostservice::ext4::ContentSource {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  ssize_t read(void* buffer, std::size_t length) override {
    const auto n = std::min(length, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view bytes_;
};

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "an image the layers went into is broken: %s\n", what.c_str());
  std::abort();
}

// e2fsck, changing nothing, finds nothing to fix.
void checkFileSystem(const fs::path& image) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::string tool = "/usr/sbin/e2fsck", options = "-fn", file = image.string();
  char* argv[] = {tool.data(), options.data(), file.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) broken("cannot run e2fsck");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) broken("e2fsck gives " + std::to_string(WEXITSTATUS(status)));
}

// Every inode's count is its names (a directory's: 2 and its subdirectories, or 1 past what
// ext4 counts).
void checkLinkCounts(const hostservice::ext4::Reader& reader) {
  using hostservice::ext4::FileType;
  std::map<std::uint32_t, std::pair<std::string, int>> counted;  // a path of each, and its names
  std::vector<std::string> pending{"/"};
  counted[reader.stat("/", false).inodeNumber] = {"/", 2};
  while (!pending.empty()) {
    const auto dir = pending.back();
    pending.pop_back();
    for (const auto& entry : reader.list(dir)) {
      const auto path = (dir == "/" ? "" : dir) + "/" + entry.name;
      auto& names = counted.try_emplace(entry.inodeNumber, path, 0).first->second.second;
      if (entry.type == FileType::directory) {
        names += 2;  // its own "." and its name
        ++counted[reader.stat(dir, false).inodeNumber].second;  // its ".."
        pending.push_back(path);
      } else {
        ++names;
      }
    }
  }
  for (const auto& [ino, named] : counted) {
    const auto& [path, names] = named;
    const auto count = reader.stat(path, false).inode.linksCount;
    const bool directory = reader.stat(path, false).inode.isDirectory();
    if (count != names && !(directory && count == 1 && names > 65000))
      broken(path + " counts " + std::to_string(count) + " links, has " + std::to_string(names));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = scratch() / "image";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> layers;
  for (int i = 0; i < 4 && (i == 0 || !input.empty()); ++i) {
    auto end = input.find(kSeparator);
    layers.push_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
  }
  hostservice::ext4::FormatterOptions options;
  options.minimumSize = 16 << 20;
  options.inodes = 4096;
  bool whole = true;
  {
    hostservice::ext4::Formatter formatter(image, options);
    for (auto layer : layers) {
      Bytes bytes(layer);
      try {
        formatter.applyLayer(bytes);
      } catch (const hostservice::HostError&) {
        whole = false;
        break;
      }
    }
    if (whole) formatter.close();
  }
  if (whole) {
    checkFileSystem(image);
    try {
      hostservice::ext4::Reader reader(image);
      checkLinkCounts(reader);
      reader.exportTar(scratch() / "export.tar");
    } catch (const std::exception& e) {
      broken(std::string("it does not read back: ") + e.what());
    }
  }
  std::error_code ignored;
  fs::remove(image, ignored);
  fs::remove(scratch() / "export.tar", ignored);
  return 0;
}
