/*
 * Reads index entries, descriptors and manifests out of loosely trusted JSON shapes: each function
 * checks the type of a member before using it and falls back to an absent, empty or zero result,
 * so callers need no checks of their own. The sums and records build on the small readers:
 * contentSize adds up descriptorSize results, and ociDescriptor combines descriptorSize,
 * entryPlatform and ociPlatform. Nothing is shared between calls except one constant empty array.
 */
#include "Utilities/Images/ImageIndexEntries.hpp"

namespace keelbridge::ImageIndexEntries {

using Json = nlohmann::json;

bool isAttestation(const Json& entry) {
  if (!entry.is_object()) return false;
  auto annotations = entry.find("annotations");
  if (annotations == entry.end() || !annotations->is_object()) return false;
  auto kind = annotations->find("vnd.docker.reference.type");
  return kind != annotations->end() && kind->is_string() && kind->get_ref<const std::string&>() == "attestation-manifest";
}

std::optional<hostservice::Platform> entryPlatform(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto platform = entry.find("platform");
  if (platform == entry.end() || !platform->is_object()) return std::nullopt;
  // The platform's own conversion may throw on missing or mistyped members; such an entry is
  // treated like one without a platform.
  try {
    return platform->get<hostservice::Platform>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a reference into `index` or to the static empty array, so `index` must outlive its use;
// a temporary would leave it dangling.
const Json& manifestsOf(const Json& index) {
  static const Json empty = Json::array();
  if (!index.is_object()) return empty;
  auto manifests = index.find("manifests");
  return manifests != index.end() && manifests->is_array() ? *manifests : empty;
}

std::optional<std::string> text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t descriptorSize(const Json& descriptor) {
  if (!descriptor.is_object()) return 0;
  auto size = descriptor.find("size");
  if (size == descriptor.end() || !size->is_number_integer()) return 0;
  // The parser stores non-negative integers as unsigned, so a size can exceed INT64_MAX; it is
  // capped before the cast, which would otherwise make it negative.
  if (size->is_number_unsigned()) {
    auto value = size->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  return size->get<std::int64_t>();
}

std::int64_t contentSize(const Json& manifest) {
  if (!manifest.is_object()) return 0;
  std::int64_t total = 0;
  auto add = [&](std::int64_t n) {
    // The builtin stores the wrapped sum when it overflows, so the total is replaced by the
    // maximum.
    if (__builtin_add_overflow(total, n, &total)) total = INT64_MAX;
  };
  // Config and layers are independent: a config of 100 and layers of 200 and 300 give 600, and
  // without a config the layers still give 500.
  if (auto config = manifest.find("config"); config != manifest.end()) add(descriptorSize(*config));
  if (auto layers = manifest.find("layers"); layers != manifest.end() && layers->is_array())
    for (const auto& layer : *layers) add(descriptorSize(layer));
  return total;
}

std::string configDigest(const Json& manifest) {
  if (!manifest.is_object()) return {};
  auto config = manifest.find("config");
  if (config == manifest.end() || !config->is_object()) return {};
  auto digest = config->find("digest");
  return digest != config->end() && digest->is_string() ? digest->get<std::string>() : std::string();
}

Models::OCIPlatform ociPlatform(const hostservice::Platform& platform) {
  Models::OCIPlatform out;
  out.architecture = platform.normalizedArchitecture();
  out.os = platform.os;
  out.osVersion = platform.osVersion;
  // An empty feature list is left absent, so the record does not show an empty array.
  if (!platform.osFeatures.empty()) out.osFeatures = platform.osFeatures;
  out.variant = platform.variant;
  return out;
}

Models::OCIDescriptor ociDescriptor(const Json& descriptor) {
  Models::OCIDescriptor out;
  if (!descriptor.is_object()) return out;
  // `descriptor` is known to be an object here, so this local reader, which hides the namespace's
  // `text`, needs no such check.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = descriptor.find(key);
    if (it == descriptor.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.mediaType = text("mediaType");
  out.digest = text("digest");
  // Tested here as well, because descriptorSize gives 0 for a missing size, and the record must
  // keep absent and 0 apart.
  if (auto size = descriptor.find("size"); size != descriptor.end() && size->is_number_integer())
    out.size = descriptorSize(descriptor);
  if (auto urls = descriptor.find("urls"); urls != descriptor.end() && urls->is_array()) {
    std::vector<std::string> list;
    for (const auto& url : *urls)
      if (url.is_string()) list.push_back(url.get<std::string>());
    // Elements that are no strings are dropped; an array left empty is still set, unlike an absent
    // one.
    out.urls = std::move(list);
  }
  if (auto annotations = descriptor.find("annotations"); annotations != descriptor.end() && annotations->is_object()) {
    Models::StringMap map;
    for (const auto& [key, value] : annotations->items())
      if (value.is_string()) map[key] = value.get<std::string>();
    out.annotations = std::move(map);
  }
  if (auto platform = entryPlatform(descriptor)) out.platform = ociPlatform(*platform);
  return out;
}

// The weights keep the ranking strict: the same architecture (2) beats the same os (1), and both
// together (3) stay below the 4 that equality adds.
int platformScore(const std::optional<hostservice::Platform>& candidate, const hostservice::Platform& reference) {
  if (!candidate) return 0;
  int score = 0;
  if (*candidate == reference) score += 4;
  if (candidate->normalizedArchitecture() == reference.normalizedArchitecture()) score += 2;
  if (candidate->os == reference.os) score += 1;
  return score;
}

}  // namespace keelbridge::ImageIndexEntries
