#pragma once
// Platform of an image or container: operating system, architecture and optional variant.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace hostservice {

struct Platform {
  std::string os = "linux";
  std::string architecture;
  std::string variant;  // empty when none

  // "os/architecture[/variant]"
  std::string description() const;
  bool operator==(const Platform&) const = default;

  // The platform that containers on this host run: linux and the host's architecture
  // ("amd64", "arm64", ...).
  static Platform current();
  // Parses "os/architecture[/variant]"; the architecture is normalised ("x86_64" -> "amd64",
  // "aarch64" -> "arm64"). Throws HostError(invalidArgument).
  static Platform parse(const std::string& text);
};

void to_json(nlohmann::json& j, const Platform& p);
void from_json(const nlohmann::json& j, Platform& p);

}  // namespace hostservice
