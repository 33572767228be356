/*
 * Copies one directory tree from an ext4 root file system image into a newly formatted volume
 * image. populate walks the tree twice through walkBelow: contentBytes adds up the room needed,
 * then copyChildren creates the entries in a temporary image. That image replaces the volume only
 * after it is closed and fitted, so an error before then costs just the temporary file. The other
 * public functions find the source image and tell whether a volume is empty or in use; populate
 * calls none of them, so its caller has to ask first.
 */
#include "Utilities/Volumes/VolumeCopyUp.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/HostFacts.hpp"

namespace keelbridge {

namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;

namespace {

// Bound on the links followed while resolving the source path, so a loop of links ends in an
// error.
constexpr int kMaxSymlinks = 40;
// The longest target kept in the inode; the comparison below includes it.
constexpr std::uint64_t kShortLinkLimit = 59;
constexpr const char* kLostFound = "/lost+found";

// Content of one regular file of the root file system image, read as the formatter asks.
class EXT4FileStream final : public ext4::ContentSource {
 public:
  EXT4FileStream(const ext4::Reader& reader, std::string path, std::uint64_t size)
      : reader_(reader), path_(std::move(path)), size_(size) {}

  // Gives the next piece of the file, 0 at its end and -1 when the image cannot be read; the
  // exception itself does not pass into the formatter.
  ssize_t read(void* buffer, std::size_t length) override {
    if (offset_ >= size_ || length == 0) return 0;
    // Never asks for more than the size in the inode: with 100 bytes left, a request for 4096
    // becomes 100.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset_, length));
    std::size_t count = 0;
    try {
      count = reader_.read(path_, offset_, buffer, want, false);
    } catch (...) {
      return -1;
    }
    // Moves on by what was really read, so a short read is continued at the right place.
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

 private:
  const ext4::Reader& reader_;
  std::string path_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

ext4::EntryTimes timestamps(const ext4::Inode& inode) {
  ext4::EntryTimes times;
  times.access = ext4::Timestamp{inode.atime, 0};
  times.modification = ext4::Timestamp{inode.mtime, 0};
  // Zero means that no creation time is recorded; the field is then left unset instead of saying
  // 1970.
  if (inode.crtime != 0) times.creation = ext4::Timestamp{inode.crtime, 0};
  return times;
}

// The mode is passed on with its file type bits. Content or link target are added by copyChildren.
ext4::EntryOptions entryOf(const ext4::Inode& inode) {
  ext4::EntryOptions options;
  options.mode = inode.mode;
  options.times = timestamps(inode);
  options.uid = inode.uid;
  options.gid = inode.gid;
  return options;
}

bool validUTF8(std::string_view s) {
  bool valid = false;
  // Only the verdict is of interest; the converted text is dropped.
  toValidUtf8(s, &valid);
  return valid;
}

// Short targets live in the inode's block area, longer ones in the link's data blocks.
std::optional<std::string> symlinkTarget(const ext4::Inode& inode, const std::string& path,
                                         const ext4::Reader& reader) {
  std::string target;
  if (inode.size <= kShortLinkLimit) {
    target.assign(reinterpret_cast<const char*>(inode.block.data()), static_cast<std::size_t>(inode.size));
  } else {
    try {
      target = reader.readFrom(path, 0, false);
    } catch (...) {
      return std::nullopt;
    }
  }
  // Text that is not valid UTF-8 gives no target, just like a failed read, and the caller skips
  // the link.
  if (!validUTF8(target)) return std::nullopt;
  return target;
}

// `path` (a directory) made the path of its entry `name`.
void descend(std::string& path, const std::string& name) {
  // The root already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
  if (path != "/") path += '/';
  path += name;
}

// Calls `each(from)` for every entry below the directory `source`, depth first, `from` its path;
// it gives whether to go below it. However deep the tree, nothing recurses: a level holds its
// directory's names and how far the walk is in them, and one path grows and shrinks as it goes.
template <class Each>
void walkBelow(const std::string& source, const ext4::Reader& reader, Each each) {
  struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    // Length of this directory's own path, to which the shared path is cut back before the next
    // name is added.
    std::size_t pathLength = 0;
  };
  std::string from = source;
  std::vector<Level> levels;
  levels.push_back({reader.listNames(source, false), 0, from.size()});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    // Following these would lead back to the same directory or its parent, and the walk would not
    // end.
    if (name == "." || name == "..") continue;
    // Drops what the previous name and everything below it left: "/a/b/c" is cut to "/a" before
    // "d" makes it "/a/d".
    from.resize(level.pathLength);
    descend(from, name);
    // Adding a level may move the others in memory, so the reference `level` must not be used
    // after this.
    if (each(from)) levels.push_back({reader.listNames(from, false), 0, from.size()});
  }
}

// A directory is created before the walk goes below it, so the parent of each new entry is already
// there. `linked` maps inode numbers of the source to the first path they were copied to.
void copyChildren(const std::string& source, const ext4::Reader& reader, ext4::Formatter& formatter,
                  const std::string& target, std::map<std::uint32_t, std::string>& linked, spdlog::logger& logger) {
  std::string to;
  walkBelow(source, reader, [&](const std::string& from) {
    to = target;
    // Cuts the source off the path along with the slash after it: with source "/data", "/data/x/y"
    // becomes "x/y". The root is only that slash, hence the 1.
    descend(to, from.substr(source == "/" ? 1 : source.size() + 1));
    const auto stat = reader.stat(from, false);
    const auto& inode = stat.inode;
    // Directories come before the hard link test, because their link count is 2 or more without
    // any hard link.
    if (inode.isDirectory()) {
      formatter.create(to, entryOf(inode));
      return true;
    } else if (inode.linksCount >= 2 && linked.count(stat.inodeNumber)) {
      formatter.link(to, linked.at(stat.inodeNumber));
      return false;
    } else if (inode.isRegular()) {
      EXT4FileStream stream(reader, from, inode.size);
      auto options = entryOf(inode);
      // The options point at the local stream, so they are good only for the create call in this
      // block.
      options.content = &stream;
      formatter.create(to, options);
    } else if (inode.isSymlink()) {
      auto linkTarget = symlinkTarget(inode, from, reader);
      if (!linkTarget) {
        logger.warn("[volume-copyup] unreadable symlink skipped: {}", from);
        return false;
      }
      auto options = entryOf(inode);
      options.linkTarget = std::move(*linkTarget);
      formatter.create(to, options);
    } else {
      logger.warn("[volume-copyup] unsupported file type not copied: {}", from);
      return false;
    }
    // Reached only after an entry was created; skipped ones return earlier, so a later link cannot
    // name a path that was not copied.
    if (inode.linksCount >= 2) linked[stat.inodeNumber] = to;
    return false;
  });
}

// Bytes the files below `source` take, a block for each entry besides.
std::uint64_t contentBytes(const std::string& source, const ext4::Reader& reader) {
  constexpr std::uint64_t block = ext4::kBlockSize;
  std::uint64_t total = 0;
  walkBelow(source, reader, [&](const std::string& from) {
    const auto inode = reader.stat(from, false).inode;
    total += block;
    // Rounds up to whole blocks: with 4096-byte blocks a file of 5000 bytes counts 8192, plus 4096
    // for its entry. A hard-linked file is counted under each of its names, so the sum may exceed
    // the need.
    if (inode.isRegular()) total += (inode.size + block - 1) / block * block;
    return inode.isDirectory();
  });
  return total;
}

std::string temporaryName() {
  // One generator per thread, so calls running in parallel share no state, and the random names
  // keep their temporary files apart.
  thread_local boost::uuids::random_generator generator;
  auto id = boost::uuids::to_string(generator());
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "copyup-" + id + ".img";
}

}  // namespace

std::optional<fs::path> VolumeCopyUp::imageFilesystem(const std::string& containerId, const fs::path& appSupportPath) {
  try {
    const auto text = AtomicFile::read(appSupportPath / "containers" / containerId / "runtime-configuration.json");
    const auto json = nlohmann::json::parse(text);
    // A missing key or a value of another type throws, and the handler below turns that into no
    // result.
    fs::path source = json.at("containerRootFilesystem").at("source").get<std::string>();
    if (source.empty()) return std::nullopt;
    if (source.is_relative()) source = appSupportPath / source;  // relative to the data directory
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return std::nullopt;
    return source;
  } catch (...) {
    return std::nullopt;
  }
}

bool VolumeCopyUp::isEmpty(const fs::path& volumeImagePath) {
  try {
    ext4::Reader reader(volumeImagePath);
    for (const auto& name : reader.listNames("/", true))
      if (name != "." && name != ".." && name != "lost+found") return false;
    return true;
  } catch (...) {
    return false;
  }
}

bool VolumeCopyUp::isAttached(const fs::path& volumeImagePath, const fs::path& sysBlock) {
  std::error_code ec;
  // The kernel reports the resolved path of the backing file, so links in the given path are
  // resolved before comparing. If that fails, the path is compared as given.
  auto image = fs::weakly_canonical(volumeImagePath, ec);
  if (ec) image = volumeImagePath;
  // A directory that cannot be opened gives an empty loop through the error code, and the answer
  // is then false.
  for (const auto& device : fs::directory_iterator(sysBlock, ec)) {
    if (!device.path().filename().string().starts_with("loop")) continue;
    std::string backing;
    try {
      backing = AtomicFile::read(device.path() / "loop" / "backing_file");
    } catch (...) {
      continue;  // not attached
    }
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (backing == image.string()) return true;
  }
  return false;
}

void VolumeCopyUp::populate(const fs::path& volumeImagePath, const fs::path& fromRootfs, std::string_view sourcePath,
                            spdlog::logger& logger) {
  ext4::Reader reader(fromRootfs);
  std::string source(sourcePath);
  if (!source.starts_with('/')) source.insert(source.begin(), '/');

  std::optional<ext4::Stat> sourceDirectory;
  bool resolved = false;
  // A source path that does not resolve is no error: sourceDirectory stays empty, and so does the
  // new image.
  try {
    reader.resolve(source, true, kMaxSymlinks);
    resolved = true;
  } catch (...) {
  }
  if (resolved) {
    auto stat = reader.stat(source, true);
    if (stat.inode.isDirectory()) sourceDirectory = stat;
  }

  // The content and a little room, allocated whole; the volume's size limit carries over.
  if (!fs::exists(volumeImagePath))
    throw fs::filesystem_error("no volume image", volumeImagePath, std::make_error_code(std::errc::no_such_file_or_directory));
  const auto temporary = volumeImagePath.parent_path() / temporaryName();
  try {
    // The size has to be known before the formatter is opened, since its options depend on it.
    const auto bytes = sourceDirectory ? contentBytes(source, reader) : 0;
    ext4::Formatter formatter(temporary, ext4::replacementImageOptions(bytes, temporary, volumeImagePath));
    if (sourceDirectory) {
      // The walk starts below the source, so the root's own owner, mode and times are set here.
      formatter.create("/", entryOf(sourceDirectory->inode));
      std::map<std::uint32_t, std::string> linked;
      copyChildren(source, reader, formatter, "/", linked, logger);
    }
    formatter.remove(kLostFound, false);
    formatter.close();
    ext4::fitReplacement(temporary, volumeImagePath);
    AtomicFile::install(temporary, volumeImagePath);
  } catch (...) {
    // The removal reports into an error code, so it cannot replace the exception that is passed
    // on.
    std::error_code ec;
    fs::remove(temporary, ec);
    throw;
  }
}

}  // namespace keelbridge
