#pragma once
// The buildctl command lines that manage the build cache inside the builder container, and
// the readers of their output. Pure functions (the clock aside); the readers never fail.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

// A build-cache prune as the prune route reads it from its query.
struct BuilderPruneRequest {
  bool all = false;
  std::map<std::string, std::vector<std::string>> filters;
  std::optional<std::int64_t> keepStorage;
  std::optional<std::int64_t> reservedSpace;
  std::optional<std::int64_t> maxUsedSpace;
  std::optional<std::int64_t> minFreeSpace;
};

struct BuildctlUtility {
  static constexpr const char* executable = "/usr/bin/buildctl";
  static constexpr const char* daemonAddress = "unix:///run/buildkit/buildkitd.sock";

  struct Command {
    std::string executable;
    std::vector<std::string> arguments;
    bool operator==(const Command&) const = default;
  };

  struct PruneRecord {
    std::optional<std::string> id;
    std::optional<std::int64_t> size;
    bool operator==(const PruneRecord&) const = default;
  };

  struct DuRecord {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> parents;
    std::optional<std::string> recordType;
    std::optional<std::string> recordDescription;
    std::optional<bool> inUse;
    std::optional<bool> shared;
    std::optional<std::int64_t> size;
    std::optional<std::string> createdAt;
    std::optional<std::string> lastUsedAt;
    std::optional<std::int64_t> usageCount;
    bool operator==(const DuRecord&) const = default;
  };

  // Throws HostError(invalidArgument) for an "until" filter with more than one value or a
  // value that is neither a duration nor a point in time.
  static Command pruneCommand(const BuilderPruneRequest& request,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  static Command diskUsageCommand();

  static std::vector<PruneRecord> parsePruneOutput(std::string_view output, spdlog::logger& logger);
  static std::vector<DuRecord> parseDuOutput(std::string_view output, spdlog::logger& logger);

  // A duration text stays as it is; a point in time becomes the whole seconds since then
  // ("3600s", "0s" for the future).
  static std::string keepDurationString(std::string_view until,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Sum of number-unit pairs (d, h, m, s tried in that order); none unless above 0.
  static std::optional<double> parseDuration(std::string_view text);
  static std::vector<std::string> toBuildkitFilters(const std::map<std::string, std::vector<std::string>>& filters);
  // Bytes as megabytes in the shortest text that reads back ("1.0", "0.5", "5e-05").
  static std::string megabytes(std::int64_t bytes);
};

}  // namespace keelbridge
