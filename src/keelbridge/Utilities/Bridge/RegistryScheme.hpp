#pragma once
// Plain http or https for a registry host: http for "localhost", names under the host
// service's internal DNS domain and private or loopback IPv4 addresses; https otherwise.
//
// Concurrency: pure functions.

#include <hostservice/ImageTransfer.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace keelbridge {

struct RegistryScheme {
  // `host` may carry a port ("localhost:5000", "[::1]:5000").
  static hostservice::RegistrySchemeKind scheme(std::string_view host,
                                                const std::optional<std::string>& internalDnsDomain);
  // The scheme of the registry an image reference names; https when the reference does not
  // parse or names no registry.
  static hostservice::RegistrySchemeKind schemeForReference(
      std::string_view reference, const std::optional<std::string>& internalDnsDomain);
  // The host without its port: a bracketed literal's inside, else the text before a last
  // ":" that only digits follow.
  static std::string stripPort(std::string_view host);
  // Port of a "host:port" or "[v6]:port" text, when it has one in 1..65535.
  static std::optional<std::uint16_t> port(std::string_view host);
};

}  // namespace keelbridge
