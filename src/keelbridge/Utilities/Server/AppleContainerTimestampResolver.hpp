#pragma once
// Creation dates of containers and the reading of ISO 8601 texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace hostservice {
struct ContainerSnapshot;
}

namespace keelbridge::AppleContainerTimestampResolver {

using Date = std::chrono::system_clock::time_point;

inline constexpr const char* creationTimestampLabel = "keelbridge.creation-timestamp";

// The host service's data directory (made once).
const std::filesystem::path& appSupportURL();
// 1970-01-01T00:00:00Z: the date of "unset".
inline constexpr Date epoch{};

// The creation-timestamp label, else the creation time of the container's directory.
std::optional<Date> containerCreationDate(const hostservice::ContainerSnapshot& container);
std::optional<Date> containerCreationDate(const std::string& containerId,
                                          const std::map<std::string, std::string>& labels);
// Seconds since 1970 (a fraction is accepted) from the creation-timestamp label.
std::optional<Date> legacyLabelCreationDate(const std::map<std::string, std::string>& labels);
// Internet date-time, with or without fractional seconds.
std::optional<Date> iso8601Date(const std::optional<std::string>& text);
// Whole seconds since 1970 of an ISO 8601 text, truncated towards zero; 0 when unreadable.
std::int64_t unixTimestampSeconds(const std::optional<std::string>& text);

}  // namespace keelbridge::AppleContainerTimestampResolver
