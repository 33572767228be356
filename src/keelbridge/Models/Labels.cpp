/*
 * Turns optional container settings into JSON label values and reads them back. The writers return
 * nothing when no label is needed, and logConfigOf() turns a missing log label back into the
 * default that logConfigLabelValue() left out. The other three readers pass decoding errors on to
 * their caller.
 */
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

namespace {

constexpr const char* defaultLogDriver = "json-file";

}  // namespace

std::optional<std::string> logConfigLabelValue(const std::optional<LogConfig>& config) {
  if (!config) return std::nullopt;
  // Fills in defaults before comparing, so an absent Type, an explicit json-file and empty options
  // all count as the default. It also guarantees that Config holds a map when it is dereferenced
  // below.
  LogConfig effective{config->Type.empty() ? defaultLogDriver : config->Type, config->Config.value_or(StringMap{})};
  if (effective.Type == defaultLogDriver && effective.Config->empty()) return std::nullopt;
  return encode(effective);
}

RestartPolicy restartPolicyFromLabel(std::string_view value) { return decode<RestartPolicy>(value); }
PortBindings portBindingsFromLabel(std::string_view value) { return decode<PortBindings>(value); }
HealthcheckConfig healthcheckFromLabel(std::string_view value) { return decode<HealthcheckConfig>(value); }

LogConfig logConfigOf(const std::map<std::string, std::string>& labels) {
  if (auto it = labels.find(std::string(kLogConfigLabel)); it != labels.end()) {
    try {
      auto stored = decode<LogConfig>(it->second);
      if (!stored.Config) stored.Config = StringMap{};
      // An empty Type falls through to the default below.
      if (!stored.Type.empty()) return stored;
    } catch (const std::exception&) {
      // An unreadable label reads as the default.
    }
  }
  return LogConfig{defaultLogDriver, StringMap{}};
}

}  // namespace Models
