/*
 * Rewrites label keys to the stored form and reverses the change from a JSON record. sanitizeKey
 * works on whole user-perceived characters, which characters cuts out with the UTF-8 decoder
 * decodeAt. sanitize and buildMapping each derive the new keys themselves, so they have to be
 * given the same labels for the record to fit the result. restore depends on that record being
 * stored beside the labels, while the two filter functions manage without it by trying both forms
 * of a key.
 */
#include "Utilities/Bridge/LabelNormalization.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace keelbridge {

namespace {

// Cloned from the default logger on first use and then kept, so a default logger installed later
// has no effect here.
const std::shared_ptr<spdlog::logger>& labelsLog() {
  static const auto logger = spdlog::default_logger()->clone("keelbridge.labels");
  return logger;
}

// Decodes one UTF-8 sequence at `pos`; an invalid byte gives U+FFFD of length 1.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
  // `pos` must lie inside the text. On failure `length` stays 1, so callers move past the bad byte
  // and resume at the next one.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  int extra = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || pos + static_cast<std::size_t>(extra) >= text.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. E2 84 AA gives 2, then 0x84, then 0x212A.
  char32_t cp = b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value each length may encode. C0 80 would decode to 0, below 0x80, and is refused as
  // overlong; surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Code points that attach to the character before them.
bool extendsCharacter(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
         (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || (cp >= 0x0900 && cp <= 0x0903) ||
         (cp >= 0x093A && cp <= 0x094F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || cp == 0x200C || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool isSeparator(char c) { return c == '-' || c == '.' || c == '/'; }

}  // namespace

std::vector<std::string_view> LabelNormalization::characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos, length = 0;
    char32_t cp = decodeAt(text, pos, length);
    pos += length;
    // CR LF counts as one character, and nothing after it is attached.
    if (cp == '\r' && pos < text.size() && text[pos] == '\n') {
      ++pos;
    } else {
      bool joinNext = false;
      // Regional indicators join in twos: the flag is cleared once a second one is taken, so a run
      // of four gives two characters.
      bool pairFlag = isRegionalIndicator(cp);
      while (pos < text.size()) {
        std::size_t nextLength = 0;
        char32_t next = decodeAt(text, pos, nextLength);
        if (joinNext || extendsCharacter(next) || (pairFlag && isRegionalIndicator(next))) {
          if (pairFlag && isRegionalIndicator(next)) pairFlag = false;
          // After a zero-width joiner the next code point is taken whatever it is, which holds
          // joined emoji together.
          joinNext = next == 0x200D;
          pos += nextLength;
          continue;
        }
        break;
      }
    }
    out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::u32string LabelNormalization::codePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0, length = 0; pos < text.size(); pos += length) out += decodeAt(text, pos, length);
  return out;
}

std::string LabelNormalization::sanitizeKey(std::string_view key) {
  std::string out;
  // Starts true so that leading separators are dropped like doubled ones. "My__App./x_" becomes
  // "my-app.x": the first separator of a run wins, and the trailing one is removed after the loop.
  bool afterSeparator = true;
  for (auto character : characters(key)) {
    std::size_t length = 0;
    char32_t cp = decodeAt(character, 0, length);
    // Without this test "e" followed by a combining accent would pass as a plain "e"; the whole
    // character is dropped instead.
    if (length != character.size()) continue;  // a base with marks is no plain letter
    char c;
    if (cp >= 'A' && cp <= 'Z') c = static_cast<char>(cp - 'A' + 'a');
    else if (cp == 0x212A) c = 'k';  // KELVIN SIGN lower-cases to "k"
    else if (cp < 0x80) c = static_cast<char>(cp);
    else continue;
    if (c == '_') c = '-';
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || isSeparator(c);
    // Leaves afterSeparator as it was, so "a- -b" gives "a-b" and not a doubled separator.
    if (!allowed) continue;
    if (isSeparator(c)) {
      if (afterSeparator) continue;
      afterSeparator = true;
    } else {
      afterSeparator = false;
    }
    out += c;
  }
  while (!out.empty() && isSeparator(out.back())) out.pop_back();
  return out;
}

LabelNormalization::Labels LabelNormalization::sanitize(const Labels& labels) {
  Labels result;
  // The map runs in byte order of the original keys, which settles a collision: "App" comes before
  // "app", so the value of "app" is kept.
  for (const auto& [key, value] : labels) {
    auto normalized = sanitizeKey(key);
    if (normalized.empty()) {
      labelsLog()->warn(
          "Label key dropped — empty after normalization for Apple Container compatibility [original: {}]", key);
      continue;
    }
    if (normalized != key)
      labelsLog()->info("Label key normalized for Apple Container compatibility [original: {}, normalized: {}]", key,
                        normalized);
    if (result.count(normalized))
      labelsLog()->warn(
          "Label key collision — two keys normalized to the same string, last value wins [normalized: {}, "
          "value-kept: {}]",
          normalized, value);
    result[normalized] = value;
  }
  return result;
}

std::optional<std::string> LabelNormalization::buildMapping(const Labels& labels) {
  nlohmann::json mapping = nlohmann::json::object();
  for (const auto& [key, value] : labels) {
    auto normalized = sanitizeKey(key);
    if (!normalized.empty() && normalized != key) mapping[normalized] = key;
  }
  if (mapping.empty()) return std::nullopt;
  try {
    // dump throws on text that is not valid UTF-8. The caller then gets no mapping, the same
    // answer as when no key changed.
    return mapping.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a key that is not UTF-8
  }
}

LabelNormalization::Labels LabelNormalization::restore(const Labels& stored) {
  Labels plain = stored;
  auto reserved = plain.find(originalKeysLabel);
  if (reserved == plain.end()) return plain;
  // The text is moved out before the erase destroys the entry that holds it.
  std::string mappingText = std::move(reserved->second);
  plain.erase(reserved);
  std::map<std::string, std::string> mapping;
  try {
    auto doc = nlohmann::json::parse(mappingText);
    if (!doc.is_object()) return plain;
    for (const auto& [normalized, original] : doc.items()) {
      // The record is used whole or not at all: one value that is not a string, like a parse
      // error, returns the stored keys without the reserved label.
      if (!original.is_string()) return plain;
      mapping[normalized] = original.get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return plain;
  }
  Labels restored;
  for (auto& [key, value] : plain) {
    auto it = mapping.find(key);
    restored[it == mapping.end() ? key : it->second] = value;
  }
  return restored;
}

std::optional<std::string> LabelNormalization::filterValue(const Labels& stored, std::string_view key) {
  // The exact key has priority; the normalised form is tried only when it is absent, so "My_App"
  // can find "my-app".
  if (auto it = stored.find(std::string(key)); it != stored.end()) return it->second;
  if (auto it = stored.find(sanitizeKey(key)); it != stored.end()) return it->second;
  return std::nullopt;
}

bool LabelNormalization::filterContainsKey(std::string_view key, const Labels& stored) {
  return stored.count(std::string(key)) > 0 || stored.count(sanitizeKey(key)) > 0;
}

}  // namespace keelbridge
