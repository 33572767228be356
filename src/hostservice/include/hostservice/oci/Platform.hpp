#pragma once
// OCI platforms: operating system, architecture and optional variant.
//
// Names are stored as given and normalised when read (normalizedArchitecture()).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::oci {

// "aarch64"/"arm64" -> "arm64"; "x86_64"/"x86-64"/"amd64" -> "amd64";
// "arm"/"armhf"/"armel" -> "arm"; any other text unchanged.
std::string normalizeArchitecture(std::string_view architecture);

struct Platform {
  std::string os;
  std::string architecture;
  std::optional<std::string> variant;
  std::optional<std::string> osVersion;
  std::vector<std::string> osFeatures;

  // Parses "os/architecture[/variant]" (blanks around the text are not accepted). A single
  // known architecture ("amd64") means linux on it; a single "linux" means the host's
  // architecture. Throws HostError(invalidArgument) with the text.
  static Platform parse(std::string_view text);
  // linux on the host's architecture ("amd64", "arm64" with variant "v8", ...).
  static Platform current();

  std::string normalizedArchitecture() const { return normalizeArchitecture(architecture); }
  // Variant as compared: "v8" for an arm64 platform without one.
  std::optional<std::string> normalizedVariant() const;
  // os "/" normalised architecture ["/" variant], leaving out "v8" on arm64.
  std::string description() const;

  // Equal os, normalised architecture and normalised variant; OS version and features are
  // not compared.
  bool operator==(const Platform& other) const;
};

// OCI JSON: "architecture", "os" (required), "variant", "os.version", "os.features".
void to_json(nlohmann::json& j, const Platform& p);
void from_json(const nlohmann::json& j, Platform& p);  // throws nlohmann::json::exception
void to_json(nlohmann::ordered_json& j, const Platform& p);

}  // namespace hostservice::oci
