// IPv4 subnets and the JSON forms of network records.

#include <hostservice/Error.hpp>
#include <hostservice/Network.hpp>

#include <algorithm>
#include <charconv>

namespace hostservice {
namespace {

using json = nlohmann::json;

// Whole milliseconds since the epoch; anything finer is cut off, so a time written to JSON and
// read back can differ from the original by less than one millisecond.
std::int64_t toMillis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

[[noreturn]] void badSubnet(std::string_view text, std::string_view why) {
  throw HostError(ErrorCode::invalidArgument,
                  "invalid IPv4 subnet '" + std::string(text) + "': " + std::string(why));
}

}  // namespace

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    unsigned value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    // std::from_chars takes no sign or leading space for an unsigned value, so "-1" and " 1" fail
    // here, as does an empty octet ("10..0.1").
    if (ec != std::errc() || next == start || next - start > 3 || value > 255) return std::nullopt;
    if (next - start > 1 && *start == '0') return std::nullopt;  // no octal-looking octets
    address = (address << 8) | value;
    p = next;
  }
  if (p != end) return std::nullopt;
  return address;
}

// One to 63 characters, lower case only, starting and ending with a letter or digit: "web_1"
// passes, "-web" and "Web" do not. The empty check must come first, because front() and back()
// need at least one character.
bool isValidNetworkName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

void checkNetworkConfiguration(const NetworkConfiguration& configuration) {
  if (!isValidNetworkName(configuration.id))
    throw HostError(ErrorCode::invalidArgument, "invalid network name: " + configuration.id);
  // The limit applies to each label by itself and counts key, value and one byte more: key "env"
  // with value "prod" counts as 3 + 1 + 4 = 8.
  for (const auto& [key, value] : configuration.labels)
    if (key.size() + 1 + value.size() > kMaxNetworkLabelLength)
      throw HostError(ErrorCode::invalidArgument, "invalid_label_length");
}

std::string formatIpv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Host bits are cleared silently here, while parse() refuses them. The mask is taken in the body,
// once prefix_ is set, because mask() reads it.
Ipv4Subnet::Ipv4Subnet(std::uint32_t network, int prefixLength) : prefix_(prefixLength) {
  network_ = network & mask();
}

// A /24 shifts by 8 and gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t Ipv4Subnet::mask() const {
  return prefix_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_);
}

Ipv4Subnet Ipv4Subnet::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) badSubnet(text, "expected address/prefix");
  auto address = parseIpv4(text.substr(0, slash));
  if (!address) badSubnet(text, "bad address");
  auto prefixText = text.substr(slash + 1);
  int prefix = -1;
  auto [next, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  // The whole text after the slash must be consumed, so "24x" is refused. A negative number does
  // parse into the int and is then caught by the range check.
  if (ec != std::errc() || next != prefixText.data() + prefixText.size() || prefixText.empty())
    badSubnet(text, "bad prefix length");
  if (prefix < 8 || prefix > 30) badSubnet(text, "prefix length must be between 8 and 30");
  Ipv4Subnet subnet(*address, prefix);
  if (subnet.network() != *address) badSubnet(text, "host bits are set");
  return subnet;
}

bool Ipv4Subnet::overlaps(const Ipv4Subnet& other) const {
  int shorter = std::min(prefix_, other.prefix_);
  std::uint32_t m = shorter == 0 ? 0 : ~std::uint32_t{0} << (32 - shorter);
  return (network_ & m) == (other.network_ & m);
}

std::string Ipv4Subnet::toString() const { return formatIpv4(network_) + "/" + std::to_string(prefix_); }

std::string_view networkModeName(NetworkMode mode) { return mode == NetworkMode::nat ? "nat" : "hostOnly"; }

void to_json(json& j, const NetworkConfiguration& c) {
  j = json{{"id", c.id}, {"mode", networkModeName(c.mode)}, {"labels", c.labels},
           {"plugin", c.plugin}, {"options", c.options}};
  // Optional fields are left out when unset rather than written as null; from_json accepts both
  // forms.
  if (c.creationDate) j["creationDate"] = toMillis(*c.creationDate);
  if (c.ipv4Subnet) j["ipv4Subnet"] = *c.ipv4Subnet;
  if (c.ipv6Subnet) j["ipv6Subnet"] = *c.ipv6Subnet;
}

// Only "id" is required. A missing mode means "nat", and missing labels, plugin and options get
// their defaults, but an unknown mode throws instead of falling back.
void from_json(const json& j, NetworkConfiguration& c) {
  c.id = j.at("id").get<std::string>();
  auto mode = j.value("mode", std::string("nat"));
  if (mode == "nat")
    c.mode = NetworkMode::nat;
  else if (mode == "hostOnly")
    c.mode = NetworkMode::hostOnly;
  else
    throw HostError(ErrorCode::invalidArgument, "unknown network mode '" + mode + "'");
  // The optionals are reset first because the caller's object may already hold values, which an
  // absent key would otherwise leave in place.
  c.creationDate.reset();
  if (auto it = j.find("creationDate"); it != j.end() && !it->is_null())
    c.creationDate = Timestamp(std::chrono::milliseconds(it->get<std::int64_t>()));
  c.ipv4Subnet.reset();
  if (auto it = j.find("ipv4Subnet"); it != j.end() && !it->is_null()) c.ipv4Subnet = it->get<std::string>();
  c.ipv6Subnet.reset();
  if (auto it = j.find("ipv6Subnet"); it != j.end() && !it->is_null()) c.ipv6Subnet = it->get<std::string>();
  c.labels = j.value("labels", std::map<std::string, std::string>{});
  c.plugin = j.value("plugin", std::string(kDefaultNetworkPlugin));
  c.options = j.value("options", std::map<std::string, std::string>{});
}

void to_json(json& j, const NetworkStatus& s) {
  j = json{{"ipv4Subnet", s.ipv4Subnet}, {"ipv4Gateway", s.ipv4Gateway}};
  if (s.ipv6Subnet) j["ipv6Subnet"] = *s.ipv6Subnet;
}

// Subnet and gateway are required here, unlike the subnet in a configuration, which is optional:
// at() throws when either is missing.
void from_json(const json& j, NetworkStatus& s) {
  s.ipv4Subnet = j.at("ipv4Subnet").get<std::string>();
  s.ipv4Gateway = j.at("ipv4Gateway").get<std::string>();
  s.ipv6Subnet.reset();
  if (auto it = j.find("ipv6Subnet"); it != j.end() && !it->is_null()) s.ipv6Subnet = it->get<std::string>();
}

void to_json(json& j, const NetworkState& s) {
  j = json{{"configuration", s.configuration}, {"status", s.status}};
}

void from_json(const json& j, NetworkState& s) {
  s.configuration = j.at("configuration").get<NetworkConfiguration>();
  s.status = j.at("status").get<NetworkStatus>();
}

}  // namespace hostservice
