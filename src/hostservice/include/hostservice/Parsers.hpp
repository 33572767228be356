#pragma once
// Helpers that container creation calls: name rule, capabilities, mount specifications,
// IP addresses and the environment merge.

#include <hostservice/Container.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hostservice {

// Container names: at most 63 characters, full match of ^[a-zA-Z0-9][a-zA-Z0-9_.-]+$.
struct ContainerName {
  static constexpr std::size_t maxLength = 63;
  static bool isValid(std::string_view name);
  // Throws HostError(invalidArgument, "invalid container name: <name>").
  static void validate(std::string_view name);
};

// Normalises capability lists: upper case, "CAP_" prefix added, "ALL" kept as "ALL".
// Unknown names throw HostError(invalidArgument, "unknown capability <name>").
struct Capabilities {
  std::vector<std::string> add;
  std::vector<std::string> drop;
  static Capabilities parse(const std::vector<std::string>& add, const std::vector<std::string>& drop);
  // Every capability name the runtime knows ("CAP_CHOWN", ...).
  static const std::vector<std::string>& known();
};

// A named or anonymous volume a mount specification asks for.
struct VolumeMount {
  std::string name;
  std::string destination;
  std::vector<std::string> options;
  bool isAnonymous = false;
};

using MountItem = std::variant<Filesystem, VolumeMount>;

// Docker-style mount specifications. Each throws HostError(invalidArgument) on bad input.
struct MountParser {
  // "source:destination[:options]" or "destination" (anonymous volume). A source that is an
  // absolute path is a virtiofs share; another source is a named volume.
  static std::vector<MountItem> volumes(const std::vector<std::string>& specs);
  // "type=bind,source=/a,target=/b,readonly" ...
  static std::vector<MountItem> mounts(const std::vector<std::string>& specs);
  // "/path[:options]"
  static std::vector<MountItem> tmpfs(const std::vector<std::string>& specs);
};

struct IPAddress {
  bool isV6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                      // IPv6 zone, empty when none

  // Throws HostError(invalidArgument, "invalid IP address: <text>").
  static IPAddress parse(std::string_view text);
  static std::optional<IPAddress> tryParse(std::string_view text);
  std::string description() const;
  std::uint32_t v4() const;  // host order
  bool operator==(const IPAddress&) const = default;
};

// "a.b.c.d/n"; the address is the network's lower bound.
struct IPv4CIDR {
  std::uint32_t address = 0;  // host order
  std::uint8_t prefixLength = 0;
  static IPv4CIDR parse(std::string_view text);  // HostError(invalidArgument)
  std::string description() const;
  std::uint32_t lower() const;
  std::uint32_t upper() const;
  bool contains(std::uint32_t addr) const;
};

// One entry per variable name (text before the first "="), in first-seen order; later inputs
// replace earlier ones: image environment, then each environment file's lines, then explicit.
// Image entries without "=" are dropped.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& imageEnvironment,
                                          const std::vector<std::string>& environmentFiles,
                                          const std::vector<std::string>& explicitEntries);

// Linux signal number of "SIGTERM", "TERM", "15", "sigkill", "RTMIN+3"...;
// HostError(invalidArgument) for anything else, the empty text included.
int parseSignal(std::string_view signal);

}  // namespace hostservice
