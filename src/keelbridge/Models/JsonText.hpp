#pragma once
// A pull reader and an appending writer of JSON text: the fast path of the record codec,
// which reads bodies straight into records and writes records without an intermediate tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "Models/DecodingError.hpp"

namespace Models {

enum class JsonKind { object, array, string, number, boolean, null };

std::string_view describe(JsonKind kind);  // "an object", "a string", ...

// Reads one JSON document. Every read checks the grammar; a failure throws DecodingError
// (invalidJson, typeMismatch, notWhole, outOfRange or tooDeep) without a key path.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text);

  // Kind of the next value (skips white space first).
  JsonKind peek() {
    skipWhitespace();
    if (p_ != end_) {
      switch (*p_) {
        case '{': return JsonKind::object;
        case '[': return JsonKind::array;
        case '"': return JsonKind::string;
        case 't':
        case 'f': return JsonKind::boolean;
        case 'n': return JsonKind::null;
        default: break;
      }
    }
    return peekSlow();
  }
  // Consumes a null and returns true when the next value is null.
  bool takeNull() {
    skipWhitespace();
    if (p_ == end_ || *p_ != 'n') return false;
    expectLiteral("null");
    return true;
  }

  // Objects: beginObject(), then nextKey() until it returns false. The key stays valid only
  // until the next read.
  void beginObject();
  bool nextKey(std::string_view& key);
  // Arrays: beginArray(), then nextElement() until it returns false.
  void beginArray();
  bool nextElement();

  void readString(std::string& out);
  bool readBool();
  std::int64_t readInt64();
  std::uint64_t readUInt64();
  void skipValue();

  // Checks that only white space follows the document.
  void finish();

  [[noreturn]] void fail(std::string_view what) const;
  [[noreturn]] void mismatch(std::string_view expected);

 private:
  struct Number {
    bool negative = false;
    std::uint64_t magnitude = 0;  // valid when fits
    bool fits = true;             // the whole value fits in 64 bits of magnitude
  };
  Number readWholeNumber();
  JsonKind peekSlow();
  void skipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void expectLiteral(std::string_view literal);
  void scanString(std::string* out);
  void appendEscape(std::string* out);
  void enter();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string keyScratch_;
  int depth_ = 0;
  // Set by beginObject/beginArray: the next nextKey/nextElement is the container's first.
  // One flag is enough, since a member's value is read completely before the next call.
  bool first_ = false;
};

// Appends JSON text to a string. Strings are escaped; bytes that are not valid UTF-8 are
// written as U+FFFD, so writing never fails.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() { out_.push_back('{'); first_ = true; }
  void endObject() { out_.push_back('}'); first_ = false; }
  void beginArray() { out_.push_back('['); first_ = true; }
  void endArray() { out_.push_back(']'); first_ = false; }
  // Key of the next member (the key is written escaped).
  void key(std::string_view key);
  // Separator before an array element.
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  void string(std::string_view value);
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void null() { out_.append("null"); }
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);

  std::size_t size() const { return out_.size(); }
  // Room for the rest of a long list, estimated from its first element, so a large answer
  // is not copied again and again while it grows.
  void reserve(std::size_t total) {
    if (total > out_.capacity()) out_.reserve(total);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace Models
