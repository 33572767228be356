/*
 * Reads JSON by moving one cursor forward through a text, and builds JSON by appending to a
 * string. Each typed read asks peek() for the kind, reports a wrong one through mismatch(), then
 * consumes the value; strings go through scanString() and numbers through readWholeNumber().
 * nextKey() and nextElement() look for a separator at the cursor, so the caller must consume or
 * skip each member's value before calling them again. The writer likewise keeps one first_ flag to
 * decide on commas. plainRun() and utf8Length() serve both sides, which lets both copy ordinary
 * text in runs.
 */
#include "Models/JsonText.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace Models {

namespace {

// Also bounds the recursion of skipValue(), which goes one call deeper for each nested container.
constexpr int kMaxDepth = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: quote, backslash, control and non-ASCII bytes.
struct SpecialBytes {
  bool table[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0; c < 256; ++c) table[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  }
};
constexpr SpecialBytes kSpecial;
// The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative index.
inline bool special(char c) { return kSpecial.table[static_cast<unsigned char>(c)]; }

// First special byte in [p, end), or end. Tests eight bytes at a time while it can: a byte is
// special when its high bit is set, it is below 0x20, or it equals '"' or '\\'.
const char* plainRun(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte is the first");
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Sets the high bit of each zero byte. A borrow can also mark a byte above a zero one, but never
  // one below it, so the lowest mark is exact.
  auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy reads the word without needing p to be aligned.
    std::memcpy(&w, p, 8);
    // XOR with a repeated character turns the bytes equal to it into zero, which zeroBytes then
    // finds.
    std::uint64_t hits = (w & highs) | ((w - 0x20 * ones) & ~w & highs) | zeroBytes(w ^ ('"' * ones)) |
                         zeroBytes(w ^ ('\\' * ones));
    // Marks sit on bit 7 of their byte, so dividing the bit index by 8 gives the byte offset: a
    // lowest mark at bit 23 means p + 2. False marks from borrows lie above a real one and don't
    // matter.
    if (hits) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
  while (p != end && !special(*p)) ++p;
  return p;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when it is invalid.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up would pass
  // U+10FFFF, so both groups end in 0. lo and hi narrow the second byte alone: 0xE0 and 0xF0 raise
  // lo to refuse overlong forms, and 0xF4 lowers hi to stop at U+10FFFF.
  unsigned char c = p[0];
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of p[1] and beyond, which could otherwise pass the end of the text.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// Puts the top bits in the lead byte and six bits in each following byte: U+00E9 becomes C3 A9. It
// does not check for surrogates; appendEscape() has already rejected or combined them.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view describe(JsonKind kind) {
  switch (kind) {
    case JsonKind::object: return "an object";
    case JsonKind::array: return "an array";
    case JsonKind::string: return "a string";
    case JsonKind::number: return "a number";
    case JsonKind::boolean: return "a boolean";
    case JsonKind::null: return "null";
  }
  return "a value";
}

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
  // Skips a UTF-8 byte order mark. begin_ stays in front of it, so offsets in error messages count
  // its three bytes.
  if (text.size() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
}

void JsonReader::fail(std::string_view what) const {
  std::string detail = "invalid JSON at offset " + std::to_string(p_ - begin_) + ": ";
  detail.append(what);
  throw DecodingError(DecodingError::Kind::invalidJson, std::move(detail));
}

// Calls peek() again to name what was found, so it can end in an invalidJson error instead when no
// value starts at the cursor.
void JsonReader::mismatch(std::string_view expected) {
  std::string detail = "expected ";
  detail.append(expected).append(", found ").append(describe(peek()));
  throw DecodingError(DecodingError::Kind::typeMismatch, std::move(detail));
}

JsonKind JsonReader::peekSlow() {
  if (p_ == end_) fail("unexpected end of input");
  if (*p_ == '-' || isDigit(*p_)) return JsonKind::number;
  fail(std::string("unexpected character '") + *p_ + "'");
}

// Advances before comparing, so the reported offset is one past the wrong character: "trux" fails
// at offset 4. Text directly after the literal is left for the next structural call or finish() to
// reject.
void JsonReader::expectLiteral(std::string_view literal) {
  if (static_cast<std::size_t>(end_ - p_) < literal.size()) fail("invalid literal");
  for (char c : literal) {
    if (*p_++ != c) fail("invalid literal");
  }
}

void JsonReader::enter() {
  // Level 512 is accepted and level 513 throws. The matching decrement is in nextKey() and
  // nextElement(), when they consume the closing bracket.
  if (++depth_ > kMaxDepth) {
    throw DecodingError(DecodingError::Kind::tooDeep, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

void JsonReader::beginObject() {
  if (peek() != JsonKind::object) mismatch("an object");
  ++p_;
  enter();
  first_ = true;
}

bool JsonReader::nextKey(std::string_view& key) {
  skipWhitespace();
  if (p_ == end_) fail("unexpected end of input in an object");
  if (first_) {
    // Cleared even when the object is empty, so that the enclosing container still demands a comma
    // before its next member.
    first_ = false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
  } else if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  } else if (*p_ == ',') {
    // A closing brace is not accepted after the comma, so {"a":1,} fails at the key check below.
    ++p_;
    skipWhitespace();
  } else {
    fail("expected ',' or '}' in an object");
  }
  if (p_ == end_ || *p_ != '"') fail("expected a key string");
  // Keys without escapes are returned in place.
  const char* start = p_ + 1;
  const char* q = start;
  q = plainRun(q, end_);
  if (q != end_ && *q == '"') {
    key = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
  } else {
    // An escape, a non-ASCII byte or a missing end quote leads here. p_ is still on the opening
    // quote, so scanString() starts the key over, with full checks. The next key that takes this
    // path overwrites the buffer.
    keyScratch_.clear();
    scanString(&keyScratch_);
    key = keyScratch_;
  }
  skipWhitespace();
  if (p_ == end_ || *p_ != ':') fail("expected ':' after a key");
  ++p_;
  return true;
}

void JsonReader::beginArray() {
  if (peek() != JsonKind::array) mismatch("an array");
  ++p_;
  enter();
  first_ = true;
}

bool JsonReader::nextElement() {
  skipWhitespace();
  if (p_ == end_) fail("unexpected end of input in an array");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    // Needed for an empty array: in [[],1] the flag set by the inner beginArray() would otherwise
    // survive, and the outer array would take the comma for the start of an element.
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') fail("expected ',' or ']' in an array");
  ++p_;
  skipWhitespace();
  // Needed because the test for ']' at the top runs before the comma is consumed.
  if (p_ != end_ && *p_ == ']') fail("trailing ',' in an array");
  return true;
}

void JsonReader::readString(std::string& out) {
  if (peek() != JsonKind::string) mismatch("a string");
  // Cleared only after the kind check, so a mismatch leaves out unchanged, while a later syntax
  // error can leave part of the text in it.
  out.clear();
  scanString(&out);
}

// Reads the string at p_ (on its opening quote), appending its text to *out when given.
void JsonReader::scanString(std::string* out) {
  ++p_;
  for (;;) {
    const char* run = p_;
    // Each pass copies a plain run, then handles the one special byte or sequence that stopped it.
    p_ = plainRun(p_, end_);
    if (out) out->append(run, p_);
    if (p_ == end_) fail("unterminated string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      appendEscape(out);
    } else if (c < 0x20) {
      fail("control character in a string");
    } else {
      std::size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) fail("invalid UTF-8 in a string");
      if (out) out->append(p_, n);
      p_ += n;
    }
  }
}

void JsonReader::appendEscape(std::string* out) {
  ++p_;  // backslash
  if (p_ == end_) fail("unterminated escape");
  char e = *p_++;
  char plain = 0;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: fail("invalid escape");
  }
  if (plain) {
    if (out) out->push_back(plain);
    return;
  }
  auto hex4 = [this]() {
    if (end_ - p_ < 4) fail("truncated \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail("invalid \\u escape");
    }
    return v;
  };
  std::uint32_t cp = hex4();
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unpaired surrogate in \\u escape");
    p_ += 2;
    std::uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate in \\u escape");
    // Each half carries ten bits: D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    fail("unpaired surrogate in \\u escape");
  }
  if (out) appendUtf8(*out, cp);
}

bool JsonReader::readBool() {
  JsonKind k = peek();
  if (k != JsonKind::boolean) mismatch("a boolean");
  if (*p_ == 't') {
    expectLiteral("true");
    return true;
  }
  expectLiteral("false");
  return false;
}

// Reads a number token and its exact value when it is whole. A fraction or exponent is
// allowed only when the value is still a whole number (1.0, 1e3); 1.5 fails as notWhole.
JsonReader::Number JsonReader::readWholeNumber() {
  if (peek() != JsonKind::number) mismatch("an integer");
  Number n;
  if (*p_ == '-') {
    n.negative = true;
    ++p_;
  }
  const char* intStart = p_;
  if (p_ == end_ || !isDigit(*p_)) fail("invalid number");
  // A leading zero ends the integer part, so in 01 the 1 stays unread and the next structural call
  // or finish() rejects it.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  const char* intEnd = p_;
  const char* fracStart = p_;
  const char* fracEnd = p_;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    fracStart = p_;
    if (p_ == end_ || !isDigit(*p_)) fail("invalid number");
    while (p_ != end_ && isDigit(*p_)) ++p_;
    fracEnd = p_;
  }
  long long exponent = 0;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool expNegative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) expNegative = *p_++ == '-';
    if (p_ == end_ || !isDigit(*p_)) fail("invalid number");
    while (p_ != end_ && isDigit(*p_)) {
      // Further digits are consumed but ignored once the exponent reaches 100000, so it stays at
      // or below 999999 and cannot overflow.
      if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (expNegative) exponent = -exponent;
  }
  // Significant digits: integer digits then fraction digits; the value is digits * 10^shift.
  std::string_view intDigits(intStart, static_cast<std::size_t>(intEnd - intStart));
  std::string_view fracDigits(fracStart, static_cast<std::size_t>(fracEnd - fracStart));
  // For example, 1.50 gives digits 150 with shift -2, and 1e3 gives digit 1 with shift 3.
  long long shift = exponent - static_cast<long long>(fracDigits.size());
  // Drop trailing zeros from the digit string (each one raises the shift).
  std::string_view all;
  // Must outlive all, which may point into it.
  std::string joined;
  if (fracDigits.empty()) {
    all = intDigits;
  } else {
    joined.reserve(intDigits.size() + fracDigits.size());
    joined.append(intDigits).append(fracDigits);
    all = joined;
  }
  // Dropping zeros shows whether a negative shift was real: 1.0 goes from 10 and -1 to 1 and 0,
  // which is whole, while 1.50 ends as 15 and -1, which is not.
  if (shift != 0) {
    while (all.size() > 1 && all.back() == '0') {
      all.remove_suffix(1);
      ++shift;
    }
  }
  while (all.size() > 1 && all.front() == '0') all.remove_prefix(1);
  // n keeps its sign here, so -0 returns as negative with magnitude 0; readUInt64() accepts that
  // case explicitly.
  if (all == "0") return n;  // zero, whatever the exponent
  // Thrown after the whole token is consumed, which lets skipValue() catch it and carry on behind
  // the number.
  if (shift < 0) throw DecodingError(DecodingError::Kind::notWhole, "expected a whole number, found a fraction");
  std::uint64_t value = 0;
  for (char c : all) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens: with value 1844674407370955161, a next digit of 5 just
    // reaches UINT64_MAX and 6 is refused.
    if (value > (UINT64_MAX - d) / 10) {
      n.fits = false;
      return n;
    }
    value = value * 10 + d;
  }
  // value is at least 1 here, so a huge shift ends after at most 19 multiplications.
  for (long long i = 0; i < shift; ++i) {
    if (value > UINT64_MAX / 10) {
      n.fits = false;
      return n;
    }
    value *= 10;
  }
  n.magnitude = value;
  return n;
}

std::int64_t JsonReader::readInt64() {
  Number n = readWholeNumber();
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (n.fits) {
    if (!n.negative && n.magnitude <= maxPositive) return static_cast<std::int64_t>(n.magnitude);
    if (n.negative && n.magnitude <= maxPositive + 1) {
      // The magnitude 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned
      // directly.
      return n.magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
    }
  }
  throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit signed integer");
}

std::uint64_t JsonReader::readUInt64() {
  Number n = readWholeNumber();
  if (n.fits && (!n.negative || n.magnitude == 0)) return n.magnitude;
  throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit unsigned integer");
}

// Checks the grammar of what it passes over, including escapes and UTF-8, but stores no string
// values.
void JsonReader::skipValue() {
  switch (peek()) {
    case JsonKind::object: {
      beginObject();
      std::string_view key;
      while (nextKey(key)) skipValue();
      return;
    }
    case JsonKind::array:
      beginArray();
      while (nextElement()) skipValue();
      return;
    case JsonKind::string:
      scanString(nullptr);
      return;
    case JsonKind::boolean:
      readBool();
      return;
    case JsonKind::null:
      expectLiteral("null");
      return;
    case JsonKind::number:
      try {
        readWholeNumber();
      } catch (const DecodingError& e) {
        // A fraction such as 1.5 is valid JSON and may be skipped; only a malformed number is an
        // error here.
        if (e.kind() == DecodingError::Kind::invalidJson) throw;
      }
      return;
  }
}

void JsonReader::finish() {
  skipWhitespace();
  if (p_ != end_) fail("unexpected data after the JSON value");
}

void JsonWriter::key(std::string_view key) {
  // first_ is true only right after a container opens. Closing a nested one sets it to false, so
  // the next sibling gets its comma.
  if (!first_) out_.push_back(',');
  first_ = false;
  string(key);
  out_.push_back(':');
}

void JsonWriter::string(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* p = value.data();
  const char* end = p + value.size();
  while (p != end) {
    const char* run = p;
    p = plainRun(p, end);
    out_.append(run, p);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p),
                                 reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out_.append("\xEF\xBF\xBD");
        // Moves on by one byte only, so valid text after a broken sequence survives: C3 28 is
        // written as U+FFFD and then "(".
        ++p;
      } else {
        out_.append(p, n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out_.append(esc, 6);
      }
    }
  }
  out_.push_back('"');
}

void JsonWriter::integer(std::int64_t value) {
  // The longest values take 20 characters, sign included, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

}  // namespace Models
