// A stack of layers read as the overlay shows them: a container's upper image (an overlay's upper
// and work directories) or an image's own layer image over the ones below it, down to a whole
// image.

#include "Image.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/Whiteouts.hpp>

#include "HostFile.hpp"

#include <cstring>

#include <sys/xattr.h>
#include <map>
#include <set>

namespace hostservice::ext4 {

namespace {

constexpr const char* kLowerAttribute = "user.hostservice.lower";
constexpr const char* kOpaqueAttribute = "trusted.overlay.opaque";

bool isDirectory(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0x4000; }
bool isSymlink(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0xA000; }

// The overlay marks a name removed from the layers below with a character device 0/0.
bool isWhiteout(const ext2_inode_large& inode) {
  return (inode.i_mode & 0xF000) == 0x2000 && inode.i_block[0] == 0 && inode.i_block[1] == 0;
}

bool isUpperImage(const detail::Image& image) {
  const auto* label = reinterpret_cast<const char*>(image.fs()->super->s_volume_name);
  return std::strncmp(label, kUpperLabel, sizeof image.fs()->super->s_volume_name) == 0;
}

// The merged view of layers_ (the top first, the whole image last). An inode is named by its
// number in its layer with the layer's index in the top bits (ext4 numbers of these images stay
// below kLayerShift bits). A directory is named by its topmost inode; the directories it merges
// with below (up to an opaque one) are noted when a look-up or a listing meets it.
class Layers final : public detail::Tree {
 public:
  static constexpr unsigned kLayerShift = 28;

  explicit Layers(std::vector<std::unique_ptr<detail::Image>> layers) : layers_(std::move(layers)) {
    std::vector<ext2_ino_t> roots;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      if (layers_[i]->fs()->super->s_inodes_count >= (1u << kLayerShift))
        throw HostError(ErrorCode::invalidArgument, "a layer with too many inodes to stack");
      const bool bottom = i + 1 == layers_.size();
      const auto ino = bottom ? EXT2_ROOT_INO : layers_[i]->lookup(EXT2_ROOT_INO, kUpperDirectory);
      if (!ino || !isDirectory(layers_[i]->readInode(ino)))
        throw HostError(ErrorCode::invalidArgument, "an upper layer without its directory");
      roots.push_back(named(i, ino));
    }
    root_ = roots.front();
    merged_[root_] = std::move(roots);
  }

  ext2_ino_t root() const override { return root_; }
  ext2_inode_large readInode(ext2_ino_t ino) const override { return layer(ino).readInode(real(ino)); }
  Inode toInode(const ext2_inode_large& raw) const override { return layers_.front()->toInode(raw); }
  std::string readLink(ext2_ino_t ino, const ext2_inode_large& inode) const override {
    return layer(ino).readLink(real(ino), inode);
  }
  std::size_t read(ext2_ino_t ino, std::uint64_t offset, void* buffer, std::size_t length) const override {
    return layer(ino).read(real(ino), offset, buffer, length);
  }
  std::optional<std::size_t> splice(ext2_ino_t ino, std::uint64_t offset, std::size_t length, int pipe) const override {
    return layer(ino).splice(real(ino), offset, length, pipe);
  }
  ExtendedAttributes xattrs(ext2_ino_t ino) const override {
    auto attributes = layer(ino).xattrs(real(ino));
    // The overlay's own, which it shows no one.
    if (index(ino) + 1 < layers_.size())
      std::erase_if(attributes, [](const auto& a) { return hostservice::detail::isOverlayAttribute(a.first); });
    return attributes;
  }

  std::vector<DirectoryEntry> list(ext2_ino_t dir, bool includeDots) const override {
    std::vector<DirectoryEntry> out;
    std::set<std::string> seen{".", ".."};
    const auto& stack = stackOf(dir);
    if (includeDots)
      for (auto& entry : layer(dir).list(real(dir), true))
        if (entry.name == "." || entry.name == "..") out.push_back({entry.name, named(index(dir), entry.inodeNumber), entry.type});
    for (std::size_t at = 0; at < stack.size(); ++at) {
      const auto i = index(stack[at]);
      for (auto& entry : layers_[i]->list(real(stack[at]), false)) {
        if (!seen.insert(entry.name).second) continue;
        const auto ino = named(i, entry.inodeNumber);
        if (!entry.type || *entry.type == FileType::characterDevice || *entry.type == FileType::directory) {
          if (!shows(stack, at, entry.name, ino)) continue;
        }
        entry.inodeNumber = ino;
        out.push_back(std::move(entry));
      }
    }
    return out;
  }

  ext2_ino_t resolve(std::string_view path, bool followLast, int maxLinks) const override {
    auto parts = detail::splitPath(path);
    return detail::walkPath(
        root_, std::vector<std::string>(parts.rbegin(), parts.rend()), followLast, maxLinks, std::string(path),
        [&](ext2_ino_t dir) { return isDirectory(readInode(dir)); },
        [&](ext2_ino_t dir, const std::string& name) { return lookup(dir, name); },
        [&](ext2_ino_t ino) -> std::optional<std::string> {
          auto inode = readInode(ino);
          if (!isSymlink(inode)) return std::nullopt;
          return readLink(ino, inode);
        });
  }

 private:
  static ext2_ino_t named(std::size_t layer, ext2_ino_t ino) {
    return ino ? ino | static_cast<ext2_ino_t>(layer << kLayerShift) : 0;
  }
  static std::size_t index(ext2_ino_t ino) { return ino >> kLayerShift; }
  static ext2_ino_t real(ext2_ino_t ino) { return ino & ((1u << kLayerShift) - 1); }
  const detail::Image& layer(ext2_ino_t ino) const { return *layers_.at(index(ino)); }

  // The directories `dir` merges, itself first; a directory never noted merges none.
  const std::vector<ext2_ino_t>& stackOf(ext2_ino_t dir) const {
    auto& stack = merged_[dir];
    if (stack.empty()) stack.push_back(dir);
    return stack;
  }

  // Whether `name`, found as `ino` in the directory stack[at] of `stack`, shows (a whiteout
  // hides it); a directory gets the directories below it that it merges with noted.
  bool shows(const std::vector<ext2_ino_t>& stack, std::size_t at, const std::string& name, ext2_ino_t ino) const {
    const auto inode = readInode(ino);
    if (isWhiteout(inode)) return false;
    if (!isDirectory(inode) || merged_.contains(ino)) return true;
    std::vector<ext2_ino_t> below{ino};
    auto opaque = [&](ext2_ino_t d) {
      if (index(d) + 1 == layers_.size()) return true;
      auto attributes = layer(d).xattrs(real(d));
      auto found = attributes.find(kOpaqueAttribute);
      return found != attributes.end() && found->second == "y";
    };
    for (auto next = at + 1; !opaque(below.back()) && next < stack.size(); ++next) {
      const auto i = index(stack[next]);
      const auto under = named(i, layers_[i]->lookup(real(stack[next]), name));
      if (!under) continue;
      if (!isDirectory(readInode(under))) break;  // a file or a whiteout ends it
      below.push_back(under);
    }
    merged_[ino] = std::move(below);
    return true;
  }

  ext2_ino_t lookup(ext2_ino_t dir, const std::string& name) const {
    const auto& stack = stackOf(dir);
    for (std::size_t at = 0; at < stack.size(); ++at) {
      const auto i = index(stack[at]);
      if (const auto ino = named(i, layers_[i]->lookup(real(stack[at]), name)))
        return shows(stack, at, name, ino) ? ino : 0;
    }
    return 0;
  }

  std::vector<std::unique_ptr<detail::Image>> layers_;
  ext2_ino_t root_ = 0;
  mutable std::map<ext2_ino_t, std::vector<ext2_ino_t>> merged_;
};

}  // namespace

namespace detail {

std::unique_ptr<Tree> openTree(const std::filesystem::path& file) {
  const auto stack = layerStack(file);
  std::vector<std::unique_ptr<Image>> layers;
  for (const auto& image : stack) layers.push_back(std::make_unique<Image>(image, false));
  if (layers.size() == 1) return std::move(layers.front());
  return std::make_unique<Layers>(std::move(layers));
}

}  // namespace detail

namespace {

// The image `image` names below it, as it names it (relative to its own folder); none when it
// names none.
std::optional<std::filesystem::path> namedLower(const std::filesystem::path& image) {
  char text[4096];
  const auto n = ::getxattr(image.c_str(), kLowerAttribute, text, sizeof text);
  if (n <= 0) return std::nullopt;
  // Kept relative to the image's directory, so that the data directory may move.
  return (image.parent_path() / std::string(text, static_cast<std::size_t>(n))).lexically_normal();
}

void nameLower(const std::filesystem::path& made, const std::filesystem::path& image,
               const std::filesystem::path& lower) {
  const auto relative = std::filesystem::absolute(lower).lexically_normal().lexically_relative(
      std::filesystem::absolute(image).parent_path().lexically_normal());
  detail::File file(made, O_RDWR);
  if (::fsetxattr(file.get(), kLowerAttribute, relative.c_str(), relative.native().size(), 0) != 0 ||
      ::fsync(file.get()) != 0)
    detail::failErrno("cannot name the image below " + made.string(), errno);
}

void labelAsUpper(const std::filesystem::path& image) {
  detail::File file(image, O_RDWR);
  char label[sizeof(ext2_super_block::s_volume_name)] = {};
  std::strncpy(label, kUpperLabel, sizeof label);
  constexpr off_t kAt = SUPERBLOCK_OFFSET + offsetof(ext2_super_block, s_volume_name);
  if (::pwrite(file.get(), label, sizeof label, kAt) != static_cast<ssize_t>(sizeof label) || ::fsync(file.get()) != 0)
    detail::failErrno("cannot label " + image.string(), errno);
}

// The overlay's root is its upper directory: it gets the attributes of the root below (as the
// layers below show it), and `made` names `lower` as the image below `image`.
void standOn(const std::filesystem::path& made, const std::filesystem::path& image,
             const std::filesystem::path& lower) {
  {
    const auto below = detail::openTree(lower);
    const auto top = below->readInode(below->root());
    auto attributes = below->xattrs(below->root());
    detail::Image upper(made, true);
    const auto ino = upper.lookup(EXT2_ROOT_INO, kUpperDirectory);
    auto inode = upper.readInode(ino);
    inode.i_mode = top.i_mode;
    inode.i_uid = top.i_uid;
    inode.i_gid = top.i_gid;
    inode.osd2.linux2.l_i_uid_high = top.osd2.linux2.l_i_uid_high;
    inode.osd2.linux2.l_i_gid_high = top.osd2.linux2.l_i_gid_high;
    inode.i_mtime = top.i_mtime;
    inode.i_mtime_extra = top.i_mtime_extra;
    inode.i_atime = top.i_atime;
    inode.i_atime_extra = top.i_atime_extra;
    upper.writeInode(ino, inode);
    upper.setXattrs(ino, attributes);
    upper.close();
  }
  nameLower(made, image, lower);
}

}  // namespace

std::optional<std::filesystem::path> lowerOf(const std::filesystem::path& image) {
  auto lower = namedLower(image);
  if (!lower) return std::nullopt;
  detail::Image upper(image, false);
  if (!isUpperImage(upper)) return std::nullopt;
  return lower;
}

std::vector<std::filesystem::path> layerStack(const std::filesystem::path& image) {
  std::vector<std::filesystem::path> stack{image};
  for (;;) {
    {
      detail::Image top(stack.back(), false);
      if (!isUpperImage(top)) return stack;
    }
    auto lower = namedLower(stack.back());
    if (!lower)
      throw HostError(ErrorCode::invalidArgument, "an upper layer that names no image below it: " + stack.back().string());
    if (stack.size() >= kMostStackedLayers)
      throw HostError(ErrorCode::invalidArgument, "too many layers below " + image.string());
    stack.push_back(std::move(*lower));
  }
}

void makeUpperImage(const std::filesystem::path& image, const std::filesystem::path& lower,
                    const std::filesystem::path& templates, bool resizes) {
  // Made beside it and renamed into place: a root image is there only once it is whole.
  auto made = image;
  made += ".new";
  auto options = fittedImageOptions(0, image, 0, resizes);
  options.room = kUpperRoomBytes;
  // One template for each size (and size it grows to): the layer directories in a labelled file
  // system.
  const auto key = std::to_string(options.minimumSize) +
                   (options.growsTo > 0 ? "-" + std::to_string(options.growsTo) : std::string());
  detail::copyTemplate(made, templates, "upper", key, [&](const std::filesystem::path& partial) {
    {
      Formatter formatter(partial, options);
      EntryOptions directory;
      directory.mode = 0x4000 | 0755;
      formatter.create(std::string("/") + kUpperDirectory, directory);
      directory.mode = 0x4000;
      formatter.create(std::string("/") + kWorkDirectory, directory);
      formatter.close();
    }
    labelAsUpper(partial);
  });
  try {
    standOn(made, image, lower);
    std::filesystem::rename(made, image);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(made, ignored);
    throw;
  }
}

void makeLayerImage(const std::filesystem::path& image, const std::filesystem::path& lower, std::uint64_t bytes,
                    std::uint64_t inodes) {
  try {
    FormatterOptions options;
    options.minimumSize = (bytes + kBlockSize - 1) / kBlockSize * kBlockSize;
    options.inodes = inodes;
    {
      Formatter formatter(image, options);
      EntryOptions directory;
      directory.mode = 0x4000 | 0755;
      formatter.create(std::string("/") + kUpperDirectory, directory);
      formatter.create(std::string("/") + kWorkDirectory, directory);
      formatter.close();
    }
    labelAsUpper(image);
    standOn(image, image, lower);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
    throw;
  }
}

}  // namespace hostservice::ext4
