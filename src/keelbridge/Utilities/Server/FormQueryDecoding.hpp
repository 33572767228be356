#pragma once
// Query values as the web framework's form decoder reads them into a query record: a boolean is
// "1", "true" or "on" (true) or "0" or "false" (false) in any letter case, a bare key counts as
// true, and any other value makes the whole query undecodable (400).
//
// Concurrency: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Http/Request.hpp"

namespace keelbridge::FormQueryDecoding {

// The boolean word, or none when the text is not one.
std::optional<bool> booleanWord(std::string_view text);
// The first value of `key` as a boolean; none when the key is absent. Throws HttpError 400
// naming the key for any other value.
std::optional<bool> boolean(const Http::Request& request, std::string_view key);
// As `boolean`, but only the bare key counts as true: "key=" with an empty value is refused too.
std::optional<bool> strictBoolean(const Http::Request& request, std::string_view key);
// The first value of `key` as a signed decimal integer; none when the key is absent. Throws
// HttpError 400 naming the key for any other value.
std::optional<std::int64_t> integer(const Http::Request& request, std::string_view key);
// The first value of `key` as text; none when absent.
std::optional<std::string> text(const Http::Request& request, std::string_view key);

}  // namespace keelbridge::FormQueryDecoding
