/*
 * Parses, compares, prints and serialises platforms written as os/architecture[/variant].
 * Spellings are kept as given when parsed or read from JSON; the normalising helpers are applied
 * when two platforms are compared or described, so "x86_64" and "amd64" match without being
 * rewritten. The host's own platform comes from uname and also fills in the rest when only an
 * operating system is named.
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Platform.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sys/utsname.h>

namespace hostservice::oci {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Normalises first, so aliases such as "x86_64" or "aarch64" are found although the list holds
// only "amd64" and "arm64".
bool isKnownArchitecture(std::string_view arch) {
  static constexpr std::string_view kKnown[] = {"amd64", "arm64", "arm",     "386",     "ppc64le",
                                                "s390x", "riscv64", "mips64le", "loong64", "ppc64"};
  auto n = normalizeArchitecture(arch);
  return std::find(std::begin(kKnown), std::end(kKnown), n) != std::end(kKnown);
}

bool isKnownOs(std::string_view os) {
  static constexpr std::string_view kKnown[] = {"linux", "windows", "darwin", "freebsd"};
  return std::find(std::begin(kKnown), std::end(kKnown), os) != std::end(kKnown);
}

// A template so that both JSON types share one body. With ordered_json the keys come out in the
// order assigned here, so reordering these lines changes the serialised text.
template <class Json>
void writeJson(Json& j, const Platform& p) {
  j = Json::object();
  j["architecture"] = p.architecture;
  j["os"] = p.os;
  if (p.osVersion) j["os.version"] = *p.osVersion;
  if (!p.osFeatures.empty()) j["os.features"] = p.osFeatures;
  if (p.variant) j["variant"] = *p.variant;
}

}  // namespace

// Folds known aliases into one name; any other text is returned unchanged, not refused.
std::string normalizeArchitecture(std::string_view a) {
  if (a == "aarch64" || a == "arm64") return "arm64";
  if (a == "x86_64" || a == "x86-64" || a == "amd64") return "amd64";
  if (a == "arm" || a == "armhf" || a == "armel") return "arm";
  return std::string(a);
}

// Splits at each '/', so an empty component ("linux//arm64" or a trailing slash) is an error. A
// lone word is looked up as an operating system, then as an architecture. With two or three parts
// the names are checked only for their characters, not against the known lists.
Platform Platform::parse(std::string_view text) {
  auto fail = [&](std::string_view why) -> Platform {
    throw HostError(ErrorCode::invalidArgument,
                    "invalid platform \"" + std::string(text) + "\": " + std::string(why));
  };
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    // When no slash is left the count is npos, which makes substr take the rest of the text.
    auto part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty()) return fail("empty component");
    if (!std::all_of(part.begin(), part.end(), isNameChar)) return fail("unexpected character");
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() > 3) return fail("expected os/architecture[/variant]");
  Platform p;
  if (parts.size() == 1) {
    if (isKnownOs(parts[0])) {
      // Only the operating system was named, so architecture and variant come from the host:
      // "windows" on an arm64 machine gives windows/arm64/v8.
      p = current();
      p.os = parts[0];
      return p;
    }
    if (!isKnownArchitecture(parts[0])) return fail("unknown operating system or architecture");
    // A lone architecture means Linux, and the variant stays unset: "arm64" gives linux/arm64.
    p.os = "linux";
    p.architecture = parts[0];
    return p;
  }
  p.os = parts[0];
  p.architecture = parts[1];
  if (parts.size() == 3) p.variant = parts[2];
  return p;
}

Platform Platform::current() {
  Platform p;
  p.os = "linux";
  struct utsname u {};
  ::uname(&u);
  p.architecture = normalizeArchitecture(u.machine);
  if (p.architecture == "arm64") p.variant = "v8";
  return p;
}

// arm64 without a variant means v8, so linux/arm64 equals linux/arm64/v8 but not linux/arm64/v9.
// For other architectures an unset variant stays unset and differs from a set one.
std::optional<std::string> Platform::normalizedVariant() const {
  if (!variant && normalizedArchitecture() == "arm64") return std::string("v8");
  return variant;
}

std::string Platform::description() const {
  std::string text = os + "/" + normalizedArchitecture();
  auto v = normalizedVariant();
  // The implied v8 is left out, so both spellings of that platform print as "linux/arm64".
  if (v && !(normalizedArchitecture() == "arm64" && *v == "v8")) text += "/" + *v;
  return text;
}

// osVersion and osFeatures take no part: platforms that differ only there are equal.
bool Platform::operator==(const Platform& other) const {
  return os == other.os && normalizedArchitecture() == other.normalizedArchitecture() &&
         normalizedVariant() == other.normalizedVariant();
}

void to_json(nlohmann::json& j, const Platform& p) { writeJson(j, p); }
void to_json(nlohmann::ordered_json& j, const Platform& p) { writeJson(j, p); }

void from_json(const nlohmann::json& j, Platform& p) {
  // Starts from an empty value so that optional fields absent from the JSON do not keep what p
  // held before.
  p = Platform{};
  p.architecture = j.at("architecture").get<std::string>();
  p.os = j.at("os").get<std::string>();
  if (auto it = j.find("variant"); it != j.end() && !it->is_null()) p.variant = it->get<std::string>();
  if (auto it = j.find("os.version"); it != j.end() && !it->is_null())
    p.osVersion = it->get<std::string>();
  if (auto it = j.find("os.features"); it != j.end() && !it->is_null())
    p.osFeatures = it->get<std::vector<std::string>>();
}

}  // namespace hostservice::oci
