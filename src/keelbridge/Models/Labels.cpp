#include "Models/Labels.hpp"

namespace Models {

std::optional<std::string> restartPolicyLabelValue(const std::optional<RestartPolicy>& policy) {
  if (!policy || policy->Name.empty() || policy->Name == "no") return std::nullopt;
  return encode(*policy);
}

std::optional<std::string> portBindingsLabelValue(const std::optional<PortBindings>& bindings) {
  if (!bindings) return std::nullopt;
  return encode(*bindings);  // std::map: keys already in ascending byte order
}

std::optional<std::string> healthcheckLabelValue(const std::optional<HealthcheckConfig>& healthcheck) {
  if (!healthcheck) return std::nullopt;
  return encode(*healthcheck);
}

RestartPolicy restartPolicyFromLabel(std::string_view value) { return decode<RestartPolicy>(value); }
PortBindings portBindingsFromLabel(std::string_view value) { return decode<PortBindings>(value); }
HealthcheckConfig healthcheckFromLabel(std::string_view value) { return decode<HealthcheckConfig>(value); }

}  // namespace Models
