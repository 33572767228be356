#pragma once
// The Docker `filters` query parameter: a JSON object of filter name -> values, read per endpoint
// with that endpoint's allowed names. Failures are Http::HttpError with status 400.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

// Filter name -> values. An absent name is a filter the request did not give.
using DockerFilters = std::map<std::string, std::vector<std::string>>;

// Logger arguments may be null (the default logger is used then).

namespace DockerContainerFilterUtility {
// Container list: a malformed parameter is ignored with a warning.
DockerFilters parseContainerFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
// Container prune: a parameter that is not a JSON object fails with 400.
DockerFilters parseContainerPruneFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
}  // namespace DockerContainerFilterUtility

namespace DockerBuildFilterUtility {
// Build-cache prune: a parameter that is not a JSON object fails with 400.
DockerFilters parseBuildPruneFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
// The cut-off instant of an `until` value: a duration ago ("90m", "1h30m", "1.5h", "2d"), Unix
// seconds ("1700000000.5"), or an RFC 3339 date-time; none when not recognised.
std::optional<std::chrono::system_clock::time_point> parseUntilFilter(
    std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Units d, h, m, s, each at most once, in that order; the total in seconds when above 0.
std::optional<double> parseDuration(std::string_view text);
}  // namespace DockerBuildFilterUtility

namespace DockerNetworkFilterUtility {
// Network list (defaultDangling false): a malformed parameter is ignored with a warning.
// With defaultDangling true an absent parameter means {"dangling": ["true"]}.
DockerFilters parseNetworkFilters(const std::optional<std::string>& filtersParam, bool defaultDangling,
                                  spdlog::logger* logger = nullptr);
// Network prune: the dangling default, and a parameter that is not a JSON object fails with 400.
DockerFilters parseNetworkPruneFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
}  // namespace DockerNetworkFilterUtility

namespace DockerVolumeFilterUtility {
// Volume list: a malformed parameter is ignored with a warning.
DockerFilters parseVolumeFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
// Volume prune: a parameter that is not a JSON object fails with 400.
DockerFilters parsePruneFilters(const std::optional<std::string>& filtersParam, spdlog::logger* logger = nullptr);
}  // namespace DockerVolumeFilterUtility

namespace DockerImageFilterUtility {
// Image list: strict; every malformed form fails with 400.
DockerFilters parseImageListFilters(const std::optional<std::string>& filterParam, spdlog::logger* logger = nullptr);
// Image prune: "dangling", "label" and "until"; any other name fails with 400 "invalid filter
// '<name>'", and so does a parameter that is not a JSON object.
DockerFilters parseImagePruneFilters(const std::optional<std::string>& filterParam, spdlog::logger* logger = nullptr);
}  // namespace DockerImageFilterUtility

// Bracketed form for log lines: {"a": ["x", "y"]} -> [a: [x, y]].
std::string describeFilters(const DockerFilters& filters);

}  // namespace keelbridge
