/*
 * Reads a resolver address from text, makes the start-up choice from the command line and the
 * environment, and detects an upstream that is this server itself. parse is strict and throws;
 * resolve catches its ParseError and turns it into a warning, so a bad setting does not stop the
 * start. pointsAtSelf compares plain strings, which works because parse and localIPv4Addresses
 * both write addresses with inet_ntop.
 */
#include "DNS/DNSUpstream.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace keelbridge {

namespace {
std::string describe(DNSUpstream::ParseError::Kind kind, const std::string& payload) {
  using K = DNSUpstream::ParseError::Kind;
  switch (kind) {
    case K::invalidHost:
      return "'" + payload +
             "' is not an IPv4 address (hostnames and IPv6 are not supported); expected <ipv4>[:port] or 'auto'";
    case K::invalidPort: return "'" + payload + "' is not a valid port; expected a number between 1 and 65535";
    case K::unusableAddress:
      return "'" + payload + "' cannot be used as a DNS upstream (unspecified or broadcast address)";
    case K::empty: return "value is empty; expected <ipv4>[:port] or 'auto'";
  }
  return "";
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// The base class is initialised first, so describe reads the payload before it is moved into the
// member.
DNSUpstream::ParseError::ParseError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

std::string trimWhitespace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

DNSUpstream DNSUpstream::parse(std::string_view text) {
  using K = ParseError::Kind;
  const std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) throw ParseError(K::empty, "");
  // Refused before the port is looked at, so that "[host]:x" is reported as a bad host and not as
  // a bad port.
  if (trimmed.front() == '[') throw ParseError(K::invalidHost, trimmed);
  const auto colons = std::count(trimmed.begin(), trimmed.end(), ':');
  // Two or more colons mean IPv6 text such as "::1", which cannot be split into host and port.
  if (colons >= 2) throw ParseError(K::invalidHost, trimmed);

  std::string hostText = trimmed;
  int port = 53;
  if (colons == 1) {
    const auto at = trimmed.find(':');
    hostText = trimmed.substr(0, at);
    const std::string portText = trimmed.substr(at + 1);
    bool digits = !portText.empty() &&
                  std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Leading zeros are fine; any value beyond 65535 is refused without overflowing.
    std::uint64_t value = 0;
    for (char c : portText) {
      // Stopping past 65535 keeps the value at 655359 or less, so no digit string can overflow:
      // "70000000000" stops at 70000. "00053" gives 53.
      if (!digits || value > 65535) break;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) throw ParseError(K::invalidPort, portText);
    port = static_cast<int>(value);
  }

  in_addr addr{};
  if (::inet_pton(AF_INET, hostText.c_str(), &addr) != 1) throw ParseError(K::invalidHost, hostText);
  // s_addr is in network byte order, so the constants are converted before comparing.
  if (addr.s_addr == htonl(INADDR_ANY) || addr.s_addr == htonl(INADDR_BROADCAST))
    throw ParseError(K::unusableAddress, hostText);
  char buffer[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &addr, buffer, sizeof buffer)) throw ParseError(K::invalidHost, hostText);
  // The stored host is the text inet_ntop wrote, so equal addresses compare equal as strings.
  return DNSUpstream{buffer, port};
}

DNSUpstream::Resolution DNSUpstream::resolve(const std::optional<std::string>& cliValue,
                                             const std::map<std::string, std::string>& environment) {
  Resolution result;
  // "auto" or a readable value settles the choice here. An unreadable one leaves a warning and
  // falls through to the environment variable.
  if (cliValue) {
    if (lower(trimWhitespace(*cliValue)) == "auto") {
      result.followSystemResolvers = true;
      return result;
    }
    try {
      result.upstream = parse(*cliValue);
      return result;
    } catch (const ParseError& e) {
      result.warning = std::string("Ignoring invalid --dns-upstream: ") + e.what();
    }
  }
  auto it = environment.find("KEELBRIDGE_DNS_UPSTREAM");
  if (it == environment.end()) return result;
  const std::string value = trimWhitespace(it->second);
  // A blank variable counts as unset and keeps a warning already recorded for the command line.
  if (value.empty()) return result;
  if (lower(value) == "auto") {
    result.followSystemResolvers = true;
    return result;
  }
  try {
    result.upstream = parse(value);
  } catch (const ParseError& e) {
    result.warning =
        std::string("Ignoring invalid KEELBRIDGE_DNS_UPSTREAM: ") + e.what() + " — using default network gateway";
  }
  return result;
}

bool DNSUpstream::pointsAtSelf(int dnsPort, const std::set<std::string>& localAddresses) const {
  if (port != dnsPort) return false;
  return host.substr(0, host.find('.')) == "127" || localAddresses.count(host) > 0;
}

std::set<std::string> DNSUpstream::localIPv4Addresses() {
  std::set<std::string> result;
  ifaddrs* list = nullptr;
  // On failure the set is empty, and pointsAtSelf then recognises loopback addresses alone.
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    char buffer[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buffer, sizeof buffer)) result.insert(buffer);
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace keelbridge
