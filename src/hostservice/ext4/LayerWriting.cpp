// Image layers written straight into a new image, as a container's root takes them.

#include "Writer.hpp"

#include <Applier.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/detail/Whiteouts.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostservice::ext4 {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

bool isDirectory(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0x4000; }

// The state readLayer() gets with each call. The buffer lives here, outside the callback, because
// libarchive goes on using the block it was given after the callback has returned.
struct Reading {
  ContentSource* source;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
};

// Fills the one buffer from the source and points libarchive at it; each call overwrites the block
// before. A count of 0 tells libarchive that the input has ended, and a negative one becomes an
// archive error, which applyLayer() then throws.
la_ssize_t readLayer(archive* a, void* data, const void** block) {
  auto* reading = static_cast<Reading*>(data);
  ssize_t n = reading->source->read(reading->buffer.data(), reading->buffer.size());
  if (n < 0) {
    archive_set_error(a, EIO, "cannot read the layer");
    return -1;
  }
  *block = reading->buffer.data();
  return n;
}

using layers::Child;
using layers::Found;
using layers::Key;
using layers::Kind;

// The top four bits of a mode hold the file type. Devices, FIFOs and sockets have no kind of their
// own and share Kind::other.
Kind kindOf(std::uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x4000: return Kind::directory;
    case 0xA000: return Kind::symlink;
    case 0x8000: return Kind::regular;
  }
  return Kind::other;
}

// The image as the applier's tree: a directory is its inode, held by nothing.
class ImageTree {
 public:
  using Dir = ext2_ino_t;

  explicit ImageTree(Formatter::Impl& formatter) : f_(formatter), img_(formatter.img()) {}

  // Within one image the inode number alone tells objects apart, so the first half of the key is
  // always 0.
  Key key(Dir dir) const { return Key{0, dir}; }
  Dir root() const { return EXT2_ROOT_INO; }

  // Follows a symbolic link at the end of the path too. A missing path and a path to something
  // that is no directory both give none; other errors pass on to the caller.
  std::optional<Dir> resolve(const std::string& path) const {
    try {
      ext2_ino_t ino = img_.resolve(path, true);
      if (isDirectory(img_.readInode(ino))) return ino;
      return std::nullopt;
    } catch (const HostError& e) {
      if (e.code() == ErrorCode::notFound) return std::nullopt;
      throw;
    }
  }

  std::optional<Found> lookup(Dir dir, const std::string& name) const {
    // An inode number of 0 means that the directory has no such name. A symbolic link is reported
    // as itself, not followed.
    const ext2_ino_t ino = img_.lookup(dir, name);
    if (!ino) return std::nullopt;
    const auto inode = img_.readInode(ino);
    return Found{kindOf(inode.i_mode), Key{0, ino}, inode.i_links_count};
  }

  // The inode number came with the lookup, so neither this nor up() reads the image again.
  Dir child(Dir, const std::string&, const Found& found) const { return static_cast<Dir>(found.id.ino); }
  Dir makeDirectory(Dir dir, const std::string& name) { return img_.makeDirectory(dir, name); }
  Dir up(Dir, const Key& parent) const { return static_cast<Dir>(parent.ino); }

  std::vector<Child> list(Dir dir) const {
    std::vector<Child> children;
    for (auto& entry : img_.list(dir, false)) {
      if (dir == EXT2_ROOT_INO && entry.name == "lost+found") continue;  // the file system's own
      const bool directory = entry.type == FileType::directory;
      children.push_back(Child{std::move(entry.name), directory, Key{0, entry.inodeNumber}});
    }
    return children;
  }

  void remove(Dir dir, const std::string& name) {
    // A name that is not there is left at that, without an error.
    if (ext2_ino_t ino = img_.lookup(dir, name)) img_.unlinkEntry(dir, name, ino);
  }

  void removeChild(Dir dir, const Child& child) { img_.unlinkEntry(dir, child.name, static_cast<ext2_ino_t>(child.id.ino)); }

  void link(Dir, const std::string&, const Found& target, Dir dir, const std::string& name) {
    if (!img_.addHardLink(dir, name, static_cast<ext2_ino_t>(target.id.ino))) throw layers::Refused(name, "too many links");
  }

  // Turns the applier's description into EntryOptions and creates the entry. Only a directory
  // gives its inode back, since nothing can be put below the other types.
  std::optional<Dir> make(Dir dir, const std::string& name, bool, const layers::Made& made) {
    EntryOptions options;
    options.uid = made.uid;
    options.gid = made.gid;
    if (made.mtimeSet)
      options.times.modification = Timestamp{made.mtime.tv_sec, static_cast<std::uint32_t>(made.mtime.tv_nsec)};
    for (const auto& [key, value] : made.attributes) options.extendedAttributes[key] = value;
    // Built for each type but handed over only for a regular file. The options keep a pointer to
    // it, so it has to live until createAt() returns.
    detail::ArchiveSource content(made.in);
    switch (made.type) {
      case AE_IFREG:
        options.mode = 0x8000 | made.perm;
        options.content = &content;
        break;
      case AE_IFDIR:
        options.mode = 0x4000 | made.perm;
        break;
      case AE_IFLNK:
        // The target must be shorter than one block: with blocks of 4096 bytes, 4095 bytes pass
        // and 4096 are refused.
        if (made.linkTarget.size() >= img_.fs()->blocksize) throw layers::Refused(made.path, "file name too long");
        options.mode = 0xA000 | 0777;
        options.linkTarget = std::string(made.linkTarget);
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        // For example, a character device with permissions 0660 gets the mode 0x21B0, and a block
        // device 0x61B0.
        options.mode = static_cast<std::uint16_t>((made.type == AE_IFCHR ? 0x2000 : 0x6000) | made.perm);
        options.deviceMajor = static_cast<std::uint32_t>(archive_entry_rdevmajor(made.e));
        options.deviceMinor = static_cast<std::uint32_t>(archive_entry_rdevminor(made.e));
        break;
      default:
        // Types not named above are created as FIFOs.
        options.mode = 0x1000 | made.perm;
        break;
    }
    const ext2_ino_t ino = f_.createAt(dir, name, options, "/" + std::string(made.path));
    if (made.type == AE_IFDIR) return ino;
    return std::nullopt;
  }

  void whiteout(Dir dir, const std::string& name) {
    EntryOptions options;
    // A character device without permission bits; its device numbers stay as EntryOptions starts
    // them.
    options.mode = 0x2000;
    f_.createAt(dir, name, options, name);
  }

  void markOpaque(Dir dir) {
    ExtendedAttributes markers;
    // Each marker name gets the value "y", the one value the reading of stacked layers takes as
    // opaque.
    for (const char* marker : hostservice::detail::kOverlayOpaque) markers.emplace(marker, "y");
    img_.setXattrs(dir, markers);
  }

 private:
  Formatter::Impl& f_;
  detail::Image& img_;
};

}  // namespace

// Reads the tar, whatever its compression, entry by entry, and hands each to the applier, which
// works on the image through ImageTree.
void Formatter::Impl::applyLayer(ContentSource& layer, std::string_view name) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  // With this a layer of zero bytes counts as an archive without entries instead of an unknown
  // format.
  archive_read_support_format_empty(in.get());
  Reading reading{&layer};
  // Does not return. The text belongs to the archive, so it is copied into the exception before
  // the archive is freed.
  auto failed = [&](const std::string& what) {
    const char* text = archive_error_string(in.get());
    throw HostError(ErrorCode::internalError, what + ": " + (text ? text : "unknown error"));
  };
  if (archive_read_open(in.get(), &reading, nullptr, readLayer, nullptr) != ARCHIVE_OK) failed("cannot open a layer");
  ImageTree tree(*this);
  layers::Applier<ImageTree> writer(tree, name.empty() ? "(unnamed)" : std::string(name));
  archive_entry* entry = nullptr;
  // An entry read with ARCHIVE_WARN is still usable and is applied. Any other result ends the
  // loop, and only ARCHIVE_EOF among them means the layer was read to its end.
  int rc;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) writer.apply(in.get(), entry);
  if (rc != ARCHIVE_EOF) failed("cannot read a layer");
}

}  // namespace hostservice::ext4
