// Each input is one or more image layers (tar, plain, gzip or zstd compressed, or anything
// else), separated by "\n--next-layer--\n", written in order straight into a fresh ext4 image
// as a snapshot is made. A layer may be refused (the writer throws); once every layer went in,
// the image must close, pass e2fsck, hold every inode's link count as its names and
// subdirectories make it, and read back whole through the image reader. Where the applier over
// descriptors takes the same layers into a directory too, both trees hold the same names, kinds,
// modes, contents, link targets and link counts (and owners, run as root).

#include <hostservice/Error.hpp>
#include <hostservice/detail/InTree.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include "LayerApplier.hpp"
#include "Scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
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

// One line per name below the root: its path, kind and mode, owner, link count, and a file's
// content or a link's target; sorted.
std::string line(const std::string& path, unsigned mode, unsigned uid, unsigned gid, unsigned links,
                 const std::string& data) {
  const bool owners = ::geteuid() == 0;
  return path + " " + std::to_string(mode) + " " + (owners ? std::to_string(uid) + ":" + std::to_string(gid) : "-") +
         " " + std::to_string(links) + " " + data + "\n";
}

std::string describeImage(const hostservice::ext4::Reader& reader) {
  std::vector<std::string> lines;
  std::vector<std::string> pending{"/"};
  while (!pending.empty()) {
    const auto dir = pending.back();
    pending.pop_back();
    for (const auto& entry : reader.list(dir)) {
      const auto path = (dir == "/" ? "" : dir) + "/" + entry.name;
      if (path == "/lost+found") continue;
      const auto inode = reader.stat(path, false).inode;
      std::string data;
      if (inode.isRegular()) data = reader.readFrom(path);
      if (inode.isSymlink()) data = reader.readLink(path);
      if (inode.isDirectory()) pending.push_back(path);
      lines.push_back(line(path, inode.mode, inode.uid, inode.gid, inode.linksCount, data));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// None where a path in it is longer than the kernel opens.
std::optional<std::string> describeTree(const fs::path& root) {
  const int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) broken("cannot open " + root.string());
  std::vector<std::string> lines;
  std::vector<std::string> pending{""};
  bool whole = true;
  while (whole && !pending.empty()) {
    const auto dir = pending.back();
    pending.pop_back();
    const int fd = ::openat(top, dir.empty() ? "." : dir.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
      whole = false;
      break;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    for (const auto& name : names) {
      const auto path = dir + "/" + name;
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) broken("cannot stat " + path);
      std::string data;
      if (S_ISREG(st.st_mode)) {
        int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buffer[4096];
        ssize_t n;
        while (file >= 0 && (n = ::read(file, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
        if (file >= 0) ::close(file);
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const auto n = ::readlinkat(fd, name.c_str(), target, sizeof target);
        if (n > 0) data.assign(target, static_cast<std::size_t>(n));
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
      }
      lines.push_back(line(path, st.st_mode, st.st_uid, st.st_gid, static_cast<unsigned>(st.st_nlink), data));
    }
    ::closedir(listing);
  }
  ::close(top);
  if (!whole) return std::nullopt;
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// The layers applied over descriptors into `root`; false where one fails.
bool applyToTree(const std::vector<std::string_view>& layers, const fs::path& root) {
  fs::create_directories(root);
  int n = 0;
  for (auto layer : layers) {
    const auto file = scratch() / ("layer" + std::to_string(n++));
    {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, layer.data(), layer.size()) != static_cast<ssize_t>(layer.size()) || ::close(fd) != 0)
        std::abort();
    }
    try {
      hostservice::layers::applyLayer(file, root);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void removeTree(const fs::path& root) {
  int parent = ::open(root.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0 || hostservice::detail::removeBeneath(parent, root.filename().string())) std::abort();
  ::close(parent);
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
      if (applyToTree(layers, scratch() / "tree")) {
        const auto image = describeImage(reader);
        const auto tree = describeTree(scratch() / "tree");
        if (tree && image != *tree) broken("it holds\n" + image + "where the tree holds\n" + *tree);
      }
    } catch (const std::exception& e) {
      broken(std::string("it does not read back: ") + e.what());
    }
    removeTree(scratch() / "tree");
  }
  std::error_code ignored;
  fs::remove(image, ignored);
  fs::remove(scratch() / "export.tar", ignored);
  return 0;
}
