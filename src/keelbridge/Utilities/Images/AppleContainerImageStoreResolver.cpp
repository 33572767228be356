/*
 * Looks up image facts directly in the data directory: descriptor members in stored documents,
 * snapshot records, and the disk space of snapshots. Each look-up first passes its digest through
 * digestHex and uses the result as a path component, so text that is no digest never reaches the
 * file system. JSON is parsed without exceptions and members are type-checked before use, so a
 * damaged record gives an absent result. graphDriver finds the record and leaves its decoding to
 * driverData, which works on text alone; unpackedSize leaves the counting to directorySize.
 */
#include "Utilities/Images/AppleContainerImageStoreResolver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace keelbridge {

namespace {

using Json = nlohmann::json;

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Closes a directory stream (and its descriptor) once.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `name` below the directory `parent` as a directory, never through a symbolic link.
DirHandle openDirectoryAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so after a failure it is still ours
  // to close.
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  return DirHandle(dir);
}

}  // namespace

std::optional<std::string> AppleContainerImageStoreResolver::digestHex(std::string_view digest) {
  // A colon means an algorithm prefix, and sha256 is the only one accepted. The prefixed and the
  // bare spelling give the same result.
  if (digest.find(':') != std::string_view::npos) {
    if (!digest.starts_with("sha256:")) return std::nullopt;
    digest.remove_prefix(7);
  }
  if (digest.size() != 64) return std::nullopt;
  // With only 0-9 and a-f let through, the result holds no slash or dot and stays a single path
  // component. Upper-case digits are refused, not folded.
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(digest);
}

std::optional<std::filesystem::path> AppleContainerImageStoreResolver::blobURL(const std::filesystem::path& appSupportURL,
                                                                                std::string_view digest) {
  auto hex = digestHex(digest);
  if (!hex) return std::nullopt;
  return appSupportURL / "content" / "blobs" / "sha256" / *hex;
}

// The result points into `value`, so it is valid only while that document lives unchanged. An
// object is tested before its members are searched, so an outer match wins over a nested one.
const Json* AppleContainerImageStoreResolver::findDescriptor(const Json& value, std::string_view childDigest) {
  if (value.is_object()) {
    auto digest = value.find("digest");
    if (digest != value.end() && digest->is_string() && digest->get_ref<const std::string&>() == childDigest) return &value;
    for (const auto& member : value) {
      if (const auto* hit = findDescriptor(member, childDigest)) return hit;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (const auto* hit = findDescriptor(element, childDigest)) return hit;
    }
  }
  return nullptr;
}

// `parentDigest` may be bare hex, but `childDigest` is compared as text and must be spelled as in
// the document, prefix included.
std::optional<AppleContainerImageStoreResolver::DescriptorExtras> AppleContainerImageStoreResolver::descriptorExtras(
    const std::filesystem::path& appSupportURL, std::string_view parentDigest, std::string_view childDigest) {
  auto url = blobURL(appSupportURL, parentDigest);
  if (!url) return std::nullopt;
  auto bytes = readWholeFile(*url);
  if (!bytes) return std::nullopt;
  auto parsed = Json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  const auto* hit = findDescriptor(parsed, childDigest);
  if (!hit) return std::nullopt;
  // Copies the strings out, because `hit` points into `parsed`, which is destroyed on return.
  return DescriptorExtras{stringMember(*hit, "data"), stringMember(*hit, "artifactType")};
}

// Decodes in stages: type, source and destination are required throughout; virtiofs and tmpfs are
// then complete, while block and volume also need a format and known cache and sync modes. A
// record that breaks a rule gives nothing, not a partial result.
std::optional<Models::DriverData> AppleContainerImageStoreResolver::driverData(std::string_view snapshotInfo) {
  auto info = Json::parse(snapshotInfo, nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  auto type = stringMember(info, "type");
  auto source = stringMember(info, "source");
  auto destination = stringMember(info, "destination");
  if (!type || !source || !destination) return std::nullopt;
  std::vector<std::string> options;
  // Absent or null options are accepted, but a value that is no array, or one element that is no
  // string, refuses the whole record.
  if (auto it = info.find("options"); it != info.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& option : *it) {
      if (!option.is_string()) return std::nullopt;
      options.push_back(option.get<std::string>());
    }
  }
  Models::DriverData driver;
  driver.Data["Source"] = *source;
  driver.Data["Destination"] = *destination;
  if (!options.empty()) {
    std::string joined;
    // The options "ro" and "nosuid" become "ro,nosuid"; without options the key is left out.
    for (const auto& option : options) joined += (joined.empty() ? "" : ",") + option;
    driver.Data["Options"] = joined;
  }
  if (*type == "virtiofs" || *type == "tmpfs") {
    driver.Name = *type;
    return driver;
  }
  if (*type != "block" && *type != "volume") return std::nullopt;
  auto format = stringMember(info, "format");
  auto cache = stringMember(info, "cache");
  auto sync = stringMember(info, "sync");
  static const std::set<std::string> cacheModes{"on", "off", "auto"}, syncModes{"full", "fsync", "nosync"};
  if (!format || !cache || !sync || !cacheModes.count(*cache) || !syncModes.count(*sync)) return std::nullopt;
  // Here the driver takes its name from the format, not the type: a block record with format
  // "ext4" is named "ext4".
  driver.Name = *format;
  if (*type == "volume") {
    auto name = stringMember(info, "name");
    if (!name) return std::nullopt;
    driver.Data["Volume"] = *name;
  }
  driver.Data["Cache"] = *cache;
  driver.Data["Sync"] = *sync;
  return driver;
}

std::optional<Models::DriverData> AppleContainerImageStoreResolver::graphDriver(const std::filesystem::path& appSupportURL,
                                                                                const Json& descriptor) {
  if (!descriptor.is_object()) return std::nullopt;
  auto digest = stringMember(descriptor, "digest");
  if (!digest) return std::nullopt;
  auto hex = digestHex(*digest);
  if (!hex) return std::nullopt;
  auto text = readWholeFile(appSupportURL / "snapshots" / *hex / "snapshot-info");
  if (!text) return std::nullopt;
  auto driver = driverData(*text);
  if (!driver) return driver;
  // The record names its image relative to the data directory.
  auto source = driver->Data.find("Source");
  // An absolute source stays as it is. An empty one is left alone too, since joining it would name
  // the data directory itself.
  if (source != driver->Data.end() && !source->second.empty() && std::filesystem::path(source->second).is_relative())
    source->second = (appSupportURL / source->second).string();
  return driver;
}

std::int64_t AppleContainerSnapshotResolver::unpackedSize(const std::filesystem::path& appSupportURL,
                                                          std::string_view digest) {
  auto hex = AppleContainerImageStoreResolver::digestHex(digest);
  if (!hex) return 0;
  auto size = directorySize(appSupportURL / "snapshots" / *hex);
  // Compared before the cast, because a value above INT64_MAX would turn negative.
  return size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
}

std::uint64_t directorySize(const std::filesystem::path& dir) {
  // Depth first with one open directory per level: each is opened relative to its parent's
  // descriptor, so a name swapped for a symbolic link during the walk is not followed.
  std::vector<DirHandle> stack;
  // The no-follow rule concerns the last component of `dir`; links earlier in the path are still
  // resolved.
  if (auto root = openDirectoryAt(AT_FDCWD, dir.c_str())) stack.push_back(std::move(root));
  std::uint64_t total = 0;
  while (!stack.empty()) {
    DIR* current = stack.back().get();
    errno = 0;
    const dirent* entry = ::readdir(current);
    if (!entry) {
      // Popping closes this directory, and the walk resumes in its parent, whose stream has kept
      // its position.
      stack.pop_back();
      continue;
    }
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden entries
    struct stat info {};
    // An entry that disappeared since readdir returned it is skipped and the walk goes on.
    if (::fstatat(::dirfd(current), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (auto child = openDirectoryAt(::dirfd(current), entry->d_name)) stack.push_back(std::move(child));
      continue;
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks add
    // 4096 bytes and a sparse file counts only what it occupies.
    total += static_cast<std::uint64_t>(info.st_blocks) * 512u;
  }
  return total;
}

}  // namespace keelbridge
