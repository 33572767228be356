/*
 * Reads typed values from a request's query. Each reader starts from request.query and returns
 * none for an absent key; boolean and integer throw a 400 quoting key and value when the text does
 * not convert. strictBoolean builds on boolean, then goes back to the raw target, since an empty
 * value alone does not show whether "=" was written.
 */
#include "Utilities/Server/FormQueryDecoding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Http/HttpError.hpp"

namespace keelbridge::FormQueryDecoding {

std::optional<bool> booleanWord(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty() || lower == "1" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "false") return false;
  return std::nullopt;
}

namespace {

[[noreturn]] void notBoolean(std::string_view key, const std::string& value) {
  throw Http::HttpError(400, "Value of type 'Bool' required for key '" + std::string(key) + "'; found '" + value + "'");
}

// Whether the first `key` of the request's query is written with "=".
bool writtenWithEquals(const Http::Request& request, std::string_view key) {
  std::string_view rest = request.target();
  // The fragment is cut off first, so a "?" or "&" after "#" is not taken for part of the query.
  rest = rest.substr(0, rest.find('#'));
  auto mark = rest.find('?');
  if (mark == std::string_view::npos) return false;
  rest.remove_prefix(mark + 1);
  while (!rest.empty()) {
    auto end = rest.find('&');
    auto item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    auto equals = item.find('=');
    auto raw = item.substr(0, equals);
    // Keys are compared decoded, so an escaped spelling matches too; one that cannot be decoded is
    // compared as written. The first match decides, even if the key is repeated.
    if (Http::Request::percentDecode(raw, true).value_or(std::string(raw)) == key) return equals != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::optional<bool> boolean(const Http::Request& request, std::string_view key) {
  auto value = request.query(key);
  if (!value) return std::nullopt;
  auto flag = booleanWord(*value);
  if (!flag) notBoolean(key, *value);
  return flag;
}

std::optional<bool> strictBoolean(const Http::Request& request, std::string_view key) {
  auto flag = boolean(request, key);
  if (flag && request.query(key)->empty() && writtenWithEquals(request, key)) notBoolean(key, "");
  return flag;
}

std::optional<std::int64_t> integer(const Http::Request& request, std::string_view key) {
  auto value = request.query(key);
  if (!value) return std::nullopt;
  std::int64_t number = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  // from_chars takes a minus but no plus, so a leading plus is skipped: "+5" gives 5.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, number);
  // Overflow shows in ec, and trailing text as in "12a" leaves ptr short of end.
  if (begin == end || ec != std::errc() || ptr != end)
    throw Http::HttpError(400, "Value of type 'Int' required for key '" + std::string(key) + "'; found '" + *value + "'");
  return number;
}

std::optional<std::string> text(const Http::Request& request, std::string_view key) { return request.query(key); }

}  // namespace keelbridge::FormQueryDecoding
