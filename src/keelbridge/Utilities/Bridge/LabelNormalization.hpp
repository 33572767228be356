#pragma once
// Label keys as the host service stores them (lower case, only a-z 0-9 "-" "." "/", no leading,
// trailing or doubled separators) and back: writers normalise the client's keys and record the
// changed ones in the reserved label `keelbridge.label-original-keys`; readers restore the
// client's keys; label filters accept either form.
//
// Concurrency: pure functions (plus a shared thread-safe logger "keelbridge.labels").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelbridge {

struct LabelNormalization {
  using Labels = std::map<std::string, std::string>;

  static constexpr const char* originalKeysLabel = "keelbridge.label-original-keys";
  static constexpr const char* reservedKeyReason =
      "Label key 'keelbridge.label-original-keys' is reserved for internal use";

  static std::string sanitizeKey(std::string_view key);
  // Normalised keys; keys that normalise to nothing are dropped; changes are logged.
  static Labels sanitize(const Labels& labels);
  // Compact JSON object {normalised key: client key} of the keys that changed, or none.
  static std::optional<std::string> buildMapping(const Labels& labels);
  // The client's keys put back; the reserved label is left out.
  static Labels restore(const Labels& stored);
  static std::optional<std::string> filterValue(const Labels& stored, std::string_view key);
  static bool filterContainsKey(std::string_view key, const Labels& stored);

  // The text split into user-perceived characters (a base code point with the marks and joined
  // code points that follow it); bytes that are not UTF-8 count one each.
  static std::vector<std::string_view> characters(std::string_view text);
  // The text's code points; a byte that is not UTF-8 gives U+FFFD.
  static std::u32string codePoints(std::string_view text);
};

}  // namespace keelbridge
