/*
 * Decides whether a registry is contacted over plain http or https, judging by its host name alone
 * and without any network access. A reference is first reduced to its domain, the port is
 * stripped, and the remaining name is tested as localhost, as a name under the internal DNS domain
 * and as a private or loopback IPv4 address. Whatever matches none of these gets https.
 */
#include "Utilities/Bridge/RegistryScheme.hpp"

#include <hostservice/oci/Reference.hpp>

#include <array>
#include <charconv>

namespace keelbridge {

namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four dotted parts, each "0" or 1..255 without leading zeros.
std::optional<std::array<int, 4>> parseIPv4(std::string_view text) {
  std::array<int, 4> parts{};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    auto dot = text.find('.', start);
    // The first three parts need a dot after them and the fourth must have none, so "10.0.0" and
    // "10.0.0.1.2" both fail.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = text.substr(start, i < 3 ? dot - start : std::string_view::npos);
    if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = value;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// "[::1]:5000" gives "::1" and "registry:5000" gives "registry". A suffix that is empty or not all
// digits is not taken for a port, and the host comes back unchanged.
std::string RegistryScheme::stripPort(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::string(host);
    return std::string(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || !allDigits(host.substr(colon + 1))) return std::string(host);
  return std::string(host.substr(0, colon));
}

std::optional<std::uint16_t> RegistryScheme::port(std::string_view host) {
  std::string_view rest;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    rest = host.substr(close + 2);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = host.substr(colon + 1);
  }
  // Five digits at most keeps the value within unsigned, so from_chars cannot overflow; 0 and
  // 65536 upwards are refused below.
  if (!allDigits(rest) || rest.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

hostservice::RegistrySchemeKind RegistryScheme::scheme(std::string_view host,
                                                       const std::optional<std::string>& internalDnsDomain) {
  using hostservice::RegistrySchemeKind;
  auto name = stripPort(host);
  if (name == "localhost") return RegistrySchemeKind::http;
  // The added dot demands a whole label: with the domain "test", "web.test" matches but "mytest"
  // and "test" itself do not.
  if (internalDnsDomain && name.ends_with("." + *internalDnsDomain)) return RegistrySchemeKind::http;
  auto ip = parseIPv4(name);
  if (!ip) return RegistrySchemeKind::https;
  auto [a, b, c, d] = *ip;
  (void)c;
  (void)d;
  bool privateOrLoopback = a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  return privateOrLoopback ? RegistrySchemeKind::http : RegistrySchemeKind::https;
}

hostservice::RegistrySchemeKind RegistryScheme::schemeForReference(
    std::string_view reference, const std::optional<std::string>& internalDnsDomain) {
  // A reference that does not parse or names no domain falls through to https instead of raising
  // an error.
  try {
    auto parsed = hostservice::oci::Reference::parse(reference);
    if (parsed.domain()) return scheme(*parsed.domain(), internalDnsDomain);
  } catch (const std::exception&) {
  }
  return hostservice::RegistrySchemeKind::https;
}

}  // namespace keelbridge
