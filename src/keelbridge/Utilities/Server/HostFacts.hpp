#pragma once
// Facts about the host, discovery of the host service's `container` tool, and signal names.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keelbridge {

// An error with a domain, a numeric code and a user-facing description.
class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }

 private:
  std::string domain_;
  int code_;
};

// Directories searched for the `container` tool after those of PATH.
inline const std::vector<std::string>& containerToolFallbackDirectories() {
  static const std::vector<std::string> dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  return dirs;
}

// Absolute path (symbolic links resolved) of the executable `container` found on PATH, then
// in the fallback directories; nullopt when there is none.
std::optional<std::string> discoverContainerCLIPath();
// Same, with an explicit PATH value and fallback directories.
std::optional<std::string> discoverContainerCLIPath(std::string_view pathVariable,
                                                    const std::vector<std::string>& fallbackDirs);

// A TCP port that was free a moment ago (not reserved). Throws DomainError "PortAllocation".
std::uint16_t findAvailablePort();

// Signal number for a name ("SIGKILL", "kill") or a number; names map to the host service's
// numbering. Throws DomainError "SignalParsing" code 1 "Invalid signal: <input>".
std::int32_t parseSignal(std::string_view text);

namespace DockerSignal {
// True when the text names a Linux signal (with or without "SIG") or is a non-zero integer.
bool isValid(std::string_view text);
}  // namespace DockerSignal

// The text with every invalid UTF-8 sequence replaced by U+FFFD; `valid` tells whether
// there was none.
std::string toValidUtf8(std::string_view bytes, bool* valid = nullptr);

std::string hostName();
// The process environment as a map from variable name to value.
std::map<std::string, std::string> processEnvironment();
int hostCPUCoreCount();
std::uint64_t hostPhysicalMemory();
std::string getKernel();
// Now as ISO 8601 UTC with milliseconds, e.g. 2025-01-02T03:04:05.678Z.
std::string currentTime();

}  // namespace keelbridge
