/*
 * Reads query parameters as typed values: an absent key gives an empty optional, so a caller can
 * tell it from a given value, while a boolean or integer that does not decode throws HttpError 400
 * with the key and value in its message.
 */
#include "Utilities/FormQueryDecoding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Http/HttpError.hpp"

namespace keelbridge::FormQueryDecoding {

std::optional<bool> booleanWord(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // An empty value counts as true; the words match in any letter case.
  if (lower.empty() || lower == "1" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "false") return false;
  return std::nullopt;
}

std::optional<bool> boolean(const Http::Request& request, std::string_view key) {
  auto value = request.query(key);
  if (!value) return std::nullopt;
  auto flag = booleanWord(*value);
  if (!flag) {
    throw Http::HttpError(400, "Value of type 'Bool' required for key '" + std::string(key) + "'; found '" + *value + "'");
  }
  return flag;
}

std::optional<std::int64_t> integer(const Http::Request& request, std::string_view key) {
  auto value = request.query(key);
  if (!value) return std::nullopt;
  std::int64_t number = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped first.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, number);
  // A ptr short of the end means trailing text: "12ab" stops after 12 and is refused, as are an
  // empty value and a number beyond 64 bits.
  if (begin == end || ec != std::errc() || ptr != end)
    throw Http::HttpError(400, "Value of type 'Int' required for key '" + std::string(key) + "'; found '" + *value + "'");
  return number;
}

std::optional<std::string> text(const Http::Request& request, std::string_view key) { return request.query(key); }

}  // namespace keelbridge::FormQueryDecoding
