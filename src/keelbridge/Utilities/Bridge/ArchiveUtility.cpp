#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Server/SafePath.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>

namespace keelbridge {

namespace fs = std::filesystem;
using hostservice::UniqueFd;

namespace {

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

constexpr std::size_t kReadBlock = 128 * 1024;
// An extraction reads its archive in 64 KiB blocks: no slower, and a block that small comes
// from the allocator's pools instead of being mapped and unmapped for every archive.
constexpr std::size_t kExtractBlock = 64 * 1024;

// `path` without its last component ("/a/b" gives "/a"); `path` is absolute and has no
// trailing slash.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string archiveText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

[[noreturn]] void fail(ArchiveUtilityError::Kind kind, std::string detail) {
  throw ArchiveUtilityError(kind, std::move(detail));
}

// The target of a link at `linkRelative` stays inside the archived tree.
bool linkStaysInside(const fs::path& linkRelative, const std::string& target) {
  std::string_view t = target;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  auto joined = (linkRelative.parent_path() / fs::path(t)).lexically_normal();
  auto first = joined.begin();
  return first == joined.end() || *first != "..";
}

void setBirthtime(struct archive_entry* entry, int dirfd, const char* name) {
  struct statx sx{};
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    archive_entry_set_birthtime(entry, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

// Writes one object of the tree; false when it is left out.
void writeObject(struct archive* out, const fs::path& absolute, const std::string& name, const fs::path& relative,
                 std::vector<char>& buffer) {
  struct stat st{};
  if (::lstat(absolute.c_str(), &st) != 0) fail(ArchiveUtilityError::Kind::archiveWriteFailed, absolute.string() + ": " + std::strerror(errno));
  UniqueFd file;
  std::string linkTarget;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    linkTarget = fs::read_symlink(absolute, ec).string();
    if (ec) fail(ArchiveUtilityError::Kind::archiveWriteFailed, absolute.string() + ": " + ec.message());
    if (!linkStaysInside(relative, linkTarget)) return;
  } else if (S_ISREG(st.st_mode)) {
    // The object may have been swapped for a link since the enumeration: never follow one.
    file = UniqueFd(::open(absolute.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) fail(ArchiveUtilityError::Kind::archiveWriteFailed, absolute.string() + ": " + std::strerror(errno));
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  } else if (!S_ISDIR(st.st_mode)) {
    return;
  }

  Entry entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_unset_ctime(entry.get());
  archive_entry_set_nlink(entry.get(), 1);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  setBirthtime(entry.get(), AT_FDCWD, absolute.c_str());
  if (S_ISLNK(st.st_mode)) archive_entry_copy_symlink(entry.get(), linkTarget.c_str());
  if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
  if (archive_write_header(out, entry.get()) < ARCHIVE_WARN) fail(ArchiveUtilityError::Kind::archiveWriteFailed, archiveText(out));
  if (!file) return;
  auto remaining = static_cast<std::uint64_t>(st.st_size);
  while (remaining > 0) {
    auto n = ::read(file.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), remaining));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(ArchiveUtilityError::Kind::archiveWriteFailed, absolute.string() + ": " + std::strerror(errno));
    if (n == 0) break;  // shrank meanwhile: the writer pads the entry
    if (archive_write_data(out, buffer.data(), static_cast<std::size_t>(n)) < 0)
      fail(ArchiveUtilityError::Kind::archiveWriteFailed, archiveText(out));
    remaining -= static_cast<std::uint64_t>(n);
  }
}

// A component before the last of `relative` below `root` is a symbolic link.
bool reachedThroughLink(const fs::path& root, const std::string& relative) {
  std::string prefix = root.string();
  std::size_t pos = 0;
  for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', pos)) {
    prefix += '/';
    prefix.append(relative, pos, slash - pos);
    pos = slash + 1;
    struct stat st{};
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

bool isDeviceLike(mode_t type) { return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK; }

}  // namespace

ArchiveUtilityError::ArchiveUtilityError(Kind kind, std::string detail, std::vector<std::string> rejected)
    : std::runtime_error([&] {
        std::string text{kindName(kind)};
        if (!detail.empty()) text += ": " + detail;
        for (std::size_t i = 0; i < rejected.size(); ++i) text += (i ? ", " : ": ") + rejected[i];
        return text;
      }()),
      kind_(kind),
      detail_(std::move(detail)),
      rejected_(std::move(rejected)) {}

std::string_view ArchiveUtilityError::kindName(Kind kind) {
  switch (kind) {
    case Kind::archiveCreationFailed: return "archiveCreationFailed";
    case Kind::archiveReadFailed: return "archiveReadFailed";
    case Kind::archiveWriteFailed: return "archiveWriteFailed";
    case Kind::rejectedArchiveEntries: return "rejectedArchiveEntries";
    case Kind::invalidPath: return "invalidPath";
  }
  return "archiveError";
}

void ArchiveUtility::create(const fs::path& tarPath, const fs::path& from) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) throw ArchiveUtilityError(ArchiveUtilityError::Kind::invalidPath);

  WriteArchive out(archive_write_new(), archive_write_free);
  if (!out || archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(out.get()) != ARCHIVE_OK)
    fail(ArchiveUtilityError::Kind::archiveCreationFailed, out ? archiveText(out.get()) : "out of memory");
  // Replace, never write through, whatever stands at the path.
  ::unlink(tarPath.c_str());
  UniqueFd fd(::open(tarPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) fail(ArchiveUtilityError::Kind::archiveCreationFailed, tarPath.string() + ": " + std::strerror(errno));
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open_fd(out.get(), fd.get()) != ARCHIVE_OK)
    fail(ArchiveUtilityError::Kind::archiveCreationFailed, archiveText(out.get()));

  std::vector<char> buffer(kReadBlock);
  writeObject(out.get(), from, "./", fs::path("."), buffer);
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) fail(ArchiveUtilityError::Kind::archiveWriteFailed, from.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto relative = it->path().lexically_relative(from);
    writeObject(out.get(), it->path(), relative.generic_string(), relative, buffer);
  }
  if (ec) fail(ArchiveUtilityError::Kind::archiveWriteFailed, from.string() + ": " + ec.message());
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail(ArchiveUtilityError::Kind::archiveWriteFailed, archiveText(out.get()));
}

namespace {

// What an extraction made, parents before children, and the directories known to be real (no
// link), found or made by it.
class ExtractedTree {
 public:
  explicit ExtractedTree(const fs::path& root) : realDirectories{root.string()} {}

  // Readies `target` for an entry: false when something before its last component is a link
  // or no directory, or cannot be looked at. A link at `target` itself is removed, never
  // written through.
  bool prepare(const std::string& target, bool directory) {
    const auto parent = parentOf(target);
    bool fresh = false;  // the parent is still to be made, so the target cannot exist
    if (!realDirectories.count(parent)) {
      // Down from the deepest directory known to be real (the root is), every component
      // must be a directory of its own (lstat: a link on the way is refused, not followed);
      // from the first missing one on, nothing exists yet.
      auto known = parentOf(parent);
      while (!realDirectories.count(known)) known = parentOf(known);
      for (auto at = known.size(); at < parent.size();) {
        auto next = std::min(parent.find('/', at + 1), parent.size());
        auto path = parent.substr(0, next);
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return false;
          realDirectories.insert(std::move(path));
          at = next;
          continue;
        }
        if (errno != ENOENT) return false;
        for (;;) {
          created.push_back(path);
          realDirectories.insert(path);
          if (next == parent.size()) break;
          next = std::min(parent.find('/', next + 1), parent.size());
          path = parent.substr(0, next);
        }
        fresh = true;
        break;
      }
    }
    if (!directory && realDirectories.count(target)) forget(target);
    struct stat st{};
    if (!fresh) {
      if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          ::unlink(target.c_str());
        } else {
          if (directory && S_ISDIR(st.st_mode)) realDirectories.insert(target);
          return true;
        }
      } else if (errno != ENOENT) {
        return false;
      }
    }
    created.push_back(target);
    if (directory) realDirectories.insert(target);
    return true;
  }

  // A damaged archive takes this away again, so that a failed extraction leaves no partial tree
  // behind (files it replaced cannot come back).
  std::vector<std::string> created;

 private:
  void forget(const std::string& path) {
    auto below = path + "/";
    std::erase_if(realDirectories, [&](const std::string& p) { return p == path || p.starts_with(below); });
  }

  std::unordered_set<std::string> realDirectories;
};

}  // namespace

void ArchiveUtility::extract(const fs::path& tarPath, const fs::path& to) {
  struct stat st{};
  if (::stat(tarPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) throw ArchiveUtilityError(ArchiveUtilityError::Kind::invalidPath);
  fs::create_directories(to);
  // The root without links, so that the link checks below see only what the archive made.
  const auto root = fs::canonical(to);

  ReadArchive in(archive_read_new(), archive_read_free);
  if (!in) fail(ArchiveUtilityError::Kind::archiveCreationFailed, "out of memory");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  if (archive_read_open_filename(in.get(), tarPath.c_str(), kExtractBlock) != ARCHIVE_OK)
    fail(ArchiveUtilityError::Kind::archiveCreationFailed, archiveText(in.get()));

  WriteArchive disk(archive_write_disk_new(), archive_write_free);
  if (!disk) fail(ArchiveUtilityError::Kind::archiveCreationFailed, "out of memory");
  // No owners: a set-id file owned by root must never appear on the host. Links on the way
  // to an entry are checked below (prepare), remembering the directories already seen;
  // libarchive's own link check walks every component of every entry and halves the speed.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::vector<std::string> rejected;
  std::size_t named = 0;
  ExtractedTree tree(root);
  auto& created = tree.created;
  auto readFailure = [&](struct archive* a) {
    auto text = archiveText(a);
    archive_write_close(disk.get());
    // Closing gave the directories their archived modes: one without write or search
    // permission for its owner must not keep its entries from going.
    for (const auto& path : created) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::remove(it->c_str());
    fail(ArchiveUtilityError::Kind::archiveReadFailed, text);
  };

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) readFailure(in.get());
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    if (!name.empty()) ++named;

    auto type = archive_entry_filetype(entry);
    auto relative = ArchiveUtility::relativeEntryName(name);
    // A hard link's own type is whatever the format gives it (often none).
    bool hardlink = archive_entry_hardlink(entry) != nullptr;
    bool acceptable = relative && !isDeviceLike(type) &&
                      (hardlink || type == AE_IFDIR || type == AE_IFREG || type == AE_IFLNK);
    if (acceptable && relative->empty() && (hardlink || type != AE_IFDIR)) acceptable = false;  // no final component
    std::optional<std::string> hardlinkRelative;
    if (acceptable && hardlink) {
      hardlinkRelative = ArchiveUtility::relativeEntryName(archive_entry_hardlink(entry));
      if (!hardlinkRelative || hardlinkRelative->empty() || reachedThroughLink(root, *hardlinkRelative)) acceptable = false;
    }
    if (!acceptable) {
      rejected.push_back(name);
      if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) readFailure(in.get());
      continue;
    }
    if (relative->empty()) {  // "./": the root exists already
      if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) readFailure(in.get());
      continue;
    }

    const auto target = (root / *relative).string();
    // A path the kernel takes no call on is refused as it is, before its directories are noted.
    if (target.size() >= PATH_MAX) {
      rejected.push_back(name);
      if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) readFailure(in.get());
      continue;
    }
    archive_entry_copy_pathname(entry, target.c_str());
    if (hardlinkRelative) archive_entry_copy_hardlink(entry, (root / *hardlinkRelative).c_str());
    if (!tree.prepare(target, type == AE_IFDIR && !hardlink)) {
      rejected.push_back(name);
      if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) readFailure(in.get());
      continue;
    }
    r = archive_write_header(disk.get(), entry);
    if (r < ARCHIVE_WARN) {
      if (r == ARCHIVE_FATAL) readFailure(disk.get());
      rejected.push_back(name);
      if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) readFailure(in.get());
      continue;
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) readFailure(in.get());
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) readFailure(disk.get());
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) rejected.push_back(name);
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) fail(ArchiveUtilityError::Kind::archiveReadFailed, archiveText(disk.get()));
  if (named == 0) fail(ArchiveUtilityError::Kind::archiveReadFailed, "the archive holds no entry");
  if (!rejected.empty()) throw ArchiveUtilityError(ArchiveUtilityError::Kind::rejectedArchiveEntries, {}, std::move(rejected));
}

std::optional<std::string> ArchiveUtility::relativeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  for (auto part : SafePath::components(name)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::optional<std::string> ArchiveUtility::imagePath(std::string_view name, std::string_view destinationPath) {
  if (name.empty()) return std::nullopt;
  auto inside = hostservice::ext4::normalizeImagePath("/" + std::string(name), /*clampAtRoot=*/false);
  if (!inside) return std::nullopt;
  auto destination = hostservice::ext4::normalizeImagePath(destinationPath).value_or("/");
  if (destination == "/") return inside;
  return *inside == "/" ? destination : destination + *inside;
}

namespace {

// Content of the current entry, read straight from the archive into the formatter's buffer.
class EntryContent : public hostservice::ext4::ContentSource {
 public:
  explicit EntryContent(struct archive* in) : in_(in) {}
  ssize_t read(void* buffer, std::size_t length) override {
    auto n = archive_read_data(in_, buffer, length);
    if (n < 0) failed_ = true;
    return n < 0 ? -1 : n;
  }
  bool failed() const { return failed_; }

 private:
  struct archive* in_;
  bool failed_ = false;
};

hostservice::ext4::Timestamp stamp(std::int64_t seconds, long nanoseconds) {
  return {seconds, static_cast<std::uint32_t>(nanoseconds)};
}

}  // namespace

void ArchiveUtility::unpack(const fs::path& tarPath, hostservice::ext4::Formatter& formatter,
                            std::string_view destinationPath) {
  using hostservice::ErrorCode;
  using hostservice::HostError;
  namespace ext4 = hostservice::ext4;

  ReadArchive in(archive_read_new(), archive_read_free);
  if (!in) fail(ArchiveUtilityError::Kind::archiveCreationFailed, "out of memory");
  archive_read_support_filter_none(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_format_empty(in.get());
  if (archive_read_open_filename(in.get(), tarPath.c_str(), kReadBlock) != ARCHIVE_OK)
    fail(ArchiveUtilityError::Kind::archiveCreationFailed, archiveText(in.get()));

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) fail(ArchiveUtilityError::Kind::archiveReadFailed, archiveText(in.get()));
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName || !*rawName) continue;
    auto path = imagePath(rawName, destinationPath);
    if (!path) throw HostError(ErrorCode::invalidArgument, std::string("archive entry ") + rawName + " leaves the destination");

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto existing = imagePath(hardlink, destinationPath);
      if (!existing) throw HostError(ErrorCode::invalidArgument, std::string("hard link ") + rawName + " points outside the destination");
      formatter.link(*path, *existing);
      continue;
    }

    auto type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) continue;

    ext4::EntryOptions options;
    options.mode = static_cast<std::uint16_t>(type | (archive_entry_perm(entry) & 07777));
    if (archive_entry_atime_is_set(entry)) options.times.access = stamp(archive_entry_atime(entry), archive_entry_atime_nsec(entry));
    if (archive_entry_mtime_is_set(entry)) options.times.modification = stamp(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    if (archive_entry_birthtime_is_set(entry)) options.times.creation = stamp(archive_entry_birthtime(entry), archive_entry_birthtime_nsec(entry));
    options.uid = static_cast<std::uint32_t>(archive_entry_uid(entry));
    options.gid = static_cast<std::uint32_t>(archive_entry_gid(entry));
    archive_entry_xattr_reset(entry);
    const char* xname = nullptr;
    const void* xvalue = nullptr;
    std::size_t xsize = 0;
    while (archive_entry_xattr_next(entry, &xname, &xvalue, &xsize) == ARCHIVE_OK)
      options.extendedAttributes[xname] = std::string(static_cast<const char*>(xvalue), xsize);

    EntryContent content(in.get());
    if (type == AE_IFLNK) {
      if (const char* target = archive_entry_symlink(entry)) options.linkTarget = target;
      else options.linkTarget = std::string();
    } else if (type == AE_IFREG) {
      options.content = &content;
    }
    try {
      formatter.create(*path, options);
    } catch (...) {
      if (content.failed()) fail(ArchiveUtilityError::Kind::archiveReadFailed, archiveText(in.get()));
      throw;
    }
    if (content.failed()) fail(ArchiveUtilityError::Kind::archiveReadFailed, archiveText(in.get()));
  }
}

}  // namespace keelbridge
