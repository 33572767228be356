/*
 * Turns the JSON text of a filters parameter into a map from filter name to values, and reads the
 * time limits given to "until". The container, build, network and volume parsers share one
 * routine, driven by a constant table of allowed names, accepted shapes and the treatment of
 * malformed text. The two image parsers have loops of their own: the list parser refuses values of
 * the wrong type, the prune parser skips them. Prune parsers refuse non-empty text that is not a
 * JSON object, because ignoring it would widen what gets removed.
 */
#include "Utilities/Server/DockerFilters.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <set>

#include "Http/HttpError.hpp"

namespace keelbridge {

namespace {

using Json = nlohmann::ordered_json;

// A null logger falls back to the process-wide default, so callers may pass none.
spdlog::logger& use(spdlog::logger* logger) { return logger ? *logger : *spdlog::default_logger(); }

// What a parser does with a parameter that is not a JSON object.
enum class Malformed { ignore, reject };

// What differs between the parsers that share parseStrictNames(); each keeps one constant
// instance, built on its first call.
struct StrictSpec {
  std::set<std::string, std::less<>> allowed;
  // Whether a bare string counts as a list of one value; when false, such a value is skipped
  // without an error.
  bool singleForm;
  const char* decodeMessage;
  const char* resultMessage;
  spdlog::level::level_enum resultLevel;
  Malformed malformed;
};

[[noreturn]] void rejectMalformed() { throw Http::HttpError(400, "Invalid filters: the filters parameter must be a JSON object"); }

// Step 4 of the lenient readers: map form (only when something is true), list of strings,
// single string when allowed; anything else is ignored.
void readValues(DockerFilters& out, const std::string& name, const Json& value, bool singleForm) {
  if (value.is_object()) {
    std::vector<std::string> values;
    for (const auto& [key, flag] : value.items())
      if (flag.is_boolean() && flag.get<bool>()) values.push_back(key);
    // {"label": {"a=b": true, "c": false}} gives label: [a=b]. With every flag false the name
    // stays absent, as if it had not been sent.
    if (!values.empty()) out[name] = std::move(values);
  } else if (value.is_array()) {
    std::vector<std::string> values;
    for (const auto& element : value) {
      // One element that is not a string discards the whole list, including the values already
      // read.
      if (!element.is_string()) return;
      values.push_back(element.get<std::string>());
    }
    // An empty array still records the name, with no values, unlike a map without true flags.
    out[name] = std::move(values);
  } else if (value.is_string() && singleForm) {
    out[name] = {value.get<std::string>()};
  }
}

// Names are checked before any value is read, so an unknown name fails the request while a value
// of an unsupported shape is only left out.
DockerFilters parseStrictNames(const std::optional<std::string>& param, const StrictSpec& spec, spdlog::logger* logger) {
  if (!param) return {};
  auto& log = use(logger);
  auto parsed = Json::parse(*param, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log.warn("{}", spec.decodeMessage);
    // Empty text counts as no filters even for parsers that reject malformed input.
    if (spec.malformed == Malformed::reject && !param->empty()) rejectMalformed();
    return {};
  }
  // All unknown names are gathered before the throw, so one answer lists them together, as in:
  // Invalid filter key(s) found: ["foo", "bar"].
  std::vector<std::string> invalid;
  for (const auto& [name, value] : parsed.items())
    if (!spec.allowed.count(name)) invalid.push_back("\"" + name + "\"");
  if (!invalid.empty()) {
    std::string reason = "Invalid filter key(s) found: [";
    for (std::size_t i = 0; i < invalid.size(); ++i) reason += (i ? ", " : "") + invalid[i];
    reason += "]";
    log.warn("{}", reason);
    throw Http::HttpError(400, reason);
  }
  DockerFilters result;
  for (const auto& [name, value] : parsed.items()) readValues(result, name, value, spec.singleForm);
  log.log(spec.resultLevel, "{}{}", spec.resultMessage, describeFilters(result));
  return result;
}

// A decimal number, fraction and exponent allowed, nothing else ("inf", hex and blanks refused).
std::optional<double> readDecimal(std::string_view text) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point: "5." and ".5" pass, "." does not.
  std::size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++expDigits;
    // An exponent mark needs digits after it, so "1e" is refused.
    if (expDigits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. A huge exponent yields
  // infinity, which clockSeconds() later holds at its limit.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// Seconds as the clock's duration, held to about ±290 years (what the clock can count): a
// larger value must not overflow the conversion.
std::chrono::system_clock::duration clockSeconds(double seconds) {
  using namespace std::chrono;
  // With nanosecond ticks this is 9.2e18, just under the signed 64-bit maximum of about 9.223e18.
  constexpr double limit = 9.2e9;
  // Written as a negation so that NaN, for which each comparison is false, also lands on the
  // limit.
  if (!(seconds < limit)) seconds = limit;
  if (!(seconds > -limit)) seconds = -limit;
  return duration_cast<system_clock::duration>(duration<double>(seconds));
}

// yyyy-MM-ddTHH:mm:ss followed by Z, ±HH:mm or ±HHmm.
std::optional<std::chrono::system_clock::time_point> readDateTime(std::string_view text) {
  // Reads exactly `width` digits. Signs, blanks and a field running past the end give nullopt, so
  // the fixed positions below need no further bounds checks.
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = at; k < at + width; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
      value = value * 10 + (text[k] - '0');
    }
    return value;
  };
  // Twenty characters is the shortest form: nineteen up to the seconds, then Z. The size is tested
  // first because the fixed indexes rely on it.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes midnight of the
  // next day.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as 30 February, which the range test above lets
  // pass.
  if (!date.ok()) return std::nullopt;
  std::string_view zone = text.substr(19);
  int offsetSeconds = 0;
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    // Minutes start at 23 in "+02:00" and at 22 in "+0200", where there is no colon.
    auto oh = number(20, 2), om = number(zone.size() == 6 ? 23 : 22, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offsetSeconds = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z. The sum stays in whole
  // seconds, so a year such as 9999 fits until it is held at the limit below.
  auto instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - seconds(offsetSeconds);
  // Years the clock cannot count (after 2262, before 1678) are held at its limit.
  return system_clock::time_point() + clockSeconds(static_cast<double>(instant.time_since_epoch().count()));
}

}  // namespace

// Text for the logs, without quoting or escaping: a label filter with two values reads [label: [a,
// b]], and no filters read [].
std::string describeFilters(const DockerFilters& filters) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, values] : filters) {
    if (!first) out += ", ";
    first = false;
    out += name + ": [";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

DockerFilters DockerContainerFilterUtility::parseContainerFilters(const std::optional<std::string>& filtersParam,
                                                                  spdlog::logger* logger) {
  static const StrictSpec spec{{"status", "exited", "label", "name", "id", "ancestor", "before", "since", "health",
                                "volume", "expose", "isolation", "is-task", "network", "publish"},
                               true,
                               "Failed to decode filters",
                               "Decoded filters: ",
                               spdlog::level::debug,
                               Malformed::ignore};
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerContainerFilterUtility::parseContainerPruneFilters(const std::optional<std::string>& filtersParam,
                                                                       spdlog::logger* logger) {
  // Text that cannot be read is refused here, whereas the container list parser carries on without
  // filters.
  static const StrictSpec spec{{"until", "label"},        true, "Failed to decode container prune filters",
                               "Decoded container prune filters: ", spdlog::level::debug, Malformed::reject};
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerBuildFilterUtility::parseBuildPruneFilters(const std::optional<std::string>& filtersParam,
                                                               spdlog::logger* logger) {
  static const StrictSpec spec{{"until", "id", "inuse", "parent", "type", "description", "shared", "private"},
                               true,
                               "Failed to decode build prune filters",
                               "Parsed build prune filters: ",
                               spdlog::level::info,
                               Malformed::reject};
  return parseStrictNames(filtersParam, spec, logger);
}

// Looks for each unit from days down to seconds and consumes the text up to it. "1h30m" has no d;
// h takes "1" for 3600, m takes "30" for 1800, and the result is 5400.
std::optional<double> DockerBuildFilterUtility::parseDuration(std::string_view text) {
  static constexpr std::pair<char, double> units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  std::string_view rest = text;
  double total = 0;
  for (const auto& [unit, seconds] : units) {
    auto at = rest.find(unit);
    if (at == std::string_view::npos) continue;
    // When the text before a unit letter is not a number, that unit is passed over and the
    // remaining text is left as it was.
    if (auto number = readDecimal(rest.substr(0, at))) {
      total += *number * seconds;
      rest = rest.substr(at + 1);
    }
  }
  // A zero or negative total gives nullopt, the same result as text without a unit.
  if (total > 0) return total;
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> DockerBuildFilterUtility::parseUntilFilter(
    std::string_view text, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Tried in this order because the forms do not collide: a plain number has no unit letter and
  // falls through to epoch seconds, and a valid date has no lower-case d, h, m or s to be taken
  // for a duration.
  if (auto ago = parseDuration(text)) return now - clockSeconds(*ago);
  if (auto epoch = readDecimal(text)) return system_clock::time_point() + clockSeconds(*epoch);
  return readDateTime(text);
}

DockerFilters DockerNetworkFilterUtility::parseNetworkFilters(const std::optional<std::string>& filtersParam,
                                                              bool defaultDangling, spdlog::logger* logger) {
  static const StrictSpec spec{{"dangling", "driver", "id", "label", "name", "scope", "type"},
                               false,
                               "Failed to decode filters",
                               "Decoded filters: ",
                               spdlog::level::debug,
                               Malformed::ignore};
  // The default applies only when the parameter is absent; empty text or {} gives no filters at
  // all.
  if (!filtersParam && defaultDangling) {
    use(logger).debug("No filters provided, defaulting to prune only dangling networks.");
    return {{"dangling", {"true"}}};
  }
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerNetworkFilterUtility::parseNetworkPruneFilters(const std::optional<std::string>& filtersParam,
                                                                   spdlog::logger* logger) {
  static const StrictSpec spec{{"dangling", "driver", "id", "label", "name", "scope", "type"},
                               false,
                               "Failed to decode filters",
                               "Decoded filters: ",
                               spdlog::level::debug,
                               Malformed::reject};
  // An absent parameter takes the dangling-only default from the list parser; one that is present
  // is read under the rejecting rules above.
  if (!filtersParam) return parseNetworkFilters(filtersParam, true, logger);
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerVolumeFilterUtility::parseVolumeFilters(const std::optional<std::string>& filtersParam,
                                                            spdlog::logger* logger) {
  static const StrictSpec spec{{"name", "driver", "label", "dangling"}, false, "Failed to decode filters",
                               "Decoded filters: ",                     spdlog::level::debug, Malformed::ignore};
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerVolumeFilterUtility::parsePruneFilters(const std::optional<std::string>& filtersParam,
                                                           spdlog::logger* logger) {
  // "label!" is a filter name of its own, stored separately from "label"; its negation is left to
  // whoever uses the map.
  static const StrictSpec spec{{"label", "label!", "all"}, false, "Failed to decode filters",
                               "Decoded filters: ",        spdlog::level::debug, Malformed::reject};
  return parseStrictNames(filtersParam, spec, logger);
}

DockerFilters DockerImageFilterUtility::parseImageListFilters(const std::optional<std::string>& filterParam,
                                                              spdlog::logger*) {
  static const std::set<std::string, std::less<>> allowed{"before", "dangling", "label", "reference", "since", "until"};
  if (!filterParam || filterParam->empty()) return {};
  auto parsed = Json::parse(*filterParam, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw Http::HttpError(400, "invalid filter");
  DockerFilters result;
  for (const auto& [name, value] : parsed.items()) {
    if (!allowed.count(name)) throw Http::HttpError(400, "invalid filter '" + name + "'");
    std::vector<std::string> values;
    if (value.is_object()) {
      for (const auto& [key, flag] : value.items()) {
        // A wrong type fails the whole request here, where readValues() would pass over it.
        if (!flag.is_boolean()) throw Http::HttpError(400, "invalid filter");
        if (flag.get<bool>()) values.push_back(key);
      }
    } else if (value.is_array()) {
      for (const auto& element : value) {
        if (!element.is_string()) throw Http::HttpError(400, "invalid filter");
        values.push_back(element.get<std::string>());
      }
    } else if (value.is_string()) {
      values.push_back(value.get<std::string>());
    } else {
      throw Http::HttpError(400, "invalid filter");
    }
    // Stored even when empty: {"label": {"a": false}} gives label with no values, while
    // readValues() would leave the name out.
    result[name] = std::move(values);
  }
  return result;
}

DockerFilters DockerImageFilterUtility::parseImagePruneFilters(const std::optional<std::string>& filterParam,
                                                               spdlog::logger* logger) {
  if (!filterParam) return {};
  auto& log = use(logger);
  Json parsed;
  try {
    // The throwing form of parse is used so that the parser's own error text can go into the
    // warning.
    parsed = Json::parse(*filterParam);
  } catch (const std::exception& e) {
    log.warn("Failed to decode filters: {}", e.what());
    if (!filterParam->empty()) rejectMalformed();
    return {};
  }
  // Valid JSON of another kind, such as [] or null, is refused as well.
  if (!parsed.is_object()) rejectMalformed();
  DockerFilters result;
  for (const auto& [name, value] : parsed.items()) {
    // Dropping a key would prune more than the client asked for ("label!" among them).
    if (name != "dangling" && name != "label" && name != "until") {
      log.warn("Unknown filter key '{}'", name);
      throw Http::HttpError(400, "invalid filter '" + name + "'");
    }
    // Accepts the bare string form too, so {"until": "24h"} gives until: [24h].
    readValues(result, name, value, true);
  }
  return result;
}

}  // namespace keelbridge
