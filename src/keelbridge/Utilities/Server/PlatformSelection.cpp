/*
 * Reads a platform from request text, falls back to the current one, and ranks two candidates
 * against a preferred platform. Text starting with a brace is read as JSON here, and other text
 * goes to the host library's own parser.
 */
#include "Utilities/Server/PlatformSelection.hpp"

#include <nlohmann/json.hpp>

#include "DNS/DNSUpstream.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge {

hostservice::Platform platformOrThrow(std::string_view text) {
  const std::string trimmed = trimWhitespace(text);
  if (!trimmed.empty() && trimmed.front() == '{') {
    try {
      hostservice::Platform platform;
      nlohmann::json j = nlohmann::json::parse(trimmed);
      // Only the three members of the OCI platform object count here.
      platform.os = j.at("os").get<std::string>();
      platform.architecture = j.at("architecture").get<std::string>();
      // A null variant counts as absent; reading it as a string would throw and turn the request
      // into a 400.
      if (j.contains("variant") && !j["variant"].is_null()) platform.variant = j["variant"].get<std::string>();
      return platform;
    } catch (const nlohmann::json::exception&) {
      // Malformed JSON, a missing os or architecture and a member of the wrong type all end here,
      // as each throws a json exception.
      throw Http::HttpError(400, "invalid JSON-encoded OCI platform object");
    }
  }
  return hostservice::Platform::parse(trimmed);
}

hostservice::Platform currentPlatform() { return hostservice::Platform::current(); }

hostservice::Platform requestedOrDefaultPlatform(const std::optional<hostservice::Platform>& platform) {
  return platform ? *platform : currentPlatform();
}

bool preferredPlatformMatches(const std::optional<hostservice::Platform>& first,
                              const std::optional<hostservice::Platform>& second,
                              const hostservice::Platform& preferred) {
  using Criterion = bool (*)(const hostservice::Platform&, const hostservice::Platform&);
  static constexpr Criterion criteria[] = {
      [](const hostservice::Platform& c, const hostservice::Platform& p) { return c == p; },
      [](const hostservice::Platform& c, const hostservice::Platform& p) {
        return c.normalizedArchitecture() == p.normalizedArchitecture();
      },
      [](const hostservice::Platform& c, const hostservice::Platform& p) { return c.os == p.os; },
  };
  // The first criterion that only one side meets decides. With linux/arm64 preferred, linux/amd64
  // against an absent second ties on the first two and wins on the operating system.
  for (auto meets : criteria) {
    bool a = first && meets(*first, preferred);
    bool b = second && meets(*second, preferred);
    if (a != b) return a;
  }
  // A full tie is false in both directions, as a strict ordering for sorting requires.
  return false;
}

std::string dockerInfoArchitecture(std::string_view architecture) {
  if (architecture == "arm64" || architecture == "aarch64") return "aarch64";
  if (architecture == "amd64" || architecture == "x86_64") return "x86_64";
  return std::string(architecture);
}

}  // namespace keelbridge
