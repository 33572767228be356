#pragma once
// The server's command line.

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace keelbridge {

struct CLIOptions {
  bool version = false;
  bool checkCompatibility = true;
  bool autoStart = true;
  bool dockerContext = true;
  std::string volumeSync = "nosync";
  std::optional<std::string> dnsUpstream;

  // The validate step: an error text, or nullopt when the options are usable.
  std::optional<std::string> validate() const;
  nlohmann::ordered_json toJson() const;
};

// Exit statuses of the command line.
inline constexpr int exitUsage = 64;

// Parses and validates. Help goes to `out` (status 0); usage and validation errors go to `err`
// with the usage (status 64). Returns the options, or the status the process must end with.
std::variant<CLIOptions, int> parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err);

}  // namespace keelbridge
