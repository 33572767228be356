/*
 * Works through the image index tree depth first and keeps the descriptors whose blobs are
 * present. pruneManifestsWithMissingBlobs decodes index.json and hands each entry to one Pruner,
 * where prune guards depth, cycles and repeats, and evaluate judges the blob and calls prune for
 * the children of a nested index. A nested index that lost or changed a child is encoded again
 * under a new digest, which the level above then sees as a change of its own. Blobs are therefore
 * written from the bottom up, before any index that names them.
 */
#include "Utilities/Bridge/OCILayoutPruner.hpp"

#include "Utilities/Bridge/DockerContainerID.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/oci/Platform.hpp>
#include <hostservice/oci/Types.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace keelbridge {

namespace fs = std::filesystem;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::UniqueFd;
using json = nlohmann::json;

namespace {

constexpr std::string_view kOciIndexType = "application/vnd.oci.image.index.v1+json";

bool isManifestType(std::string_view t) {
  return t == "application/vnd.oci.image.manifest.v1+json" || t == "application/vnd.docker.distribution.manifest.v2+json";
}
bool isIndexType(std::string_view t) {
  return t == kOciIndexType || t == "application/vnd.docker.distribution.manifest.list.v2+json";
}

// The optional members tell an absent field from an empty one, so encode can leave absent ones
// out. A rewritten index carries just these fields; another property that must survive a rewrite
// needs a member here and a line in both decodeDescriptor and encode.
struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<hostservice::oci::Platform> platform;
  std::optional<std::string> artifactType;
};

struct Index {
  std::int64_t schemaVersion = 2;
  std::string mediaType;
  std::vector<Descriptor> manifests;
  std::optional<std::map<std::string, std::string>> annotations;
};

// Never returns, which lets the decoders use a pointer straight after its null check.
[[noreturn]] void malformed(const std::string& what) {
  throw HostError(ErrorCode::invalidArgument, "invalid image index: " + what);
}

// A JSON null counts as an absent member. The pointer refers into `object` and is valid only as
// long as that document lives.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string requiredText(const json& object, const char* key) {
  auto* v = member(object, key);
  if (!v) malformed(std::string("missing \"") + key + "\"");
  if (!v->is_string()) malformed(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key) {
  auto* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) malformed(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}

std::optional<std::map<std::string, std::string>> optionalTextMap(const json& object, const char* key) {
  auto* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) malformed(std::string("\"") + key + "\" is not an object");
  std::map<std::string, std::string> out;
  for (auto& [k, value] : v->items()) {
    if (!value.is_string()) malformed(std::string("\"") + key + "\" holds a value that is not a string");
    out[k] = value.get<std::string>();
  }
  return out;
}

std::int64_t integer(const json& v, const char* key) {
  if (!v.is_number_integer()) malformed(std::string("\"") + key + "\" is not an integer");
  // A large positive number is held unsigned and would turn negative in the conversion below:
  // 9223372036854775808 is one above INT64_MAX and is refused.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    malformed(std::string("\"") + key + "\" is out of range");
  return v.get<std::int64_t>();
}

Descriptor decodeDescriptor(const json& j) {
  if (!j.is_object()) malformed("a descriptor is not an object");
  Descriptor d;
  d.mediaType = requiredText(j, "mediaType");
  d.digest = requiredText(j, "digest");
  auto* size = member(j, "size");
  if (!size) malformed("missing \"size\"");
  d.size = integer(*size, "size");
  if (auto* urls = member(j, "urls")) {
    if (!urls->is_array()) malformed("\"urls\" is not an array");
    d.urls.emplace();
    for (auto& u : *urls) {
      if (!u.is_string()) malformed("\"urls\" holds a value that is not a string");
      d.urls->push_back(u.get<std::string>());
    }
  }
  d.annotations = optionalTextMap(j, "annotations");
  if (auto* p = member(j, "platform")) {
    try {
      // Conversion errors of the JSON library are turned into the same HostError as other
      // malformed input.
      d.platform = p->get<hostservice::oci::Platform>();
    } catch (const json::exception& e) {
      malformed(std::string("\"platform\": ") + e.what());
    }
  }
  d.artifactType = optionalText(j, "artifactType");
  return d;
}

Index decodeIndex(std::string_view bytes) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which is then
  // reported through malformed.
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded()) malformed("not JSON");
  if (!j.is_object()) malformed("not a JSON object");
  Index index;
  auto* version = member(j, "schemaVersion");
  if (!version) malformed("missing \"schemaVersion\"");
  index.schemaVersion = integer(*version, "schemaVersion");
  // An index may omit its media type; the OCI type is assumed, and encode then writes it out.
  index.mediaType = optionalText(j, "mediaType").value_or(std::string(kOciIndexType));
  auto* manifests = member(j, "manifests");
  if (!manifests) malformed("missing \"manifests\"");
  if (!manifests->is_array()) malformed("\"manifests\" is not an array");
  for (auto& m : *manifests) index.manifests.push_back(decodeDescriptor(m));
  index.annotations = optionalTextMap(j, "annotations");
  return index;
}

// An ordered object keeps the fields in the order they are assigned, where the default type would
// sort them by name.
nlohmann::ordered_json encode(const Descriptor& d) {
  nlohmann::ordered_json j;
  j["mediaType"] = d.mediaType;
  j["digest"] = d.digest;
  j["size"] = d.size;
  if (d.urls) j["urls"] = *d.urls;
  if (d.annotations) j["annotations"] = *d.annotations;
  if (d.platform) {
    nlohmann::ordered_json p;
    p["os"] = d.platform->os;
    // Writes the normalised architecture, so a rewritten descriptor can differ in spelling from
    // the one that was read.
    p["architecture"] = d.platform->normalizedArchitecture();
    if (d.platform->variant) p["variant"] = *d.platform->variant;
    j["platform"] = std::move(p);
  }
  if (d.artifactType) j["artifactType"] = *d.artifactType;
  return j;
}

std::string encode(const Index& index) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = index.schemaVersion;
  j["mediaType"] = index.mediaType;
  j["manifests"] = nlohmann::ordered_json::array();
  for (const auto& d : index.manifests) j["manifests"].push_back(encode(d));
  if (index.annotations) j["annotations"] = nlohmann::ordered_json(*index.annotations);
  return j.dump();
}

// Whole regular file, never through a link.
std::string readNoFollow(const fs::path& path) {
  // O_NOFOLLOW guards only the last path component; for blobs, blobExists checks the directories
  // above it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st{};
  // Asks the open descriptor, not the path, so the type check applies to the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path.string());
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Replaces whatever stands at `path` (a link is removed, not followed) with `bytes`.
void writeReplacing(const fs::path& path, const std::string& bytes) {
  // Removing the entry first means the bytes go into a new file, leaving the target of a former
  // link untouched. O_EXCL then makes the open fail if something has appeared at the path in
  // between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::system_error(errno, std::generic_category(), path.string());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path.string());
    // write may take only part of the buffer, so the loop continues from the count reached so far.
    done += static_cast<std::size_t>(n);
  }
}

bool isPlainDirectory(const fs::path& path) {
  struct stat st{};
  // lstat describes a link itself, so a link to a directory gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// State of one pruning run. Layout and logger are held by reference and must outlive it.
// `resolved` remembers each verdict, including "dropped", so a blob listed several times is
// evaluated once. The media type is part of the key because the same digest is judged differently
// as a manifest and as an index.
struct Pruner {
  const fs::path& layout;
  spdlog::logger& logger;
  std::map<std::pair<std::string, std::string>, std::optional<Descriptor>> resolved;

  static std::vector<std::string> digests(const std::vector<Descriptor>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.digest);
    return out;
  }

  std::optional<Descriptor> prune(const Descriptor& d, int depth, const std::set<std::string>& visiting) {
    // Entries of index.json are at depth 0, so depth 32 is still accepted and 33 throws. The
    // exception ends the whole run; it does not just drop the branch.
    if (depth > OCILayoutPruner::maximumDepth)
      throw OCILayoutPruner::PruneError(OCILayoutPruner::PruneError::Kind::indexNestingTooDeep);
    // An index met again below itself is dropped at that point, which ends the recursion. This
    // verdict depends on the path taken, so it is returned before the cache is consulted and is
    // not stored for this descriptor.
    if (isIndexType(d.mediaType) && visiting.count(d.digest)) return std::nullopt;
    auto key = std::make_pair(d.digest, d.mediaType);
    if (auto it = resolved.find(key); it != resolved.end()) return it->second;
    auto result = evaluate(d, depth, visiting);
    resolved[key] = result;
    return result;
  }

  std::optional<Descriptor> evaluate(const Descriptor& d, int depth, const std::set<std::string>& visiting) {
    // Has to come first: it also checks the form of the digest, which blobURL below relies on.
    if (!OCILayoutPruner::blobExists(d.digest, layout)) return std::nullopt;
    if (isManifestType(d.mediaType)) {
      hostservice::oci::Manifest manifest;
      try {
        auto document = json::parse(readNoFollow(OCILayoutPruner::blobURL(d.digest, layout)));
        manifest = hostservice::oci::manifestFromJson(document);
      } catch (const std::exception& e) {
        logger.debug("manifest {} failed to decode, treating as absent: {}", d.digest, e.what());
        return std::nullopt;
      }
      // One missing blob drops the manifest, since an image without its configuration or one of
      // its layers is incomplete.
      if (!OCILayoutPruner::blobExists(manifest.config.digest, layout)) return std::nullopt;
      for (const auto& layer : manifest.layers)
        if (!OCILayoutPruner::blobExists(layer.digest, layout)) return std::nullopt;
      return d;
    }
    if (isIndexType(d.mediaType)) {
      Index nested;
      // The try block covers only reading and decoding. The recursion stays outside it, so a
      // nesting error from a child reaches the caller instead of being taken for an unreadable
      // index.
      try {
        nested = decodeIndex(readNoFollow(OCILayoutPruner::blobURL(d.digest, layout)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // Each index extends its own copy of the path. Siblings do not see each other's entries, so
      // two of them may list the same nested index.
      auto below = visiting;
      below.insert(d.digest);
      std::vector<Descriptor> kept;
      for (const auto& child : nested.manifests)
        if (auto k = prune(child, depth + 1, below)) kept.push_back(std::move(*k));
      if (kept.empty()) return std::nullopt;
      // Comparing digests finds both kinds of change: with children A and B, a dropped B shortens
      // the list, and a rewritten B has a new digest. When the lists are equal the original
      // descriptor and blob stay in use.
      if (digests(kept) == digests(nested.manifests)) return d;
      return rewritten(nested, std::move(kept), d);
    }
    // Other media types are not opened; being present on disk is enough to keep them.
    return d;
  }

  Descriptor rewritten(Index nested, std::vector<Descriptor> kept, const Descriptor& parent) {
    // Taken before the move below empties `kept`, because the log line still needs it.
    auto count = kept.size();
    nested.manifests = std::move(kept);
    auto bytes = encode(nested);
    // The digest and the size further down must describe exactly the bytes written, so the index
    // is encoded once and that text is used for all three.
    auto digest = "sha256:" + DockerContainerID::sha256Hex(bytes);
    auto directory = layout / "blobs" / "sha256";
    fs::create_directories(directory);
    // create_directories accepts a link to an existing directory, so both levels are checked again
    // before anything is written below them.
    if (!isPlainDirectory(layout / "blobs") || !isPlainDirectory(directory))
      throw std::system_error(ENOTDIR, std::generic_category(), directory.string());
    writeReplacing(OCILayoutPruner::blobURL(digest, layout), bytes);
    logger.info("pruned index {} -> {}: kept {} manifest(s)", parent.digest, digest, count);
    // Copying the parent keeps its media type, platform and annotations; only digest and size
    // change. The old index blob stays on disk.
    Descriptor out = parent;
    out.digest = digest;
    out.size = static_cast<std::int64_t>(bytes.size());
    return out;
  }
};

}  // namespace

OCILayoutPruner::PruneError::PruneError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

const char* OCILayoutPruner::PruneError::description(Kind kind) {
  switch (kind) {
    case Kind::nothingLoadable: return "the tarball contains no image manifest with complete content for any platform";
    case Kind::indexNestingTooDeep: return "the tarball nests image indexes beyond the supported depth";
  }
  // Reached only for a value outside the enumeration.
  return "image layout error";
}

bool OCILayoutPruner::isWellFormedDigest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  // The length must be 7 + 64 = 71 characters, and this is tested before the digits are looked at.
  if (digest.size() != prefix.size() + 64 || digest.substr(0, prefix.size()) != prefix) return false;
  for (char c : digest.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path OCILayoutPruner::blobURL(std::string_view digest, const fs::path& layout) {
  // Splits at the colon, so "sha256:ab…" becomes blobs/sha256/ab… under the layout. Nothing is
  // checked here: the caller must have a well-formed digest, because joining an absolute path
  // would discard the layout in front of it.
  auto colon = digest.find(':');
  return layout / "blobs" / std::string(digest.substr(0, colon)) / std::string(digest.substr(colon + 1));
}

bool OCILayoutPruner::blobExists(std::string_view digest, const fs::path& layout) {
  if (!isWellFormedDigest(digest)) return false;
  auto path = blobURL(digest, layout);
  // Both directory levels are tested separately, since lstat on the full path would follow a link
  // in any component but the last.
  if (!isPlainDirectory(layout / "blobs") || !isPlainDirectory(path.parent_path())) return false;
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void OCILayoutPruner::pruneManifestsWithMissingBlobs(const fs::path& layout, spdlog::logger& logger) {
  auto index = decodeIndex(readNoFollow(layout / "index.json"));
  // One Pruner serves all top-level entries so that they share its cache.
  Pruner pruner{layout, logger, {}};
  std::vector<Descriptor> kept;
  for (const auto& d : index.manifests)
    if (auto k = pruner.prune(d, 0, {})) kept.push_back(std::move(*k));
  // Thrown before index.json is touched, so a layout with nothing to load keeps its original list.
  if (kept.empty()) throw PruneError(PruneError::Kind::nothingLoadable);
  // With an unchanged list the file keeps its exact bytes, including fields that decoding does not
  // carry.
  if (Pruner::digests(kept) == Pruner::digests(index.manifests)) return;
  index.manifests = std::move(kept);
  writeReplacing(layout / "index.json", encode(index));
}

}  // namespace keelbridge
