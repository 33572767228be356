#pragma once
// An open ext4 file system and the path and inode operations that the reader and the
// formatter share (internal to hs_ext4).

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <ext2fs/ext2fs.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hostservice::ext4::detail {

[[noreturn]] void throwExt2(errcode_t code, const std::string& what);
inline void check(errcode_t code, const std::string& what) {
  if (code) throwExt2(code, what);
}

// Path components of a path inside an image; "." dropped, ".." kept.
std::vector<std::string> splitPath(std::string_view path);

// Walks `pending` (the components still to walk, last one first) down from `root`, ".." going
// up but never above it, symbolic links followed (the last one only with `followLast`), at most
// `maxLinks` of them. `isDirectory(ino)` tells a directory; `child(dir, name)` gives the entry's
// inode, or 0 when there is none; `linkTarget(ino)` gives a symbolic link's target, or nothing
// for any other file.
template <class IsDirectory, class Child, class LinkTarget>
ext2_ino_t walkPath(ext2_ino_t root, std::vector<std::string> pending, bool followLast, int maxLinks,
                    const std::string& original, IsDirectory isDirectory, Child child, LinkTarget linkTarget) {
  std::vector<ext2_ino_t> stack{root};
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    if (!isDirectory(stack.back()))
      throw HostError(ErrorCode::notFound, "not a directory on the way to " + original);
    const ext2_ino_t ino = child(stack.back(), name);
    if (!ino) throw HostError(ErrorCode::notFound, "no such file or directory: " + original);
    if (!pending.empty() || followLast) {
      if (std::optional<std::string> target = linkTarget(ino)) {
        if (++links > maxLinks) throw HostError(ErrorCode::notFound, "too many levels of symbolic links: " + original);
        if (!target->empty() && target->front() == '/') stack.resize(1);
        auto more = splitPath(*target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(*it);
        continue;
      }
    }
    stack.push_back(ino);
  }
  return stack.back();
}

// What the reader and the tar export read: one image, or a container's layers seen as one.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual ext2_ino_t root() const { return EXT2_ROOT_INO; }
  virtual ext2_inode_large readInode(ext2_ino_t ino) const = 0;
  virtual Inode toInode(const ext2_inode_large& raw) const = 0;
  virtual ext2_ino_t resolve(std::string_view path, bool followLast, int maxLinks = kMaxSymlinks) const = 0;
  virtual std::string readLink(ext2_ino_t ino, const ext2_inode_large& inode) const = 0;
  virtual std::size_t read(ext2_ino_t ino, std::uint64_t offset, void* buffer, std::size_t length) const = 0;
  // Writes the file's bytes from `offset`, `length` of them or up to its end, into the pipe
  // `pipe` without reading them into memory (spliced from the image file); the bytes written.
  // None, with nothing written, where the tree cannot: the caller reads them instead.
  virtual std::optional<std::size_t> splice(ext2_ino_t, std::uint64_t, std::size_t, int) const { return std::nullopt; }
  virtual std::vector<DirectoryEntry> list(ext2_ino_t dir, bool includeDots) const = 0;
  virtual ExtendedAttributes xattrs(ext2_ino_t ino) const = 0;
};

// Visits the entries below a directory depth first, in directory order, without recursion: a level
// holds its directory's listing, how far the walk is in it and the caller's `State` for it (what
// its entries are named or written below), never a path. `entries` is the top directory's listing,
// `list(ino)` gives another's; `visit(state, entry, top)` takes one entry (`top`: of the top
// directory) and gives the State of the level below it when the walk is to go into it.
template <class State, class List, class Visit>
void walkDepthFirst(State state, std::vector<DirectoryEntry> entries, List list, Visit visit) {
  struct Level {
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
    State state;
  };
  std::vector<Level> levels;
  levels.push_back({std::move(entries), 0, std::move(state)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const DirectoryEntry& entry = level.entries[level.next++];
    const ext2_ino_t ino = entry.inodeNumber;
    std::optional<State> below = visit(std::as_const(level.state), entry, levels.size() == 1);
    if (below) levels.push_back({list(ino), 0, std::move(*below)});
  }
}

class Image : public Tree {
 public:
  // `runs`: a writable image's block bitmap is kept as a tree of runs, which marks or clears a
  // long run of blocks at once.
  Image(const std::filesystem::path& file, bool writable, bool runs = false);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  ext2_filsys fs() const { return fs_; }
  void close();  // flushes a writable image

  ext2_inode_large readInode(ext2_ino_t ino) const override;
  void writeInode(ext2_ino_t ino, ext2_inode_large& inode);
  Inode toInode(const ext2_inode_large& raw) const override;

  // 0 when `name` is not in `dir`. A writable image keeps the names of a large directory it
  // looked up in memory, as its own writes change them.
  ext2_ino_t lookup(ext2_ino_t dir, std::string_view name) const;
  // Resolves a path from the root; intermediate links followed, the last one when asked.
  // Throws notFound.
  ext2_ino_t resolve(std::string_view path, bool followLast, int maxLinks = kMaxSymlinks) const override;
  // The directory that will hold the last component of `path`, and that component.
  // Links in the parent are followed; missing directories are created when `create`.
  std::pair<ext2_ino_t, std::string> parentOf(std::string_view path, bool create);

  std::string readLink(ext2_ino_t ino, const ext2_inode_large& inode) const override;
  std::size_t read(ext2_ino_t ino, std::uint64_t offset, void* buffer, std::size_t length) const override;
  std::optional<std::size_t> splice(ext2_ino_t ino, std::uint64_t offset, std::size_t length, int pipe) const override;
  std::vector<DirectoryEntry> list(ext2_ino_t dir, bool includeDots) const override;
  ExtendedAttributes xattrs(ext2_ino_t ino) const override;

  // Writing. Names are added at the end of a directory (in its last block, or one added after
  // it): the cost of an entry does not grow with the directory.
  ext2_ino_t makeDirectory(ext2_ino_t parent, const std::string& name);
  ext2_ino_t makeSymlink(ext2_ino_t parent, const std::string& name, const std::string& target);
  // Removes one name; frees the inode (and a directory's content) when no name is left. Holds
  // no more than the names on the way down, however deep the directory goes.
  void unlinkEntry(ext2_ino_t parent, const std::string& name, ext2_ino_t ino);
  void addLink(ext2_ino_t parent, const std::string& name, ext2_ino_t ino, int fileType);
  // Adds one more name for the file `ino` (no directory) and counts it; false, with nothing
  // changed, when it has as many as ext4 holds.
  bool addHardLink(ext2_ino_t parent, const std::string& name, ext2_ino_t ino);
  void setXattrs(ext2_ino_t ino, const ExtendedAttributes& attrs);
  // Removes one name and nothing else (the inode keeps its count).
  void removeName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino);

 private:
  ext2_ino_t walk(std::vector<std::string> pending, bool followLast, int maxLinks, bool create,
                  const std::string& original) const;
  // Visits the runs of an extent-mapped file's range [offset, offset + length), cut at its end,
  // in order: each run's offset in the file, its size and where it lies in the image file (none
  // for a hole or an unwritten extent, which read as zeros). The range's size; none when the
  // file is not mapped that way, the image cannot be read so, or a visit returned false.
  using RunVisitor = std::function<bool(std::uint64_t at, std::size_t size, std::optional<off_t> in)>;
  std::optional<std::size_t> forEachRun(ext2_ino_t ino, std::uint64_t offset, std::size_t length,
                                        const RunVisitor& visit) const;
  // A read of an extent-mapped file straight from the image file, a run of blocks per
  // extent; none when the file is not mapped that way or the image cannot be read so.
  std::optional<std::size_t> readMapped(ext2_ino_t ino, std::uint64_t offset, char* buffer, std::size_t length) const;
  void freeInode(ext2_ino_t ino, ext2_inode_large& inode);
  // Adds the name in the directory's last block, or in one added after it; false where the
  // directory is not a plain list of names this way can write (the library's link does it).
  bool appendName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino, int fileType);
  void noteName(ext2_ino_t parent, const std::string& name, ext2_ino_t ino);
  // Removes one name of a file or an empty directory.
  void unlinkOne(ext2_ino_t parent, const std::string& name, ext2_ino_t ino);

  ext2_filsys fs_ = nullptr;
  bool writable_ = false;
  std::string name_;
  int data_ = -1;  // the image file, read-only images only
  // Of large directories a writable image looked up: their names and inodes.
  mutable std::unordered_map<ext2_ino_t, std::unordered_map<std::string, ext2_ino_t>> names_;
  // Of directories past the links ext4 counts (counted 1) that lost a subdirectory: how many
  // they hold.
  std::unordered_map<ext2_ino_t, std::uint32_t> subdirectories_;
};

// Writes the whole file system as a pax tar (see Reader::exportTar).
void exportTar(const Tree& tree, const std::filesystem::path& tarFile);
// Writes one object and what lies below it (see Reader::exportTree).
void exportTree(const Tree& tree, ext2_ino_t ino, const std::string& name, const std::filesystem::path& tarFile,
                const TreeExportOptions& options);
// The same into an open descriptor, which stays open.
void exportTree(const Tree& tree, ext2_ino_t ino, const std::string& name, int fd, const TreeExportOptions& options);
// The same through a sink of its blocks.
void exportTree(const Tree& tree, ext2_ino_t ino, const std::string& name, const Reader::TarSink& write,
                const TreeExportOptions& options);

// A copy at `image` of the template of `kind` and `size` (its sizes, as text) in `templates`
// (written by `make` at the path it is given when missing), with a file system identifier of its
// own. A template's name carries kFormatterVersion: one an older formatter made is never used,
// and goes once this version's is made.
void copyTemplate(const std::filesystem::path& image, const std::filesystem::path& templates, const std::string& kind,
                  const std::string& size, const std::function<void(const std::filesystem::path&)>& make);

// The tree a reader of `file` reads: the image itself, or, for a container's upper layer
// (makeUpperImage), that layer over the image it names.
std::unique_ptr<Tree> openTree(const std::filesystem::path& file);

int fileTypeOfMode(std::uint16_t mode);
void setTime(std::uint32_t& seconds, std::uint32_t& extra, const Timestamp& t);
Timestamp getTime(std::uint32_t seconds, std::uint32_t extra, bool hasExtra);

}  // namespace hostservice::ext4::detail
