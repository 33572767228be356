#pragma once
// The one meaning of a layer's entries, for every writer of layers: what replaces what, what an
// opaque marker or a whiteout removes, what a hard link may name, and the limits of names, link
// targets and links. A backend carries it out on its tree (a directory over descriptors, an ext4
// image); nothing here recurses over a tree's depth, and the applier holds no more than the
// directory an entry goes into and the one a walk is in.
//
// A backend `B` gives:
//   B::Dir                     a directory it works in (movable)
//   Key key(const Dir&)        what names that directory while the layer is applied
//   Dir root()
//   optional<Dir> resolve(path)       the directory `path` (below the root) leads to, links
//                                     followed as the container follows them; none where none is
//   optional<Found> lookup(dir, name) what `name` in `dir` is, nothing followed
//   Dir child(dir, name, found)       the directory `name` that lookup found in `dir`
//   Dir makeDirectory(dir, name)      a new directory on the way to an entry (0755, root's)
//   Dir up(dir, parent)               the directory holding `dir`, which is `parent`
//   vector<Child> list(dir)           the names in `dir` a layer may remove
//   remove(dir, name)                 `name` and all below it, nothing followed; no such name is no
//                                     failure
//   removeChild(dir, child)           a name list() gave: a file or an empty directory
//   link(from, fromName, found, dir, name)  a hard link
//   optional<Dir> make(dir, name, exists, made)  the entry (a directory made or set again gives
//                                     itself)
//   whiteout(dir, name), markOpaque(dir)  whiteouts as an overlay reads them
// and throws Failure where a call fails, Refused where the kernel would refuse what a layer
// asks, HostError where its tree fails the layer.
//
// An entry is carried out or fails the layer; none is left out. A name leading out of the root,
// a parent that is a file or a link leading nowhere or to a file (above the entry's directory,
// or that directory itself for what an entry makes), a hard link to nothing, to a directory, to
// a whiteout or to a name this layer whited out, and a kind no file system holds (a socket) fail
// it, as they fail Docker Engine's apply, each with its reason. A whiteout or an opaque marker
// whose directory is no directory (a file, a link leading nowhere or to a file) hides nothing
// and does nothing.

#include "LayerEntries.hpp"

#include <hostservice/detail/Whiteouts.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hostservice::layers {

// A call that failed on an entry: it fails the layer, as the host's failure (internalError) where
// the file system cannot go on (see failsLayer) or where the layer must hold (`fatal`), else as
// the layer's own (RefusedLayer).
struct Failure {
  int error;
  const char* call;
  bool fatal = false;
};

// A file system that cannot take more, and a look-up whose retries ran out, fail the layer.
inline bool failsLayer(int error) {
  return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS || error == EAGAIN;
}

struct Key {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Key&) const = default;
};

enum class Kind { directory, symlink, regular, other };

struct Found {
  Kind kind;
  Key id;
  std::uint64_t links;
};

struct Child {
  std::string name;
  bool directory;
  Key id;
};

// What an entry makes, as the layer gives it.
struct Made {
  archive* in;  // reads a file's data next
  archive_entry* e;
  std::string_view path;  // below the root
  unsigned type;          // AE_IF*
  std::uint32_t uid, gid;
  std::uint16_t perm;
  timespec mtime;
  bool mtimeSet;
  std::string_view linkTarget;
  std::vector<std::pair<std::string, std::string>> attributes;  // files and directories alone
};

template <class B>
class Applier {
 public:
  using Dir = typename B::Dir;

  Applier(B& backend, std::string layer, Whiteouts whiteouts = Whiteouts::apply)
      : b_(backend), layer_(std::move(layer)), whiteouts_(whiteouts) {}

  // Applies one entry, whose data `in` reads next. Throws RefusedLayer for an entry the kernel
  // or Docker Engine would refuse, HostError where the layer cannot be applied.
  void apply(archive* in, archive_entry* e) {
    std::optional<Entry> entry;
    try {
      entry = interpret(e);
      if (!entry) return;  // the root itself, or a name leading out of it
      applyEntry(in, e, *entry);
    } catch (const Refused& r) {
      throw RefusedLayer(layer_, r);
    } catch (const Failure& f) {
      if (f.fatal || failsLayer(f.error))
        throw HostError(ErrorCode::internalError, "cannot apply layer " + layer_ + ": " + shown(entry->name.path) + ": " +
                                                      f.call + ": " + std::strerror(f.error));
      throw RefusedLayer(layer_, Refused(entry->name.path, std::string(f.call) + ": " + std::strerror(f.error)));
    }
  }

 private:
  // What a layer removes must go, or the layer fails: what it hides would show.
  template <class F>
  void mustHold(F&& carryOut) {
    try {
      carryOut();
    } catch (Failure& f) {
      f.fatal = true;
      throw;
    }
  }

  void applyEntry(archive* in, archive_entry* e, const Entry& entry) {
    const std::string& base = entry.name.base;
    const Dir* found = directory(entry.name.parent);
    // A marker in what is no directory hides nothing; anything else needs one.
    if (!found && entry.action != Action::make && entry.action != Action::link) return;
    if (!found) throw Failure{ENOTDIR, "resolve"};
    const Dir& parent = *found;
    const Key at = b_.key(parent);
    switch (entry.action) {
      case Action::nothing:
        return;
      case Action::opaque:
        forget();
        mustHold([&] {
          keepOnlyWritten(cached_);
          if (whiteouts_ == Whiteouts::asOverlay) b_.markOpaque(cached_);
        });
        return;
      case Action::hide:
        forget();
        mustHold([&] {
          b_.remove(cached_, entry.hidden);
          if (whiteouts_ == Whiteouts::asOverlay) b_.whiteout(cached_, entry.hidden);
        });
        if (whiteouts_ == Whiteouts::asOverlay) written_.insert(writtenKey(at, entry.hidden));
        hidden_.insert(writtenKey(at, entry.hidden));
        return;
      case Action::make:
      case Action::link:
        break;
    }

    const bool hardlink = entry.action == Action::link;
    std::optional<Dir> linkParent;
    std::optional<Found> target;
    if (hardlink) {
      if (entry.target.base.starts_with(hostservice::detail::kWhiteout))
        throw Refused(entry.name.path, "hard link to a whiteout");
      linkParent = b_.resolve(entry.target.parent);
      if (linkParent && !hidden_.empty() && hidden_.count(writtenKey(b_.key(*linkParent), entry.target.base)))
        throw Refused(entry.name.path, "hard link to a name its layer whited out");
      if (linkParent) target = b_.lookup(*linkParent, entry.target.base);
      if (!target) throw Failure{ENOENT, "link"};
      if (target->kind == Kind::directory) throw Refused(entry.name.path, "hard link to a directory");
      if (b_.key(*linkParent) == at && entry.target.base == base) {  // itself
        written_.insert(writtenKey(at, base));
        return;
      }
    }
    const auto type = archive_entry_filetype(e);
    const bool directoryEntry = !hardlink && type == AE_IFDIR;
    const char* linkTarget = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    if (!hardlink && type == AE_IFLNK && linkTarget && std::strlen(linkTarget) >= kPathMax)
      throw Refused(entry.name.path, "file name too long");

    // A directory replaces nothing it already is; anything else replaces what is there.
    bool exists = false;
    if (auto existing = b_.lookup(parent, base)) {
      exists = true;
      if (!(directoryEntry && existing->kind == Kind::directory)) {
        if (target && existing->id == target->id) {  // the link is there already
          written_.insert(writtenKey(at, base));
          return;
        }
        if (existing->kind != Kind::regular) forget();  // a directory or link that paths went through
        mustHold([&] { b_.remove(parent, base); });
        exists = false;
      }
    }
    {
      auto key = writtenKey(at, base);
      if (!hidden_.empty()) hidden_.erase(key);
      written_.insert(std::move(key));
    }
    // `parent` is still the cached directory or, once forgotten, still open in it.
    const Dir& into = cached_;

    if (hardlink) {
      // No more names than ext4 holds, whatever the tree would take.
      if (target->links >= ext4::kLinkMax) throw Refused(entry.name.path, "too many links");
      b_.link(*linkParent, entry.target.base, *target, into, base);
      return;
    }
    if (type == AE_IFLNK && (!linkTarget || !*linkTarget)) throw Failure{ENOENT, "symlink"};
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && type != AE_IFCHR && type != AE_IFBLK &&
        type != AE_IFIFO)
      throw Failure{EINVAL, "make"};  // sockets and unknown kinds
    Made made{in,
              e,
              entry.name.path,
              type,
              static_cast<std::uint32_t>(archive_entry_uid(e)),
              static_cast<std::uint32_t>(archive_entry_gid(e)),
              static_cast<std::uint16_t>(archive_entry_perm(e) & 07777),
              timespec{static_cast<time_t>(archive_entry_mtime(e)), archive_entry_mtime_nsec(e)},
              archive_entry_mtime_is_set(e) != 0,
              linkTarget ? std::string_view(linkTarget) : std::string_view(),
              {}};
    if (type == AE_IFREG || type == AE_IFDIR) made.attributes = attributes(e);
    auto dir = b_.make(into, base, exists, made);
    if (dir) {
      // What comes next is most often in it.
      cached_ = std::move(*dir);
      cachedPath_ = entry.name.path;
      cachedValid_ = true;
    }
  }

  // The directory `path` below the root, made (with the directories above it) where missing;
  // none where its last part is no directory (see makeDirectories). The last one looked up is
  // kept until something is removed, as removals may change where a path leads; a forgotten one
  // stays open until another is looked up.
  const Dir* directory(const std::string& path) {
    if (cachedValid_ && cachedPath_ == path) return &cached_;
    auto dir = b_.resolve(path);
    if (!dir) dir = makeDirectories(path);
    if (!dir) return nullptr;
    cached_ = std::move(*dir);
    cachedPath_ = path;
    cachedValid_ = true;
    return &cached_;
  }

  void forget() { cachedValid_ = false; }

  // Walks `path` from the root, making each directory that is missing in the one resolved
  // before it. A file, or a link leading nowhere or to a file, is nothing to go through: none as
  // the last part, a failure of the entry below it. A step costs one look-up in the directory
  // before it; only a link is resolved from the root.
  std::optional<Dir> makeDirectories(const std::string& path) {
    Dir at = b_.root();
    for (std::size_t start = 0; start <= path.size();) {
      const auto slash = path.find('/', start);
      const auto end = slash == std::string::npos ? path.size() : slash;
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (auto found = b_.lookup(at, part)) {
        if (found->kind == Kind::directory) {
          at = b_.child(at, part, *found);
          continue;
        }
        if (found->kind == Kind::symlink) {
          if (auto resolved = b_.resolve(path.substr(0, end))) {
            at = std::move(*resolved);
            continue;
          }
        }
        // A whiteout this layer wrote as an overlay reads it gives way to a directory that hides
        // what it hid.
        if (whiteouts_ == Whiteouts::asOverlay && hidden_.erase(writtenKey(b_.key(at), part))) {
          mustHold([&] { b_.remove(at, part); });
          Dir made = b_.makeDirectory(at, part);
          mustHold([&] { b_.markOpaque(made); });
          at = std::move(made);
          continue;
        }
        if (end == path.size()) return std::nullopt;
        throw Failure{ENOTDIR, "resolve"};
      }
      at = b_.makeDirectory(at, part);
    }
    return at;
  }

  static std::string writtenKey(const Key& dir, std::string_view name) {
    std::string k(sizeof dir.dev + sizeof dir.ino, '\0');
    std::memcpy(k.data(), &dir.dev, sizeof dir.dev);
    std::memcpy(k.data() + sizeof dir.dev, &dir.ino, sizeof dir.ino);
    k += name;
    return k;
  }

  // Removes everything below `top` but what this layer wrote there and the directories that
  // hold some of it. Walks down and up again, one directory held at a time.
  void keepOnlyWritten(const Dir& top) {
    struct Level {
      Key key;
      std::vector<Child> children;
      std::size_t next = 0;
      std::string name;   // in the level above
      bool mine = false;  // written by this layer
      bool kept = false;  // something below stays
    };
    std::vector<Level> levels;
    levels.push_back({b_.key(top), b_.list(top)});
    std::optional<Dir> below;  // where the walk is, once below `top`
    while (true) {
      Level& level = levels.back();
      const Dir& here = below ? *below : top;
      if (level.next < level.children.size()) {
        const Child& child = level.children[level.next++];
        const bool mine = written_.count(writtenKey(level.key, child.name)) > 0;
        if (child.directory) {
          Dir dir = b_.child(here, child.name, Found{Kind::directory, child.id, 0});
          Level next{b_.key(dir), b_.list(dir), 0, child.name, mine};
          below = std::move(dir);
          levels.push_back(std::move(next));
        } else if (!mine) {
          b_.removeChild(here, child);
        } else {
          level.kept = true;
        }
        continue;
      }
      if (levels.size() == 1) return;
      Level done = std::move(levels.back());
      levels.pop_back();
      if (levels.size() == 1) below.reset();
      else below = b_.up(*below, levels.back().key);
      const Dir& parent = below ? *below : top;
      if (!done.mine && !done.kept) b_.removeChild(parent, Child{done.name, true, done.key});
      levels.back().kept = levels.back().kept || done.mine || done.kept;
    }
  }

  B& b_;
  const std::string layer_;
  Whiteouts whiteouts_;
  Dir cached_{};
  std::string cachedPath_;
  bool cachedValid_ = false;
  // What this layer wrote: the directory and the name in it.
  std::unordered_set<std::string> written_;
  // What its whiteouts hid and nothing of it wrote again since.
  std::unordered_set<std::string> hidden_;
};

}  // namespace hostservice::layers
