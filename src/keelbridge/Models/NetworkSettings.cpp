/*
 * Builds the endpoint view of a container's network and writes IPv6 text in compressed form. For a
 * live attachment, splitPrefix cuts each address from its prefix length, and the IPv6 part goes
 * through canonicalIPv6, which parses it to bytes and hands these to formatIPv6. The endpoint of a
 * container without a network is filled with constants instead.
 */
#include "Models/NetworkSettings.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

namespace Models {

std::string formatIPv6(const std::array<std::uint8_t, 16>& address) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (address[2 * i] << 8) | address[2 * i + 1];
  // First longest run of at least two zero groups.
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly longer keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, the one at 2 wins, and the text is 2001:db8::1:0:0:1.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0; no index equals -1.
  if (bestLength < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step over the run.
      i += bestLength - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

namespace {

// "address/prefix" split at the first "/"; the prefix is 0 when missing or not a number.
std::pair<std::string, std::int64_t> splitPrefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return {text, 0};
  std::int64_t prefix = 0;
  std::string_view digits(text);
  digits.remove_prefix(slash + 1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // Trailing characters also void the number: "24x" gives 0, as do "-1" and a value too large for
  // 64 bits.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || prefix < 0) prefix = 0;
  return {text.substr(0, slash), prefix};
}

// The compressed text of an IPv6 address with an optional "%zone"; unparsable text stays.
std::string canonicalIPv6(const std::string& text) {
  auto percent = text.find('%');
  std::string address = text.substr(0, percent);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return text;
  std::string out = formatIPv6(bytes);
  if (percent != std::string::npos && percent + 1 < text.size()) out += text.substr(percent);
  return out;
}

}  // namespace

ContainerEndpointSettings ContainerEndpointSettings::none() {
  ContainerEndpointSettings endpoint{};
  endpoint.NetworkID = "none";
  // These are present but empty, whereas live leaves the fields it does not know absent.
  endpoint.EndpointID = endpoint.Gateway = endpoint.IPAddress = endpoint.IPv6Gateway = endpoint.GlobalIPv6Address =
      endpoint.MacAddress = "";
  endpoint.IPPrefixLen = endpoint.GlobalIPv6PrefixLen = 0;
  return endpoint;
}

ContainerEndpointSettings ContainerEndpointSettings::live(const hostservice::Attachment& attachment) {
  ContainerEndpointSettings endpoint{};
  endpoint.NetworkID = attachment.network;
  endpoint.Gateway = splitPrefix(attachment.ipv4Gateway).first;
  auto [ipv4, ipv4Prefix] = splitPrefix(attachment.ipv4Address);
  endpoint.IPAddress = std::move(ipv4);
  endpoint.IPPrefixLen = ipv4Prefix;
  if (attachment.ipv6Address) {
    auto [ipv6, ipv6Prefix] = splitPrefix(*attachment.ipv6Address);
    // The prefix must be off by now: inet_pton rejects "/64", and the text would stay as it came.
    endpoint.GlobalIPv6Address = canonicalIPv6(ipv6);
    endpoint.GlobalIPv6PrefixLen = ipv6Prefix;
  }
  return endpoint;
}

}  // namespace Models
