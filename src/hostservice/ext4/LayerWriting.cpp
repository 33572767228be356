// Image layers written straight into a new image, as a container's root takes them.

#include "Writer.hpp"

#include <LayerEntries.hpp>

#include <hostservice/Error.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <utility>

namespace hostservice::ext4 {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

bool isDirectory(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0x4000; }
bool isSymlink(const ext2_inode_large& inode) { return (inode.i_mode & 0xF000) == 0xA000; }

// Why an entry is left out.
struct LeftOut {};

struct Reading {
  ContentSource* source;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
};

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

class LayerWriter {
 public:
  explicit LayerWriter(Formatter::Impl& formatter) : f_(formatter), img_(formatter.img()) {}

  // Throws layers::Refused for an entry that fails the layer.
  void apply(archive* in, archive_entry* e) {
    auto entry = layers::interpret(e);
    if (!entry) return;  // the root itself, or a name leading out of it
    try {
      applyEntry(in, e, *entry);
    } catch (const LeftOut&) {
    }
  }

 private:
  void applyEntry(archive* in, archive_entry* e, const layers::Entry& entry) {
    const std::string& name = entry.name.path;
    const std::string& base = entry.name.base;
    const ext2_ino_t parent = directory(entry.name.parent, true);
    if (entry.action == layers::Action::nothing) return;
    if (entry.action == layers::Action::opaque) {
      forget();
      keepOnlyWritten(parent);
      return;
    }
    if (entry.action == layers::Action::hide) {
      forget();
      if (ext2_ino_t ino = img_.lookup(parent, entry.hidden)) img_.unlinkEntry(parent, entry.hidden, ino);
      return;
    }

    const bool hardlink = entry.action == layers::Action::link;
    ext2_ino_t target = 0;
    if (hardlink) {
      const ext2_ino_t at = directory(entry.target.parent, false);
      if (at == parent && entry.target.base == base) return;  // itself
      target = img_.lookup(at, entry.target.base);
      if (!target || isDirectory(img_.readInode(target))) throw LeftOut{};
    }
    const auto type = archive_entry_filetype(e);
    const bool directoryEntry = !hardlink && type == AE_IFDIR;

    // A directory replaces nothing it already is; anything else replaces what is there.
    if (ext2_ino_t existing = img_.lookup(parent, base)) {
      const auto inode = img_.readInode(existing);
      if (!(directoryEntry && isDirectory(inode))) {
        if (existing == target) return;  // the link is there already
        if ((inode.i_mode & 0xF000) != 0x8000) forget();  // a directory or link that paths went through
        img_.unlinkEntry(parent, base, existing);
      }
    }
    written_.emplace(parent, base);

    if (hardlink) {
      if (!img_.addHardLink(parent, base, target)) throw layers::Refused(name, "too many links");
      return;
    }
    EntryOptions options;
    options.uid = static_cast<std::uint32_t>(archive_entry_uid(e));
    options.gid = static_cast<std::uint32_t>(archive_entry_gid(e));
    const auto perm = static_cast<std::uint16_t>(archive_entry_perm(e) & 07777);
    if (archive_entry_mtime_is_set(e))
      options.times.modification =
          Timestamp{archive_entry_mtime(e), static_cast<std::uint32_t>(archive_entry_mtime_nsec(e))};
    // Set on files and directories alone.
    if (type == AE_IFREG || type == AE_IFDIR)
      for (auto& [key, value] : layers::attributes(e)) options.extendedAttributes[key] = std::move(value);
    detail::ArchiveSource content(in);
    switch (type) {
      case AE_IFREG:
        options.mode = 0x8000 | perm;
        options.content = &content;
        break;
      case AE_IFDIR:
        options.mode = 0x4000 | perm;
        break;
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(e);
        if (!link || !*link || std::string_view(link).size() >= img_.fs()->blocksize) throw LeftOut{};
        options.mode = 0xA000 | 0777;
        options.linkTarget = link;
        break;
      }
      case AE_IFCHR:
      case AE_IFBLK:
        options.mode = static_cast<std::uint16_t>((type == AE_IFCHR ? 0x2000 : 0x6000) | perm);
        options.deviceMajor = static_cast<std::uint32_t>(archive_entry_rdevmajor(e));
        options.deviceMinor = static_cast<std::uint32_t>(archive_entry_rdevminor(e));
        break;
      case AE_IFIFO:
        options.mode = 0x1000 | perm;
        break;
      default:
        throw LeftOut{};  // sockets and unknown kinds
    }
    const ext2_ino_t made = f_.createAt(parent, base, options, "/" + name);
    if (type == AE_IFDIR) {
      // What comes next is most often in it.
      cachedPath_ = name;
      cached_ = made;
    }
  }

  // The directory `path` below the root, resolved as the container would; with `make`, the
  // directories missing on the way are made (and a file in the way replaced). The last one
  // looked up is kept until something is removed, as removals may change where a path leads.
  ext2_ino_t directory(const std::string& path, bool make) {
    if (cached_ && cachedPath_ == path) return cached_;
    ext2_ino_t dir = resolved(path);
    if (!dir) {
      if (!make) throw LeftOut{};
      dir = makeDirectories(path);
    }
    cachedPath_ = path;
    cached_ = dir;
    return dir;
  }

  void forget() { cached_ = 0; }

  // The directory at `path`, links followed; 0 when there is none.
  ext2_ino_t resolved(const std::string& path) const {
    try {
      ext2_ino_t ino = img_.resolve(path, true);
      return isDirectory(img_.readInode(ino)) ? ino : 0;
    } catch (const HostError& e) {
      if (e.code() == ErrorCode::notFound) return 0;
      throw;
    }
  }

  // Walks `path` from the root, making each directory that is missing in the one resolved
  // before it; a file in the way is replaced, a link leading nowhere or to a file leaves the
  // entry out. A step costs one look-up in the directory before it; only a link is resolved
  // from the root.
  ext2_ino_t makeDirectories(const std::string& path) {
    ext2_ino_t at = EXT2_ROOT_INO;
    for (std::size_t start = 0; start <= path.size();) {
      auto slash = path.find('/', start);
      auto end = slash == std::string::npos ? path.size() : slash;
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (ext2_ino_t existing = img_.lookup(at, part)) {
        const auto inode = img_.readInode(existing);
        if (isDirectory(inode)) {
          at = existing;
          continue;
        }
        if (isSymlink(inode)) {
          at = resolved(path.substr(0, end));
          if (!at) throw LeftOut{};
          continue;
        }
        img_.unlinkEntry(at, part, existing);
      }
      at = img_.makeDirectory(at, part);
    }
    return at;
  }

  // Removes everything below the directory `dir` but what this layer wrote there and the
  // directories that hold some of it; gives whether anything stayed.
  bool keepOnlyWritten(ext2_ino_t dir) {
    bool kept = false;
    for (const auto& child : img_.list(dir, false)) {
      if (dir == EXT2_ROOT_INO && child.name == "lost+found") continue;  // the file system's own
      const bool mine = written_.count({dir, child.name}) > 0;
      if (child.type == FileType::directory) {
        const bool below = keepOnlyWritten(child.inodeNumber);
        if (!mine && !below) img_.unlinkEntry(dir, child.name, child.inodeNumber);
        kept = kept || mine || below;
      } else if (!mine) {
        img_.unlinkEntry(dir, child.name, child.inodeNumber);
      } else {
        kept = true;
      }
    }
    return kept;
  }

  Formatter::Impl& f_;
  detail::Image& img_;
  std::string cachedPath_;
  ext2_ino_t cached_ = 0;
  // What this layer wrote: the directory and the name in it.
  std::set<std::pair<ext2_ino_t, std::string>> written_;
};

}  // namespace

void Formatter::Impl::applyLayer(ContentSource& layer, std::string_view name) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_empty(in.get());
  Reading reading{&layer};
  auto failed = [&](const std::string& what) {
    const char* text = archive_error_string(in.get());
    throw HostError(ErrorCode::internalError, what + ": " + (text ? text : "unknown error"));
  };
  if (archive_read_open(in.get(), &reading, nullptr, readLayer, nullptr) != ARCHIVE_OK) failed("cannot open a layer");
  LayerWriter writer(*this);
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    try {
      writer.apply(in.get(), entry);
    } catch (const layers::Refused& r) {
      throw layers::RefusedLayer(name.empty() ? "(unnamed)" : name, r);
    }
  }
  if (rc != ARCHIVE_EOF) failed("cannot read a layer");
}

}  // namespace hostservice::ext4
