#pragma once
// An ordered list of HTTP header fields with case-insensitive name lookup.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelbridge::Http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // First value of the field, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every field of that name by one field with this value (appended when absent).
  void set(std::string_view name, std::string_view value);
  // Appends one more field.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  static bool namesEqual(std::string_view a, std::string_view b);

 private:
  std::vector<Field> fields_;
};

}  // namespace keelbridge::Http
