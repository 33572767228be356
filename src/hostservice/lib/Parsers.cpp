// Container-name rule, capability, mount, address and signal parsers, environment merge.

#include <hostservice/Error.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/runtime/Signals.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cctype>
#include <unordered_map>

namespace hostservice {
namespace {

// Cuts text at every sep and keeps empty pieces, so there is always one part more than there are
// separators: "a::b" gives "a", "" and "b", and an empty text gives a single empty part.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    // For the last part pos is npos, and npos - start is still at least the remaining length, so
    // substr stops at the end of text.
    parts.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Being noreturn, it lets parseSignal end in this call without a return value.
[[noreturn]] void invalid(std::string message) { throw HostError(ErrorCode::invalidArgument, std::move(message)); }

// Letters and digits fit anywhere; underscore, dot and hyphen are refused as the first character,
// so "web-1" passes and "-web" does not.
bool isNameChar(char c, bool first) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return !first && (c == '_' || c == '.' || c == '-');
}

}  // namespace

// ---- Container names

bool ContainerName::isValid(std::string_view name) {
  // The lower bound refuses the empty name and one-character names before the characters are
  // looked at.
  if (name.size() < 2 || name.size() > maxLength) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!isNameChar(name[i], i == 0)) return false;
  return true;
}

void ContainerName::validate(std::string_view name) {
  if (!isValid(name)) invalid("invalid container name: " + std::string(name));
}

// ---- Capabilities

const std::vector<std::string>& Capabilities::known() {
  // The entries are upper case with the CAP_ prefix, the form that parse gives its input before it
  // searches here.
  static const std::vector<std::string> names{
      "CAP_CHOWN",           "CAP_DAC_OVERRIDE",    "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
      "CAP_FSETID",          "CAP_KILL",            "CAP_SETGID",          "CAP_SETUID",
      "CAP_SETPCAP",         "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
      "CAP_NET_ADMIN",       "CAP_NET_RAW",         "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
      "CAP_SYS_MODULE",      "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
      "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",       "CAP_SYS_BOOT",        "CAP_SYS_NICE",
      "CAP_SYS_RESOURCE",    "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
      "CAP_LEASE",           "CAP_AUDIT_WRITE",     "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
      "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",       "CAP_SYSLOG",          "CAP_WAKE_ALARM",
      "CAP_BLOCK_SUSPEND",   "CAP_AUDIT_READ",      "CAP_PERFMON",         "CAP_BPF",
      "CAP_CHECKPOINT_RESTORE"};
  return names;
}

// Brings both lists to one spelling: "net_admin" and "CAP_NET_ADMIN" both become CAP_NET_ADMIN,
// and a repeat is dropped in favour of the first. A name given in both lists stays in both; add
// and drop are not weighed against each other here.
Capabilities Capabilities::parse(const std::vector<std::string>& add, const std::vector<std::string>& drop) {
  auto normalise = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& raw : in) {
      std::string name = upper(raw);
      // ALL is kept without a prefix and skips the lookup. "CAP_ALL" does not match it and is
      // refused as unknown.
      if (name != "ALL") {
        if (name.rfind("CAP_", 0) != 0) name = "CAP_" + name;
        const auto& all = known();
        if (std::find(all.begin(), all.end(), name) == all.end()) invalid("unknown capability " + raw);
      }
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
  };
  return Capabilities{normalise(add), normalise(drop)};
}

// ---- Mounts

namespace {

// The empty test comes first because front() on an empty view is undefined.
bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

void checkDestination(const std::string& destination, const std::string& spec) {
  if (!isAbsolute(destination)) invalid("invalid mount destination '" + destination + "' in " + spec + ": path must be absolute");
}

// Splits an option list and brings it to one spelling: "readonly,,z" gives "ro" and "z".
std::vector<std::string> mountOptions(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto& o : split(text, ',')) {
    if (o.empty()) continue;
    if (o == "readonly") o = "ro";
    out.push_back(o);
  }
  return out;
}

// An absolute source is a host path shared through virtiofs; any other non-empty source is taken
// as a volume name, even one that looks like a relative path.
MountItem volumeOrShare(const std::string& source, const std::string& destination, std::vector<std::string> options) {
  if (source.empty()) return VolumeMount{"", destination, std::move(options), true};
  if (isAbsolute(source))
    return Filesystem{.type = "virtiofs", .source = source, .destination = destination, .options = std::move(options)};
  return VolumeMount{source, destination, std::move(options), false};
}

}  // namespace

// Accepts one to three parts: "/data" is an unnamed volume, "db:/data" a named one, and
// "/srv:/data:ro" a shared host directory with an option. Since the colon always separates, a path
// containing one cannot be written in this form.
std::vector<MountItem> MountParser::volumes(const std::vector<std::string>& specs) {
  std::vector<MountItem> items;
  for (const auto& spec : specs) {
    auto parts = split(spec, ':');
    // split never returns an empty list, so an empty spec arrives here as one empty part and fails
    // the destination check.
    if (parts.size() == 1) {
      checkDestination(parts[0], spec);
      items.push_back(VolumeMount{"", parts[0], {}, true});
    } else if (parts.size() == 2 || parts.size() == 3) {
      if (parts[0].empty()) invalid("invalid volume specification: " + spec);
      checkDestination(parts[1], spec);
      items.push_back(volumeOrShare(parts[0], parts[1], parts.size() == 3 ? mountOptions(parts[2]) : std::vector<std::string>{}));
    } else {
      invalid("invalid volume specification: " + spec);
    }
  }
  return items;
}

// Reads comma-separated fields such as "type=bind,src=/srv,dst=/data,ro". Fields may come in any
// order, so the checks that need source, target and type together wait until the whole spec is
// read; a repeated source, target or type replaces the earlier one.
std::vector<MountItem> MountParser::mounts(const std::vector<std::string>& specs) {
  std::vector<MountItem> items;
  for (const auto& spec : specs) {
    std::string type = "volume", source, destination;
    std::vector<std::string> options;
    for (const auto& field : split(spec, ',')) {
      if (field.empty()) continue;
      auto eq = field.find('=');
      // Without "=" eq is npos and the whole field becomes the key. Only the first "=" splits, so
      // a value may contain more of them.
      std::string key = field.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
      if (key == "type") type = value;
      else if (key == "source" || key == "src") source = value;
      else if (key == "target" || key == "destination" || key == "dst") destination = value;
      else if (key == "readonly" || key == "ro") {
        // A bare "ro" has an empty value and counts as true; "false" and "0" are accepted and add
        // no option.
        if (value.empty() || value == "true" || value == "1") options.push_back("ro");
        else if (value != "false" && value != "0") invalid("invalid value for readonly: " + value);
      } else invalid("unknown mount option '" + key + "' in " + spec);
    }
    if (destination.empty()) invalid("mount specification has no target: " + spec);
    checkDestination(destination, spec);
    if (type == "bind" || type == "virtiofs") {
      if (!isAbsolute(source)) invalid("bind source must be an absolute path: " + spec);
      items.push_back(Filesystem{.type = "virtiofs", .source = source, .destination = destination, .options = options});
    } else if (type == "volume") {
      items.push_back(VolumeMount{source, destination, options, source.empty()});
    } else if (type == "tmpfs") {
      // A source given in the spec is not used for tmpfs.
      items.push_back(Filesystem{.type = "tmpfs", .source = "tmpfs", .destination = destination, .options = options});
    } else {
      invalid("unsupported mount type '" + type + "'");
    }
  }
  return items;
}

// The first colon ends the destination: "/run:size=64m,mode=755" mounts at /run with two options.
// Without a colon the whole spec is the destination.
std::vector<MountItem> MountParser::tmpfs(const std::vector<std::string>& specs) {
  std::vector<MountItem> items;
  for (const auto& spec : specs) {
    auto colon = spec.find(':');
    std::string destination = spec.substr(0, colon);
    checkDestination(destination, spec);
    items.push_back(Filesystem{.type = "tmpfs",
                               .source = "tmpfs",
                               .destination = destination,
                               .options = colon == std::string::npos ? std::vector<std::string>{} : mountOptions(spec.substr(colon + 1))});
  }
  return items;
}

// ---- Addresses

std::optional<IPAddress> IPAddress::tryParse(std::string_view text) {
  IPAddress a;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    // in_addr holds network byte order, so bytes[0] is the first octet of the dotted form; v4()
    // relies on this.
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  a.isV6 = true;
  // inet_pton knows no zones, so the zone is cut off first: "fe80::1%eth0" leaves "fe80::1" to
  // parse and "eth0" as zone. A "%" with nothing after it is invalid.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

IPAddress IPAddress::parse(std::string_view text) {
  auto a = tryParse(text);
  if (!a) invalid("invalid IP address: " + std::string(text));
  return *a;
}

// Returns the text inet_ntop chooses, which may differ from the text parsed: "0:0:0:0:0:0:0:1"
// comes back as "::1".
std::string IPAddress::description() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(isV6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::uint32_t IPAddress::v4() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

IPv4CIDR IPv4CIDR::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) invalid("invalid CIDR block: " + std::string(text));
  auto addr = IPAddress::tryParse(text.substr(0, slash));
  auto lenText = text.substr(slash + 1);
  unsigned len = 0;
  auto [ptr, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end;
  // otherwise "24x" would pass as 24.
  if (!addr || addr->isV6 || ec != std::errc{} || ptr != lenText.data() + lenText.size() || lenText.empty() || len > 32)
    invalid("invalid CIDR block: " + std::string(text));
  IPv4CIDR c;
  c.prefixLength = static_cast<std::uint8_t>(len);
  c.address = addr->v4();
  return c;
}

std::uint32_t IPv4CIDR::lower() const {
  // Shifting a 32-bit value by 32 is undefined, so prefix length 0 gets its mask directly. For /24
  // the shift is 8 and the mask 0xFFFFFF00.
  std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
  return address & mask;
}
std::uint32_t IPv4CIDR::upper() const {
  std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
  return lower() | ~mask;
}
bool IPv4CIDR::contains(std::uint32_t addr) const { return addr >= lower() && addr <= upper(); }

std::string IPv4CIDR::description() const {
  std::uint32_t a = lower();
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255) + "/" + std::to_string(prefixLength);
}

// ---- Environment

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& imageEnvironment,
                                          const std::vector<std::string>& environmentFiles,
                                          const std::vector<std::string>& explicitEntries) {
  std::vector<std::string> out;
  // Maps each variable name to its position in out. A later entry overwrites the earlier one in
  // place, so explicit entries win over files and files over the image, while the order of first
  // appearance stays: A=1, B=2 and then A=3 give A=3, B=2.
  std::unordered_map<std::string, std::size_t> index;
  auto add = [&](const std::string& entry) {
    // An entry without "=" is its own name and, coming from a file or an explicit entry, is kept
    // as it stands.
    std::string name = entry.substr(0, entry.find('='));
    if (name.empty()) return;
    if (auto it = index.find(name); it != index.end())
      out[it->second] = entry;
    else {
      index.emplace(name, out.size());
      out.push_back(entry);
    }
  };
  // An image entry without "=" names no value: it is dropped.
  for (const auto& e : imageEnvironment)
    if (e.find('=') != std::string::npos) add(e);
  // Each element is the content of a file, not its path.
  for (const auto& file : environmentFiles)
    for (auto& line : split(file, '\n')) {
      // Strips the carriage return of CRLF line ends, which would otherwise become part of the
      // value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      add(line);
    }
  for (const auto& e : explicitEntries) add(e);
  return out;
}

// ---- Signals

int parseSignal(std::string_view text) {
  // The runtime parser reports failure as an empty optional; this turns it into the HostError the
  // other parsers here throw.
  if (auto number = runtime::parseSignal(text)) return *number;
  invalid("invalid signal: " + std::string(text));
}

}  // namespace hostservice
