/*
 * Holds the non-template half of the codec: integer conversion for JSON trees, type-mismatch
 * errors and compact dumping. The converters test the stored number kinds in turn and end in
 * mismatch, so the Value specializations get an in-range integer or a DecodingError.
 */
#include "Models/Codec.hpp"

namespace Models {

namespace detail {

namespace {
constexpr double kExactLimit = 9007199254740992.0;  // 2^53: doubles are exact integers below

// NaN and infinity fail along with fractions, which keeps the callers' casts defined once they
// have checked the range: 3.0 passes, 3.5 throws.
double wholeDouble(const Json& j) {
  double d = j.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d)) {
    throw DecodingError(DecodingError::Kind::notWhole, "expected a whole number, found a fraction");
  }
  return d;
}
}  // namespace

std::string_view describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "a value";
  }
}

// Names only the two kinds, as in "expected an array, found a string"; the record, list and map
// readers prepend the path while the exception passes through them.
void mismatch(std::string_view expected, const Json& found) {
  std::string detail = "expected ";
  detail.append(expected).append(", found ").append(describe(found));
  throw DecodingError(DecodingError::Kind::typeMismatch, std::move(detail));
}

std::int64_t int64FromJson(const Json& j) {
  // Must come before the signed test, because is_number_integer is also true for unsigned values:
  // 2^63 would otherwise wrap to a negative number instead of failing.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit signed integer");
    }
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = wholeDouble(j);
    if (std::fabs(d) > kExactLimit) {
      throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit signed integer");
    }
    return static_cast<std::int64_t>(d);
  }
  mismatch("an integer", j);
}

std::uint64_t uint64FromJson(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  // A tree built from an int64_t stores even 5 as signed, so only negative values are refused
  // here.
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < 0) {
      throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit unsigned integer");
    }
    return static_cast<std::uint64_t>(v);
  }
  if (j.is_number_float()) {
    double d = wholeDouble(j);
    if (d < 0 || d > kExactLimit) {
      throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 64-bit unsigned integer");
    }
    return static_cast<std::uint64_t>(d);
  }
  mismatch("an integer", j);
}

void int32OutOfRange() {
  throw DecodingError(DecodingError::Kind::outOfRange, "number out of the range of a 32-bit signed integer");
}

}  // namespace detail

std::string dump(const Json& json) {
  // The default strict handler would throw on a bad byte; -1 keeps the text on one line.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Models
