#pragma once
// Docker-visible container IDs: 64 lower-case hexadecimal digits, the SHA-256 of the
// container's seed (label `keelbridge.id-seed`, else its native ID) followed, when its creation
// time is known, by a line feed and that time as seconds since 1970 in shortest round-trip
// decimal form. Recomputed on every use, never stored. Also the resolution of a client's
// reference (native ID, or a hexadecimal prefix of a Docker ID) to a native ID.
//
// Concurrency: pure functions.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hostservice {
struct ContainerSnapshot;
}

namespace keelbridge {

struct DockerContainerID {
  static constexpr const char* seedLabel = "keelbridge.id-seed";

  struct Entry {
    std::string nativeId;
    std::string hexId;
  };

  struct Found {
    std::string nativeId;
    bool operator==(const Found&) const = default;
  };
  struct Ambiguous {
    std::vector<std::string> nativeIds;
    bool operator==(const Ambiguous&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  using Resolution = std::variant<Found, Ambiguous, NotFound>;

  // The Docker ID of a seed and an optional creation time (seconds since 1970).
  static std::string hexId(std::string_view seed, std::optional<double> createdAt);
  static std::string hexId(std::string_view seed, std::optional<std::chrono::system_clock::time_point> createdAt);

  // The Docker ID of a host service container: its seed, and its creation time (the label
  // `keelbridge.creation-timestamp` read exactly as written, else its directory's birth time).
  static std::string hexId(const hostservice::ContainerSnapshot& container);

  // The seed of a container: the value of `keelbridge.id-seed` when present (even empty),
  // else the native ID.
  static std::string seed(const std::string& nativeId, const std::map<std::string, std::string>& labels);

  // The text that follows the line feed: shortest decimal form that reads back as the same
  // double, plain notation, at least one digit after the point ("2.5", "1734000000.0").
  static std::string secondsText(double seconds);
  // Seconds since 1970 as a double, whole seconds and the fraction apart (the form IDs hash).
  static double secondsSince1970(std::chrono::system_clock::time_point date);

  // Exact native ID first; else a non-empty hexadecimal reference (any case) that prefixes one
  // Docker ID (found) or several (ambiguous, in entry order); else not found.
  static Resolution resolve(std::string_view reference, const std::vector<Entry>& entries);

  // The lower-case hexadecimal SHA-256 of `bytes` (64 digits).
  static std::string sha256Hex(std::string_view bytes);
};

}  // namespace keelbridge
