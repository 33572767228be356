#pragma once
// JSON values of the server's own container labels that hold API records.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Models/Healthcheck.hpp"
#include "Models/ResourceRecords.hpp"
#include "Models/RestartPolicy.hpp"

namespace Models {

inline constexpr std::string_view kRestartPolicyLabel = "keelbridge.restart-policy";
inline constexpr std::string_view kPortBindingsLabel = "keelbridge.port-bindings";
inline constexpr std::string_view kHealthcheckLabel = "keelbridge.healthcheck";
inline constexpr std::string_view kLogConfigLabel = "keelbridge.log-config";

// The policy's JSON, or nothing when there is no policy or its name is "" or "no".
std::optional<std::string> restartPolicyLabelValue(const std::optional<RestartPolicy>& policy);
// The whole map's JSON with its keys in ascending text order, an empty map included.
std::optional<std::string> portBindingsLabelValue(const std::optional<PortBindings>& bindings);
// The health check's JSON when there is one.
std::optional<std::string> healthcheckLabelValue(const std::optional<HealthcheckConfig>& healthcheck);

// The log settings' JSON (an empty Type read as "json-file", absent options as none), or
// nothing for the default json-file without options.
std::optional<std::string> logConfigLabelValue(const std::optional<LogConfig>& config);

// Readers of the label values; throw DecodingError for a value that does not decode.
RestartPolicy restartPolicyFromLabel(std::string_view value);
PortBindings portBindingsFromLabel(std::string_view value);
HealthcheckConfig healthcheckFromLabel(std::string_view value);
// A container's log settings from its labels; json-file without options when the label is
// absent or unreadable.
LogConfig logConfigOf(const std::map<std::string, std::string>& labels);

}  // namespace Models
