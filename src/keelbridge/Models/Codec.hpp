#pragma once
// The record codec. A record is a plain struct that lists its JSON members once:
//
//   struct RestartPolicy {
//     std::string Name;
//     std::optional<std::int64_t> MaximumRetryCount;
//     static constexpr auto fields = std::tuple{
//         required("Name", &RestartPolicy::Name),
//         optional("MaximumRetryCount", &RestartPolicy::MaximumRetryCount),
//     };
//   };
//
// From that table the codec reads and writes JSON text directly (decode/encode, the fast
// path for bodies) and converts to and from nlohmann::ordered_json (toJson/fromJson).
// Coding rules: keys match exactly; undeclared keys are ignored; a missing or null optional
// leaves the field absent; a missing or null required key, or a value of the wrong JSON type
// at any depth, fails the whole value with a DecodingError naming the key path; output keys
// come in declaration order; absent optionals are left out (`nullable` ones written as null).

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Models/DecodingError.hpp"
#include "Models/JsonText.hpp"

namespace Models {

using Json = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

// ---- field table ----

enum class Presence {
  required,   // must be present and not null; always written
  optional,   // std::optional; missing or null reads as absent; absent is left out
  nullable,   // std::optional; missing or null reads as absent; absent is written as null
  defaulted,  // plain value; missing or null reads as the type's empty value; always written
};

template <class Record, class Member, Presence P>
struct Field {
  using MemberType = Member;
  static constexpr Presence presence = P;
  std::string_view key;
  Member Record::*member;
};

template <class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  return Field<R, M, Presence::required>{key, member};
}
template <class R, class M>
constexpr auto optional(std::string_view key, std::optional<M> R::*member) {
  return Field<R, std::optional<M>, Presence::optional>{key, member};
}
template <class R, class M>
constexpr auto nullable(std::string_view key, std::optional<M> R::*member) {
  return Field<R, std::optional<M>, Presence::nullable>{key, member};
}
template <class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  return Field<R, M, Presence::defaulted>{key, member};
}

template <class T>
concept Record = requires { std::tuple_size<std::remove_cv_t<decltype(T::fields)>>::value; };

// ---- value coding ----

// Value<T> codes one value type: write/read JSON text, toJson/fromJson for the tree.
template <class T>
struct Value;

namespace detail {

std::string_view describe(const Json& j);  // "an object", "a string", ...
[[noreturn]] void mismatch(std::string_view expected, const Json& found);

// An integer from the tree: exact for integers, whole doubles only up to 2^53.
std::int64_t int64FromJson(const Json& j);
std::uint64_t uint64FromJson(const Json& j);

[[noreturn]] void int32OutOfRange();

}  // namespace detail

template <>
struct Value<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static void read(JsonReader& r, std::string& out) { r.readString(out); }
  static Json toJson(const std::string& v) { return v; }
  static void fromJson(const Json& j, std::string& out) {
    if (!j.is_string()) detail::mismatch("a string", j);
    out = j.get_ref<const std::string&>();
  }
};

template <>
struct Value<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static void read(JsonReader& r, bool& out) { out = r.readBool(); }
  static Json toJson(bool v) { return v; }
  static void fromJson(const Json& j, bool& out) {
    if (!j.is_boolean()) detail::mismatch("a boolean", j);
    out = j.get<bool>();
  }
};

template <>
struct Value<std::int64_t> {
  static void write(JsonWriter& w, std::int64_t v) { w.integer(v); }
  static void read(JsonReader& r, std::int64_t& out) { out = r.readInt64(); }
  static Json toJson(std::int64_t v) { return v; }
  static void fromJson(const Json& j, std::int64_t& out) { out = detail::int64FromJson(j); }
};

template <>
struct Value<std::int32_t> {
  static std::int32_t narrow(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      detail::int32OutOfRange();
    }
    return static_cast<std::int32_t>(v);
  }
  static void write(JsonWriter& w, std::int32_t v) { w.integer(v); }
  static void read(JsonReader& r, std::int32_t& out) { out = narrow(r.readInt64()); }
  static Json toJson(std::int32_t v) { return v; }
  static void fromJson(const Json& j, std::int32_t& out) { out = narrow(detail::int64FromJson(j)); }
};

template <>
struct Value<std::uint64_t> {
  static void write(JsonWriter& w, std::uint64_t v) { w.unsignedInteger(v); }
  static void read(JsonReader& r, std::uint64_t& out) { out = r.readUInt64(); }
  static Json toJson(std::uint64_t v) { return v; }
  static void fromJson(const Json& j, std::uint64_t& out) { out = detail::uint64FromJson(j); }
};

template <class T>
struct Value<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::size_t before = w.size();
      w.element();
      Value<T>::write(w, v[i]);
      if (i == 0 && v.size() > 16) w.reserve(w.size() + (w.size() - before + 1) * (v.size() - 1) + 64);
    }
    w.endArray();
  }
  static void read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    r.beginArray();
    while (r.nextElement()) {
      try {
        Value<T>::read(r, out.emplace_back());
      } catch (DecodingError& e) {
        e.prependIndex(out.size() - 1);
        throw;
      }
    }
  }
  static Json toJson(const std::vector<T>& v) {
    Json j = Json::array();
    j.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& e : v) j.push_back(Value<T>::toJson(e));
    return j;
  }
  static void fromJson(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) detail::mismatch("an array", j);
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      try {
        Value<T>::fromJson(e, out.emplace_back());
      } catch (DecodingError& err) {
        err.prependIndex(out.size() - 1);
        throw;
      }
    }
  }
};

// Maps from text: the object's keys, written in ascending byte order.
template <class T>
struct Value<std::map<std::string, T>> {
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      Value<T>::write(w, e);
    }
    w.endObject();
  }
  static void read(JsonReader& r, std::map<std::string, T>& out) {
    out.clear();
    r.beginObject();
    std::string_view key;
    while (r.nextKey(key)) {
      std::string k(key);
      T value{};
      try {
        Value<T>::read(r, value);
      } catch (DecodingError& e) {
        e.prependKey(k);
        throw;
      }
      out.insert_or_assign(std::move(k), std::move(value));
    }
  }
  static Json toJson(const std::map<std::string, T>& v) {
    Json j = Json::object();
    auto& obj = j.get_ref<Json::object_t&>();
    obj.reserve(v.size());
    for (const auto& [k, e] : v) obj.emplace_back(k, Value<T>::toJson(e));
    return j;
  }
  static void fromJson(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) detail::mismatch("an object", j);
    out.clear();
    for (const auto& [k, e] : j.items()) {
      T value{};
      try {
        Value<T>::fromJson(e, value);
      } catch (DecodingError& err) {
        err.prependKey(k);
        throw;
      }
      out.insert_or_assign(k, std::move(value));
    }
  }
};

template <Record T>
struct Value<T> {
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cv_t<decltype(T::fields)>>;

  static void write(JsonWriter& w, const T& v) {
    w.beginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); }, T::fields);
    w.endObject();
  }

  static void read(JsonReader& r, T& out) {
    const Table& t = table();
    std::bitset<count> seen;
    r.beginObject();
    std::string_view key;
    while (r.nextKey(key)) {
      int i = t.find(key);
      if (i < 0) {
        r.skipValue();
        continue;
      }
      t.readers[static_cast<std::size_t>(i)](r, out);
      seen.set(static_cast<std::size_t>(i));
    }
    checkRequired(seen, std::make_index_sequence<count>{});
  }

  static Json toJson(const T& v) {
    Json j = Json::object();
    auto& obj = j.get_ref<Json::object_t&>();
    obj.reserve(count);
    std::apply([&](const auto&... f) { (fieldToJson(obj, v, f), ...); }, T::fields);
    return j;
  }

  static void fromJson(const Json& j, T& out) {
    if (!j.is_object()) detail::mismatch("an object", j);
    std::apply([&](const auto&... f) { (fieldFromJson(j, out, f), ...); }, T::fields);
  }

 private:
  template <class F>
  static void writeField(JsonWriter& w, const T& v, const F& f) {
    const auto& m = v.*f.member;
    using M = typename F::MemberType;
    if constexpr (F::presence == Presence::optional) {
      if (m) {
        w.key(f.key);
        Value<typename M::value_type>::write(w, *m);
      }
    } else if constexpr (F::presence == Presence::nullable) {
      w.key(f.key);
      if (m) {
        Value<typename M::value_type>::write(w, *m);
      } else {
        w.null();
      }
    } else {
      w.key(f.key);
      Value<M>::write(w, m);
    }
  }

  template <class F>
  static void readField(JsonReader& r, T& out, const F& f) {
    auto& m = out.*f.member;
    using M = typename F::MemberType;
    try {
      if constexpr (F::presence == Presence::required) {
        if (r.takeNull()) throw DecodingError(DecodingError::Kind::nullValue, "required value is null");
        Value<M>::read(r, m);
      } else if constexpr (F::presence == Presence::defaulted) {
        if (r.takeNull()) {
          m = M{};
        } else {
          Value<M>::read(r, m);
        }
      } else {
        if (r.takeNull()) {
          m.reset();
        } else {
          Value<typename M::value_type>::read(r, m.emplace());
        }
      }
    } catch (DecodingError& e) {
      e.prependKey(f.key);
      throw;
    }
  }

  template <class F>
  static void fieldToJson(Json::object_t& obj, const T& v, const F& f) {
    const auto& m = v.*f.member;
    using M = typename F::MemberType;
    if constexpr (F::presence == Presence::optional) {
      if (m) obj.emplace_back(std::string(f.key), Value<typename M::value_type>::toJson(*m));
    } else if constexpr (F::presence == Presence::nullable) {
      obj.emplace_back(std::string(f.key), m ? Value<typename M::value_type>::toJson(*m) : Json(nullptr));
    } else {
      obj.emplace_back(std::string(f.key), Value<M>::toJson(m));
    }
  }

  template <class F>
  static void fieldFromJson(const Json& j, T& out, const F& f) {
    auto& m = out.*f.member;
    using M = typename F::MemberType;
    auto it = j.find(f.key);
    bool missing = it == j.end();
    if (missing || it->is_null()) {
      if constexpr (F::presence == Presence::required) {
        DecodingError e(missing ? DecodingError::Kind::missingKey : DecodingError::Kind::nullValue,
                        missing ? "required key is missing" : "required value is null");
        e.prependKey(f.key);
        throw e;
      } else if constexpr (F::presence == Presence::defaulted) {
        m = M{};
      } else {
        m.reset();
      }
      return;
    }
    try {
      if constexpr (F::presence == Presence::required || F::presence == Presence::defaulted) {
        Value<M>::fromJson(*it, m);
      } else {
        Value<typename M::value_type>::fromJson(*it, m.emplace());
      }
    } catch (DecodingError& e) {
      e.prependKey(f.key);
      throw;
    }
  }

  template <std::size_t... I>
  static void checkRequired(const std::bitset<count>& seen, std::index_sequence<I...>) {
    (checkOne<I>(seen), ...);
  }
  template <std::size_t I>
  static void checkOne(const std::bitset<count>& seen) {
    const auto& f = std::get<I>(T::fields);
    if constexpr (std::remove_cvref_t<decltype(f)>::presence == Presence::required) {
      if (!seen.test(I)) {
        DecodingError e(DecodingError::Kind::missingKey, "required key is missing");
        e.prependKey(f.key);
        throw e;
      }
    }
  }

  // Key lookup for the text reader: open addressing over the declared keys.
  struct Table {
    using Reader = void (*)(JsonReader&, T&);
    std::array<std::string_view, count> keys{};
    std::array<Reader, count> readers{};
    std::vector<std::int16_t> slots;
    std::size_t mask = 0;

    // Length and three characters are enough to spread a record's keys (Fibonacci hashing).
    static std::size_t hash(std::string_view key) {
      std::uint32_t n = static_cast<std::uint32_t>(key.size());
      if (n == 0) return 0;
      auto at = [&](std::uint32_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(key[i])); };
      std::uint32_t h = (n & 0xFF) | at(0) << 8 | at(n - 1) << 16 | at(n / 2) << 24;
      return (h * 2654435769u) >> 20;
    }
    static bool same(std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    int find(std::string_view key) const {
      for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
        int i = slots[s];
        if (i < 0) return -1;
        if (same(keys[static_cast<std::size_t>(i)], key)) return i;
      }
    }
  };

  template <std::size_t... I>
  static Table build(std::index_sequence<I...>) {
    Table t;
    t.keys = {std::get<I>(T::fields).key...};
    t.readers = {+[](JsonReader& r, T& out) { readField(r, out, std::get<I>(T::fields)); }...};
    std::size_t size = 16;
    while (size < count * 8) size *= 2;
    t.slots.assign(size, -1);
    t.mask = size - 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t s = Table::hash(t.keys[i]) & t.mask;
      while (t.slots[s] >= 0) s = (s + 1) & t.mask;
      t.slots[s] = static_cast<std::int16_t>(i);
    }
    return t;
  }

  static const Table& table() {
    static const Table t = build(std::make_index_sequence<count>{});
    return t;
  }
};

// ---- entry points ----

// Appends the JSON text of a value (a record, a list or map of records, ...).
template <class T>
void encode(const T& value, std::string& out) {
  JsonWriter w(out);
  Value<T>::write(w, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  encode(value, out);
  return out;
}

// Reads a value from JSON text; throws DecodingError.
template <class T>
T decode(std::string_view text) {
  JsonReader r(text);
  T value{};
  Value<T>::read(r, value);
  r.finish();
  return value;
}

template <class T>
Json toJson(const T& value) {
  return Value<T>::toJson(value);
}

// Reads a value from a JSON tree; throws DecodingError.
template <class T>
T fromJson(const Json& json) {
  T value{};
  Value<T>::fromJson(json, value);
  return value;
}

// Compact text of a tree; invalid UTF-8 in strings is replaced, so this never fails.
std::string dump(const Json& json);

}  // namespace Models
