// A container's root kept as two layers: its own upper image (an overlay's upper and work
// directories) over the read-only image it was made from, read as the overlay shows them.

#include "Image.hpp"

#include <hostservice/Error.hpp>

#include "HostFile.hpp"

#include <cstring>

#include <sys/xattr.h>
#include <map>
#include <set>

namespace hostservice::ext4 {

namespace {

constexpr const char* kLowerAttribute = "user.hostservice.lower";
constexpr const char* kOpaqueAttribute = "trusted.overlay.opaque";
constexpr std::string_view kOverlayAttributes = "trusted.overlay.";

bool isDirectory(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0x4000; }
bool isSymlink(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0xA000; }

// The overlay marks a name removed from the layer below with a character device 0/0.
bool isWhiteout(const ext2_inode_large& inode) {
  return (inode.i_mode & 0xF000) == 0x2000 && inode.i_block[0] == 0 && inode.i_block[1] == 0;
}

bool isUpperImage(const detail::Image& image) {
  const auto* label = reinterpret_cast<const char*>(image.fs()->super->s_volume_name);
  return std::strncmp(label, kUpperLabel, sizeof image.fs()->super->s_volume_name) == 0;
}

// The merged view: inode numbers of the upper image as they are, those of the lower one with the
// top bit set (ext4 numbers stay below it). A directory in both is named by its upper inode; the
// lower one beneath it is noted when a look-up or a listing meets it.
class Layers final : public detail::Tree {
 public:
  static constexpr ext2_ino_t kLower = 0x80000000u;

  Layers(std::unique_ptr<detail::Image> upper, std::unique_ptr<detail::Image> lower)
      : upper_(std::move(upper)), lower_(std::move(lower)) {
    root_ = upper_->lookup(EXT2_ROOT_INO, kUpperDirectory);
    if (!root_ || !isDirectory(upper_->readInode(root_)))
      throw HostError(ErrorCode::invalidArgument, "an upper layer without its directory");
    below_[root_] = EXT2_ROOT_INO;
  }

  ext2_ino_t root() const override { return root_; }
  ext2_inode_large readInode(ext2_ino_t ino) const override { return layer(ino).readInode(real(ino)); }
  Inode toInode(const ext2_inode_large& raw) const override { return upper_->toInode(raw); }
  std::string readLink(ext2_ino_t ino, const ext2_inode_large& inode) const override {
    return layer(ino).readLink(real(ino), inode);
  }
  std::size_t read(ext2_ino_t ino, std::uint64_t offset, void* buffer, std::size_t length) const override {
    return layer(ino).read(real(ino), offset, buffer, length);
  }
  ExtendedAttributes xattrs(ext2_ino_t ino) const override {
    auto attributes = layer(ino).xattrs(real(ino));
    // The overlay's own, which it shows no one.
    if (!(ino & kLower)) std::erase_if(attributes, [](const auto& a) { return a.first.starts_with(kOverlayAttributes); });
    return attributes;
  }

  std::vector<DirectoryEntry> list(ext2_ino_t dir, bool includeDots) const override {
    std::vector<DirectoryEntry> out;
    std::set<std::string> seen;
    if (!(dir & kLower)) {
      for (auto& entry : upper_->list(dir, includeDots)) {
        seen.insert(entry.name);
        if (entry.name == "." || entry.name == "..") {
          out.push_back(std::move(entry));
          continue;
        }
        if (!entry.type || *entry.type == FileType::characterDevice || *entry.type == FileType::directory) {
          if (!visible(dir, entry.name, entry.inodeNumber)) continue;
        }
        out.push_back(std::move(entry));
      }
    }
    const auto lowerDir = below(dir);
    if (!lowerDir) return out;
    for (auto& entry : lower_->list(lowerDir, false)) {
      if (!seen.insert(entry.name).second) continue;
      entry.inodeNumber |= kLower;
      out.push_back(std::move(entry));
    }
    if (includeDots && (dir & kLower))
      for (auto& entry : lower_->list(lowerDir, true))
        if (entry.name == "." || entry.name == "..") out.insert(out.begin(), {entry.name, entry.inodeNumber | kLower, entry.type});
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
  const detail::Image& layer(ext2_ino_t ino) const { return ino & kLower ? *lower_ : *upper_; }
  static ext2_ino_t real(ext2_ino_t ino) { return ino & ~kLower; }

  // The lower directory beneath `dir` (0: none).
  ext2_ino_t below(ext2_ino_t dir) const {
    if (dir & kLower) return real(dir);
    auto found = below_.find(dir);
    return found == below_.end() ? 0 : found->second;
  }

  // Whether the upper entry `name` (inode `ino`) of `dir` shows; a directory that merges with
  // one below gets that noted.
  bool visible(ext2_ino_t dir, const std::string& name, ext2_ino_t ino) const {
    const auto inode = upper_->readInode(ino);
    if (isWhiteout(inode)) return false;
    if (!isDirectory(inode) || below_.contains(ino)) return true;
    const auto lowerDir = below(dir);
    if (!lowerDir) return true;
    auto attributes = upper_->xattrs(ino);
    if (auto opaque = attributes.find(kOpaqueAttribute); opaque != attributes.end() && opaque->second == "y") return true;
    if (auto under = lower_->lookup(lowerDir, name); under && isDirectory(lower_->readInode(under))) below_[ino] = under;
    return true;
  }

  ext2_ino_t lookup(ext2_ino_t dir, const std::string& name) const {
    if (!(dir & kLower)) {
      if (auto ino = upper_->lookup(dir, name)) return visible(dir, name, ino) ? ino : 0;
    }
    const auto lowerDir = below(dir);
    if (!lowerDir) return 0;
    const auto ino = lower_->lookup(lowerDir, name);
    return ino ? ino | kLower : 0;
  }

  std::unique_ptr<detail::Image> upper_, lower_;
  ext2_ino_t root_ = 0;
  mutable std::map<ext2_ino_t, ext2_ino_t> below_;
};

}  // namespace

namespace detail {

std::unique_ptr<Tree> openTree(const std::filesystem::path& file) {
  auto image = std::make_unique<Image>(file, false);
  if (!isUpperImage(*image)) return image;
  auto lower = lowerOf(file);
  if (!lower) throw HostError(ErrorCode::invalidArgument, "an upper layer that names no image below it: " + file.string());
  return std::make_unique<Layers>(std::move(image), std::make_unique<Image>(*lower, false));
}

}  // namespace detail

std::optional<std::filesystem::path> lowerOf(const std::filesystem::path& image) {
  char text[4096];
  const auto n = ::getxattr(image.c_str(), kLowerAttribute, text, sizeof text);
  if (n <= 0) return std::nullopt;
  {
    detail::Image upper(image, false);
    if (!isUpperImage(upper)) return std::nullopt;
  }
  // Kept relative to the image's directory, so that the data directory may move.
  return (image.parent_path() / std::string(text, static_cast<std::size_t>(n))).lexically_normal();
}

void makeUpperImage(const std::filesystem::path& image, const std::filesystem::path& lower,
                    const std::filesystem::path& templates) {
  // Made beside it and renamed into place: a root image is there only once it is whole.
  auto made = image;
  made += ".new";
  auto options = fittedImageOptions(0, image);
  options.room = kUpperRoomBytes;
  // One template for each size: the layer directories in a labelled file system.
  detail::copyTemplate(made, templates, "upper", options.minimumSize, [&](const std::filesystem::path& partial) {
    {
      Formatter formatter(partial, options);
      EntryOptions directory;
      directory.mode = 0x4000 | 0755;
      formatter.create(std::string("/") + kUpperDirectory, directory);
      directory.mode = 0x4000;
      formatter.create(std::string("/") + kWorkDirectory, directory);
      formatter.close();
    }
    detail::File file(partial, O_RDWR);
    char label[sizeof(ext2_super_block::s_volume_name)] = {};
    std::strncpy(label, kUpperLabel, sizeof label);
    constexpr off_t kAt = SUPERBLOCK_OFFSET + offsetof(ext2_super_block, s_volume_name);
    if (::pwrite(file.get(), label, sizeof label, kAt) != static_cast<ssize_t>(sizeof label) ||
        ::fsync(file.get()) != 0)
      detail::failErrno("cannot label " + partial.string(), errno);
  });
  try {
    // The overlay's root is its upper directory: it gets the attributes of the root below.
    {
      detail::Image below(lower, false);
      const auto top = below.readInode(EXT2_ROOT_INO);
      auto attributes = below.xattrs(EXT2_ROOT_INO);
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
    const auto relative = std::filesystem::absolute(lower).lexically_normal().lexically_relative(
        std::filesystem::absolute(image).parent_path().lexically_normal());
    detail::File file(made, O_RDWR);
    if (::fsetxattr(file.get(), kLowerAttribute, relative.c_str(), relative.native().size(), 0) != 0 ||
        ::fsync(file.get()) != 0)
      detail::failErrno("cannot name the image below " + made.string(), errno);
    std::filesystem::rename(made, image);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(made, ignored);
    throw;
  }
}

}  // namespace hostservice::ext4
