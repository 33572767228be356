/*
 * Works out when a container was created and converts ISO 8601 text to time points or whole
 * seconds. A creation date comes from the timestamp label if that is readable, otherwise from the
 * birth time of the container's directory under the host service's data directory. The date parser
 * moves one index through the text with small readers and is tried twice, first requiring a
 * fraction and then refusing one. Unreadable input yields nullopt, which unixTimestampSeconds()
 * turns into 0.
 */
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <hostservice/Container.hpp>
#include <hostservice/SystemConfiguration.hpp>

namespace keelbridge::AppleContainerTimestampResolver {
namespace {

// Creation (birth) time of a path, when the file system reports one.
std::optional<Date> birthTime(const std::filesystem::path& path) {
  struct statx st {};
  // A successful statx() is not enough: the STATX_BTIME bit in the returned mask tells whether the
  // birth time was really filled in.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
    return std::nullopt;
  return Date{} + std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec);
}

// Reads exactly `count` digits at `i` and moves `i` past them. On failure `i` stays put, but
// `value` may already hold part of the number.
bool readDigits(const std::string& s, std::size_t& i, std::size_t count, int& value) {
  if (i + count > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += count;
  return true;
}

bool expect(const std::string& s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM); fractions only when `fractional`.
std::optional<Date> parseInternetDateTime(const std::string& s, bool fractional) {
  std::size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!readDigits(s, i, 4, y) || !expect(s, i, '-') || !readDigits(s, i, 2, mo) || !expect(s, i, '-') ||
      !readDigits(s, i, 2, d) || !expect(s, i, 'T') || !readDigits(s, i, 2, h) || !expect(s, i, ':') ||
      !readDigits(s, i, 2, mi) || !expect(s, i, ':') || !readDigits(s, i, 2, sec))
    return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  if (i < s.size() && s[i] == '.') {
    if (!fractional) return std::nullopt;
    ++i;
    std::size_t start = i;
    long long nanos = 0;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are skipped but not stored, which limits the value to nanoseconds
      // and keeps it from overflowing.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Rejects a dot without digits. Shorter fractions are then scaled up to nine digits: ".25" is
    // read as 25 with two digits, and seven multiplications by ten make it 250000000 ns.
    if (i == start) return std::nullopt;
    while (digits++ < 9) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  } else if (fractional) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!readDigits(s, i, 2, oh) || !expect(s, i, ':') || !readDigits(s, i, 2, om)) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" becomes -330. Subtracting that below
    // turns 10:00 local time into 15:30 UTC.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Trailing text is refused here. Second 60 is allowed for leap seconds and rolls over, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (i != s.size() || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) -
           std::chrono::minutes(offsetMinutes);
  return std::chrono::time_point_cast<Date::duration>(t + fraction);
}

}  // namespace

const std::filesystem::path& appSupportURL() {
  static const std::filesystem::path url = hostservice::defaultDataDirectory();
  return url;
}

std::optional<Date> legacyLabelCreationDate(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(creationTimestampLabel);
  if (it == labels.end() || it->second.empty()) return std::nullopt;
  const char* begin = it->second.c_str();
  char* end = nullptr;
  double seconds = std::strtod(begin, &end);
  // The whole label must be one finite number; "12abc", "inf" and "nan" are refused.
  if (end != begin + it->second.size() || !std::isfinite(seconds)) return std::nullopt;
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::optional<Date> containerCreationDate(const std::string& containerId,
                                          const std::map<std::string, std::string>& labels) {
  // A label that is present but unreadable falls through to the directory, just like a missing
  // one.
  if (auto date = legacyLabelCreationDate(labels)) return date;
  return birthTime(appSupportURL() / "containers" / containerId);
}

std::optional<Date> containerCreationDate(const hostservice::ContainerSnapshot& container) {
  return containerCreationDate(container.configuration.id, container.configuration.labels);
}

std::optional<Date> iso8601Date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (auto date = parseInternetDateTime(*text, true)) return date;
  return parseInternetDateTime(*text, false);
}

std::int64_t unixTimestampSeconds(const std::optional<std::string>& text) {
  auto date = iso8601Date(text);
  if (!date) return 0;
  // duration_cast drops the fraction towards zero, so 1.5 s before 1970 gives -1, not -2.
  return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

}  // namespace keelbridge::AppleContainerTimestampResolver
