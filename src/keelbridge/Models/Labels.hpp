#pragma once
// JSON values of the server's own container labels that hold API records.

#include <optional>
#include <string>
#include <string_view>

#include "Models/Healthcheck.hpp"
#include "Models/RestartPolicy.hpp"

namespace Models {

inline constexpr std::string_view kRestartPolicyLabel = "keelbridge.restart-policy";
inline constexpr std::string_view kPortBindingsLabel = "keelbridge.port-bindings";
inline constexpr std::string_view kHealthcheckLabel = "keelbridge.healthcheck";

// The policy's JSON, or nothing when there is no policy or its name is "" or "no".
std::optional<std::string> restartPolicyLabelValue(const std::optional<RestartPolicy>& policy);
// The whole map's JSON with its keys in ascending text order, an empty map included.
std::optional<std::string> portBindingsLabelValue(const std::optional<PortBindings>& bindings);
// The health check's JSON when there is one.
std::optional<std::string> healthcheckLabelValue(const std::optional<HealthcheckConfig>& healthcheck);

// Readers of the label values; throw DecodingError for a value that does not decode.
RestartPolicy restartPolicyFromLabel(std::string_view value);
PortBindings portBindingsFromLabel(std::string_view value);
HealthcheckConfig healthcheckFromLabel(std::string_view value);

}  // namespace Models
