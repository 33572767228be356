/*
 * Turns a prune request into buildctl arguments and buildctl's printed output back into records.
 * On the way out, pruneCommand gathers sizes from megabytes, an age from keepDurationString and
 * the remaining filters from toBuildkitFilters. On the way back, the two parsers hand JSON objects
 * to pruneRecord and duRecord, which read each key through field. Those helpers report bad data by
 * throwing, and the parsers catch it, log at debug level and return what they can. A bad "until"
 * value is different: its HostError reaches the caller of pruneCommand.
 */
#include "Utilities/Bridge/BuildctlUtility.hpp"

#include "Utilities/Server/DockerFilters.hpp"

#include <hostservice/Error.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace keelbridge {

using json = nlohmann::json;

namespace {

// Reads the whole text as one number or gives none: "1.5" is read, "1x" is not, because from_chars
// stops before the end. One leading "+" is stripped first since from_chars does not accept it, and
// a lone "+" is then empty and gives none.
std::optional<double> readNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One field under its first key, else its second; absent or null keys leave it empty. A value
// of the wrong type makes the whole object unreadable (throws).
template <class T>
std::optional<T> field(const json& object, const char* first, const char* second) {
  // A null under the first key does not end the search: {"id":null,"ID":"a"} gives "a". A wrong
  // type under the first key throws without looking at the second.
  for (const char* key : {first, second}) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is not a boolean");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      // The parser stores non-negative integers as unsigned, so a value above INT64_MAX still
      // counts as an integer here and would turn negative in get<int64_t>. A number written as 5.0
      // is a float and is refused.
      if (!it->is_number_integer() ||
          (it->is_number_unsigned() && it->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw std::invalid_argument(std::string("\"") + key + "\" is not a 64-bit integer");
    } else {
      if (!it->is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not an array");
      for (auto& v : *it)
        if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" holds a value that is not a string");
    }
    return it->template get<T>();
  }
  return std::nullopt;
}

// The object check must come first: find() on an array or a number just reports "not found", which
// would yield an empty record instead of an error.
BuildctlUtility::PruneRecord pruneRecord(const json& object) {
  if (!object.is_object()) throw std::invalid_argument("not a JSON object");
  return {field<std::string>(object, "id", "ID"), field<std::int64_t>(object, "size", "Size")};
}

// Keys that are absent leave their members empty, so an object with none of them still gives a
// record. A single member of the wrong type throws, and parseDuOutput then gives up the whole
// list.
BuildctlUtility::DuRecord duRecord(const json& object) {
  if (!object.is_object()) throw std::invalid_argument("not a JSON object");
  BuildctlUtility::DuRecord r;
  r.id = field<std::string>(object, "id", "ID");
  r.parents = field<std::vector<std::string>>(object, "parents", "Parents");
  r.recordType = field<std::string>(object, "type", "Type");
  r.recordDescription = field<std::string>(object, "description", "Description");
  r.inUse = field<bool>(object, "inUse", "InUse");
  r.shared = field<bool>(object, "shared", "Shared");
  r.size = field<std::int64_t>(object, "size", "Size");
  r.createdAt = field<std::string>(object, "createdAt", "CreatedAt");
  r.lastUsedAt = field<std::string>(object, "lastUsedAt", "LastUsedAt");
  r.usageCount = field<std::int64_t>(object, "usageCount", "UsageCount");
  return r;
}

// Lines split at every newline character (LF, VT, FF, CR, NEL, LS, PS); empty lines dropped.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The returned views point into `text`, which must outlive them. For "a\r\nb" the CR closes "a"
  // and the LF closes an empty stretch that push drops, so CRLF needs no case of its own.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    if (end > start) lines.push_back(text.substr(start, end - start));
  };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    // NEL, LS and PS are matched by their UTF-8 bytes. The length tests keep the look-ahead inside
    // the text, so a sequence cut off at the end stays part of the line.
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) width = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      width = 3;
    if (width == 0) {
      ++i;
      continue;
    }
    push(i);
    i += width;
    start = i;
  }
  push(text.size());
  return lines;
}

}  // namespace

// One megabyte is 1,000,000 bytes here. 100 bytes is exactly the 0.0001 limit and stays fixed as
// "0.0001", while 99 bytes falls below it and becomes "9.9e-05". Zero is kept out of the
// scientific form and gives "0.0".
std::string BuildctlUtility::megabytes(std::int64_t bytes) {
  double value = static_cast<double>(bytes) / 1'000'000.0;
  char buffer[64];
  bool tiny = value != 0 && std::fabs(value) < 0.0001;
  auto format = tiny ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, end);
  if (tiny) {
    // Two-digit signed exponent: 5e-05.
    auto e = text.find('e');
    std::string exponent = text.substr(e + 1);
    char sign = exponent.front() == '-' ? '-' : '+';
    if (exponent.front() == '-' || exponent.front() == '+') exponent.erase(0, 1);
    if (exponent.size() < 2) exponent.insert(0, 2 - exponent.size(), '0');
    return text.substr(0, e) + "e" + sign + exponent;
  }
  // Fixed format writes whole values without a point, so 2,000,000 bytes arrives here as "2" and
  // leaves as "2.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Each unit is searched for in what the previous one left over. "1h30m" takes 1 * 3600, then 30 *
// 60 from "30m", giving 5400. Units out of order fail: in "30m1h" the text before "h" is "30m1",
// which is no number. "500ms" fails too, because "s" is left with no number before it.
std::optional<double> BuildctlUtility::parseDuration(std::string_view text) {
  static constexpr std::pair<char, double> units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  double total = 0;
  std::string_view rest = text;
  for (const auto& [unit, seconds] : units) {
    auto at = rest.find(unit);
    if (at == std::string_view::npos) continue;
    auto number = readNumber(rest.substr(0, at));
    if (!number) return std::nullopt;
    total += *number * seconds;
    rest = rest.substr(at + 1);
  }
  if (total > 0) return total;
  return std::nullopt;
}

// Tries the duration reading first and only then asks parseUntilFilter for a point in time,
// measured against the same `now`. A text that parseDuration rejects, such as "0s", therefore
// still gets the second reading before the error is thrown.
std::string BuildctlUtility::keepDurationString(std::string_view until, std::chrono::system_clock::time_point now) {
  if (parseDuration(until)) return std::string(until);
  auto point = DockerBuildFilterUtility::parseUntilFilter(until, now);
  if (!point)
    throw hostservice::HostError(hostservice::ErrorCode::invalidArgument,
                                 "Invalid build prune filter 'until': " + std::string(until));
  double seconds = std::chrono::duration<double>(now - *point).count();
  if (!std::isfinite(seconds) || seconds <= 0) return "0s";
  // Points further back than a signed 64-bit count of seconds are clamped.
  if (seconds >= 9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::max()) + "s";
  // The cast drops the fraction, so 90.7 seconds becomes "90s". The clamp above starts just under
  // the signed 64-bit maximum of about 9.223e18, which keeps this cast in range.
  return std::to_string(static_cast<std::int64_t>(seconds)) + "s";
}

// Entries come out in key order, one for each value: id=[abc], shared=[], type=[regular] gives
// "id~=abc", "shared", "type==regular". Only "id" uses the "~=" operator.
std::vector<std::string> BuildctlUtility::toBuildkitFilters(const std::map<std::string, std::vector<std::string>>& filters) {
  std::vector<std::string> out;
  for (const auto& [key, values] : filters) {
    // pruneCommand passes "until" as --keep-duration, so it must not appear a second time as a
    // filter.
    if (key == "until") continue;
    if (values.empty()) {
      out.push_back(key);
      continue;
    }
    for (const auto& value : values) out.push_back(key + (key == "id" ? "~=" : "==") + value);
  }
  return out;
}

BuildctlUtility::Command BuildctlUtility::pruneCommand(const BuilderPruneRequest& request,
                                                       std::chrono::system_clock::time_point now) {
  Command command{executable, {"--addr", daemonAddress, "prune", "--format", "{{json .}}"}};
  auto& args = command.arguments;
  if (request.all) args.push_back("--all");
  // The test is on presence, not on the number: a maxUsedSpace of 0 still wins over keepStorage
  // and is sent as "0.0".
  if (auto keep = request.maxUsedSpace ? request.maxUsedSpace : request.keepStorage) {
    args.push_back("--keep-storage");
    args.push_back(megabytes(*keep));
  }
  if (request.reservedSpace) {
    args.push_back("--keep-storage-min");
    args.push_back(megabytes(*request.reservedSpace));
  }
  if (request.minFreeSpace) {
    args.push_back("--free-storage");
    args.push_back(megabytes(*request.minFreeSpace));
  }
  // An "until" key with an empty list counts as absent, whereas other keys with an empty list
  // become bare filters.
  if (auto it = request.filters.find("until"); it != request.filters.end() && !it->second.empty()) {
    if (it->second.size() > 1)
      throw hostservice::HostError(hostservice::ErrorCode::invalidArgument,
                                   "build prune filter 'until' expects exactly one value");
    args.push_back("--keep-duration");
    args.push_back(keepDurationString(it->second.front(), now));
  }
  for (auto& filter : toBuildkitFilters(request.filters)) {
    args.push_back("--filter");
    args.push_back(std::move(filter));
  }
  return command;
}

// The output is read by parseDuOutput as one JSON array, unlike the prune output, which is read
// line by line.
BuildctlUtility::Command BuildctlUtility::diskUsageCommand() {
  return {executable, {"--addr", daemonAddress, "du", "--format=json"}};
}

// Each line stands alone: one that fails to decode is logged and skipped, and the records before
// and after it are kept.
std::vector<BuildctlUtility::PruneRecord> BuildctlUtility::parsePruneOutput(std::string_view output, spdlog::logger& logger) {
  std::vector<PruneRecord> records;
  for (auto line : splitLines(output)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Lines that do not open a JSON object are passed over without a log entry.
    if (line.empty() || line.front() != '{') continue;
    try {
      records.push_back(pruneRecord(json::parse(line)));
    } catch (const std::exception&) {
      logger.debug("Failed to decode buildctl prune output line");
    }
  }
  return records;
}

// All or nothing: text that is not an array, or one element duRecord cannot read, gives an empty
// list even when earlier elements were fine.
std::vector<BuildctlUtility::DuRecord> BuildctlUtility::parseDuOutput(std::string_view output, spdlog::logger& logger) {
  try {
    auto document = json::parse(output);
    if (!document.is_array()) throw std::invalid_argument("not a JSON array");
    std::vector<DuRecord> records;
    for (const auto& object : document) records.push_back(duRecord(object));
    return records;
  } catch (const std::exception& e) {
    logger.debug("Failed to decode buildctl du JSON output: {}", e.what());
    return {};
  }
}

}  // namespace keelbridge
