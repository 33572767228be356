/*
 * Converts OCI image documents between JSON and C++ structs. Bytes first become a JSON tree in
 * parseDocument, then one of the FromJson functions checks presence, type and range through the
 * get and optional helpers and throws HostError with invalidArgument on a mismatch. Indexes and
 * manifests build their nested entries through descriptorFromJson, so one bad layer digest rejects
 * the whole manifest. The toJson overloads go the other way into ordered JSON, where keys keep the
 * order in which they are set.
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Types.hpp>

#include <limits>
#include <type_traits>

namespace hostservice::oci {
namespace {

[[noreturn]] void fail(const std::string& what) { throw HostError(ErrorCode::invalidArgument, what); }

// A key whose value is null counts as missing, as it does in optional. The returned reference
// points into j, so j has to outlive its use.
const nlohmann::json& member(const nlohmann::json& j, const char* key, const char* what) {
  if (!j.is_object()) fail(std::string("malformed ") + what + ": not a JSON object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) fail(std::string("malformed ") + what + ": missing \"" + key + "\"");
  return *it;
}

template <class T>
T get(const nlohmann::json& j, const char* key, const char* what) {
  try {
    const auto& value = member(j, key, what);
    // No silent conversion of fractions, booleans or out-of-range numbers.
    if constexpr (std::is_integral_v<T>) {
      // The parser stores non-negative integers as unsigned and negative ones as signed, so either
      // kind is tested against the one limit it can cross. For a 32-bit int, 2147483648 fails the
      // upper test, and 2.0 is neither kind, so both are refused.
      bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                                                               std::numeric_limits<T>::max())
                  : value.is_number_integer()
                      ? value.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                      : false;
      // This HostError is not a JSON exception, so it passes the handler below and keeps its more
      // exact message.
      if (!fits) fail(std::string("malformed ") + what + ": \"" + key + "\" is not an integer in range");
    }
    return value.get<T>();
  } catch (const nlohmann::json::exception&) {
    fail(std::string("malformed ") + what + ": wrong type of \"" + key + "\"");
  }
}

template <class T>
std::optional<T> optional(const nlohmann::json& j, const char* key, const char* what) {
  // Absent and null give nullopt, but a present value of the wrong type still throws through get.
  // On a non-object, find returns end and this would report nothing; the callers read a required
  // field first, which rejects non-objects.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return get<T>(j, key, what);
}

std::map<std::string, std::string> annotations(const nlohmann::json& j, const char* what) {
  return optional<std::map<std::string, std::string>>(j, "annotations", what).value_or(
      std::map<std::string, std::string>{});
}

}  // namespace

namespace mediatype {
bool isIndex(std::string_view t) { return t == kOciIndex || t == kDockerManifestList; }
bool isManifest(std::string_view t) { return t == kOciManifest || t == kDockerManifest; }
}  // namespace mediatype

Descriptor descriptorFromJson(const nlohmann::json& j) {
  constexpr const char* what = "descriptor";
  Descriptor d;
  d.mediaType = get<std::string>(j, "mediaType", what);
  d.digest = get<std::string>(j, "digest", what);
  // The registry client builds request paths from this digest and compares downloaded content with
  // it, so a malformed one is stopped here.
  if (!isValidDigest(d.digest)) fail("malformed descriptor: invalid digest \"" + d.digest + "\"");
  d.size = get<std::int64_t>(j, "size", what);
  if (d.size < 0) fail("malformed descriptor: negative size");
  d.urls = optional<std::vector<std::string>>(j, "urls", what).value_or(std::vector<std::string>{});
  d.annotations = annotations(j, what);
  if (auto it = j.find("platform"); it != j.end() && !it->is_null()) {
    // Conversion errors of the nested object are turned into HostError, so callers see one error
    // type for a bad descriptor.
    try {
      d.platform = it->get<Platform>();
    } catch (const nlohmann::json::exception&) {
      fail("malformed descriptor: invalid platform");
    }
  }
  d.artifactType = optional<std::string>(j, "artifactType", what);
  return d;
}

namespace {

// A list of descriptors under `key`; an absent optional list is empty.
std::vector<Descriptor> descriptors(const nlohmann::json& j, const char* key, const char* what, bool required) {
  std::vector<Descriptor> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    // This throws: member applies the same missing-or-null test and supplies the message. The
    // return below serves optional lists.
    if (required) member(j, key, what);
    return out;
  }
  if (!it->is_array()) fail(std::string("malformed ") + what + ": \"" + key + "\" is not an array");
  for (const auto& d : *it) out.push_back(descriptorFromJson(d));
  return out;
}

}  // namespace

Index indexFromJson(const nlohmann::json& j) {
  constexpr const char* what = "image index";
  Index index;
  index.schemaVersion = get<int>(j, "schemaVersion", what);
  index.mediaType = optional<std::string>(j, "mediaType", what);
  index.manifests = descriptors(j, "manifests", what, true);
  index.annotations = annotations(j, what);
  return index;
}

Manifest manifestFromJson(const nlohmann::json& j) {
  constexpr const char* what = "image manifest";
  Manifest m;
  m.schemaVersion = get<int>(j, "schemaVersion", what);
  m.mediaType = optional<std::string>(j, "mediaType", what);
  m.config = descriptorFromJson(member(j, "config", what));
  // Unlike the manifests of an index, a missing layer list is accepted and read as empty.
  m.layers = descriptors(j, "layers", what, false);
  m.annotations = annotations(j, what);
  return m;
}

ImageConfig imageConfigFromJson(const nlohmann::json& j) {
  constexpr const char* what = "image configuration";
  ImageConfig c;
  c.architecture = get<std::string>(j, "architecture", what);
  c.os = get<std::string>(j, "os", what);
  c.variant = optional<std::string>(j, "variant", what);
  c.osVersion = optional<std::string>(j, "os.version", what);
  // The full document is kept, so fields without a member of their own stay available to callers.
  c.raw = j;
  return c;
}

Platform ImageConfig::platform() const {
  Platform p;
  p.os = os;
  p.architecture = architecture;
  p.variant = variant;
  p.osVersion = osVersion;
  return p;
}

nlohmann::json parseDocument(std::string_view bytes, std::string_view what) {
  // With exceptions switched off, a syntax error gives a discarded value, which is then reported
  // as HostError.
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) fail("malformed " + std::string(what) + ": not valid JSON");
  return j;
}

// Empty lists and unset options are left out, and keys unknown to Descriptor were dropped on
// reading. Reading and rewriting a document can therefore change its bytes, and with them its
// digest.
nlohmann::ordered_json toJson(const Descriptor& d) {
  nlohmann::ordered_json j;
  j["mediaType"] = d.mediaType;
  j["digest"] = d.digest;
  j["size"] = d.size;
  if (!d.urls.empty()) j["urls"] = d.urls;
  if (!d.annotations.empty()) j["annotations"] = d.annotations;
  if (d.platform) {
    nlohmann::ordered_json p;
    to_json(p, *d.platform);
    j["platform"] = p;
  }
  if (d.artifactType) j["artifactType"] = *d.artifactType;
  return j;
}

nlohmann::ordered_json toJson(const Index& index) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = index.schemaVersion;
  if (index.mediaType) j["mediaType"] = *index.mediaType;
  // Setting the array first makes an empty index write []. Without it the key would be absent and
  // indexFromJson would reject the result.
  j["manifests"] = nlohmann::ordered_json::array();
  for (const auto& m : index.manifests) j["manifests"].push_back(toJson(m));
  if (!index.annotations.empty()) j["annotations"] = index.annotations;
  return j;
}

nlohmann::ordered_json toJson(const Manifest& m) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = m.schemaVersion;
  if (m.mediaType) j["mediaType"] = *m.mediaType;
  j["config"] = toJson(m.config);
  j["layers"] = nlohmann::ordered_json::array();
  for (const auto& l : m.layers) j["layers"].push_back(toJson(l));
  if (!m.annotations.empty()) j["annotations"] = m.annotations;
  return j;
}

}  // namespace hostservice::oci
