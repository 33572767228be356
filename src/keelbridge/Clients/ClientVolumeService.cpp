/*
 * Turns host service volume configurations into Docker volume records and narrows a listing by
 * Docker's JSON filters. create, list and inspect each await one call on a client taken from the
 * factory and pass the result through volume(), so a record has the same shape whichever call
 * produced it; remove hands on a name and returns nothing. list gives its records to applyFilters,
 * which parses the filter text once and asks matches about each record. The filter functions are
 * static and depend on their arguments alone.
 */
#include "Clients/ClientVolumeService.hpp"

#include "Utilities/Bridge/LabelNormalization.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <ctime>

namespace keelbridge {

using json = nlohmann::json;

namespace {

// 2024-05-01T12:34:56Z: UTC, whole seconds.
std::string utcSeconds(hostservice::Timestamp time) {
  // floor goes to the earlier second, also before 1970: -0.5 s becomes -1, where a duration_cast
  // would give 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the local tm, so requests on several threads do not share the static result
  // that gmtime would use.
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A string gives its bare characters and other values their JSON text, so a filter value of 1 or
// true compares with the label text "1" or "true".
std::string asText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// An empty array passes too; it is stored without values, and matches then treats that key as not
// given.
bool isTextArray(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& v : value)
    if (!v.is_string()) return false;
  return true;
}

// A "label" value: "key" asks for the key, "key=value" for that exact value.
bool labelHolds(const std::string& condition, const ClientVolumeService::Labels& labels) {
  // The first '=' splits the condition, so "a=b=c" asks for key "a" with value "b=c", and "a="
  // asks for an empty value.
  auto eq = condition.find('=');
  if (eq == std::string::npos) return LabelNormalization::filterContainsKey(condition, labels);
  auto value = LabelNormalization::filterValue(labels, std::string_view(condition).substr(0, eq));
  return value && *value == condition.substr(eq + 1);
}

}  // namespace

ClientVolumeService::ClientVolumeService(std::shared_ptr<hostservice::ClientFactory> clients) : clients_(std::move(clients)) {}

Models::Volume ClientVolumeService::volume(const hostservice::VolumeConfiguration& configuration) {
  Models::Volume v;
  v.Name = configuration.name;
  v.Driver = configuration.driver;
  v.Mountpoint = configuration.source;
  v.CreatedAt = utcSeconds(configuration.createdDate);
  v.Labels = LabelNormalization::restore(configuration.labels);
  v.Scope = "local";
  v.Options = configuration.options;
  // Docker's API uses -1 for a usage figure that is not available.
  v.UsageData = Models::VolumeUsageData{-1, -1};
  return v;
}

boost::asio::awaitable<Models::Volume> ClientVolumeService::create(Models::RESTVolumeCreate request) {
  auto client = clients_->volumes();
  Labels labels = request.Labels.value_or(Labels{});
  auto configuration = co_await client->create(request.Name, request.Driver, request.Options, std::move(labels));
  co_return volume(configuration);
}

boost::asio::awaitable<std::vector<Models::Volume>> ClientVolumeService::list(std::optional<std::string> filters,
                                                                              spdlog::logger& logger) {
  auto client = clients_->volumes();
  auto configurations = co_await client->list();
  std::vector<Models::Volume> volumes;
  volumes.reserve(configurations.size());
  for (const auto& c : configurations) volumes.push_back(volume(c));
  auto kept = applyFilters(std::move(volumes), filters);
  logger.debug("Listed {} volume(s)", kept.size());
  co_return kept;
}

boost::asio::awaitable<Models::Volume> ClientVolumeService::inspect(std::string name) {
  auto client = clients_->volumes();
  auto configuration = co_await client->inspect(std::move(name));
  co_return volume(configuration);
}

boost::asio::awaitable<void> ClientVolumeService::remove(std::string name) {
  auto client = clients_->volumes();
  co_await client->remove(std::move(name));
}

std::vector<Models::Volume> ClientVolumeService::applyFilters(std::vector<Models::Volume> volumes,
                                                              const std::optional<std::string>& filters) {
  if (!filters) return volumes;
  auto text = trimmed(*filters);
  if (text.empty() || text == "{}") return volumes;
  json document = json::parse(*filters, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return {};

  Filters parsed;
  std::optional<json> labelDict;
  for (const auto& [key, value] : document.items()) {
    // This test comes before the general object case, which keeps just the names flagged true and
    // would lose the wanted values of {"label":{"env":"prod"}}.
    if (key == "label" && value.is_object()) {
      labelDict = value;
    } else if (isTextArray(value)) {
      parsed[key] = value.get<std::vector<std::string>>();
    } else if (value.is_object()) {
      // The map form becomes a list: {"driver":{"local":true,"nfs":false}} is stored as driver =
      // ["local"].
      std::vector<std::string> names;
      for (const auto& [name, flag] : value.items())
        if (flag.is_boolean() && flag.get<bool>()) names.push_back(name);
      if (!names.empty()) parsed[key] = std::move(names);
    }
  }
  // Values of other shapes, such as {"name":5}, were skipped above; when nothing usable remains,
  // the listing stays whole.
  if (parsed.empty() && !labelDict) return volumes;
  std::vector<Models::Volume> kept;
  for (auto& v : volumes)
    if (matches(v, parsed, labelDict)) kept.push_back(std::move(v));
  return kept;
}

bool ClientVolumeService::matches(const Models::Volume& volume, const Filters& parsed,
                                  const std::optional<json>& labelDict) {
  static const Labels none;
  const Labels& labels = volume.Labels ? *volume.Labels : none;
  auto values = [&](const char* key) -> const std::vector<std::string>* {
    auto it = parsed.find(key);
    return it == parsed.end() || it->second.empty() ? nullptr : &it->second;
  };
  // Different keys must all pass. Within "name" one substring hit is enough, within "driver" one
  // exact match.
  if (auto* names = values("name")) {
    bool any = false;
    for (const auto& n : *names) any = any || volume.Name.find(n) != std::string::npos;
    if (!any) return false;
  }
  if (auto* drivers = values("driver")) {
    bool any = false;
    for (const auto& d : *drivers) any = any || volume.Driver == d;
    if (!any) return false;
  }
  // Label conditions are stricter than names: each "label" must hold, and a single "label!" that
  // holds rejects the volume.
  if (auto* conditions = values("label"))
    for (const auto& c : *conditions)
      if (!labelHolds(c, labels)) return false;
  if (auto* conditions = values("label!"))
    for (const auto& c : *conditions)
      if (labelHolds(c, labels)) return false;
  if (labelDict) {
    for (const auto& [key, value] : labelDict->items()) {
      auto it = labels.find(key);
      if (it == labels.end() || it->second != asText(value)) return false;
    }
  }
  return true;
}

}  // namespace keelbridge
