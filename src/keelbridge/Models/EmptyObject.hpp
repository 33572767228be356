#pragma once
// Docker's presence-only value and the error member of a wait answer.

#include "Models/Codec.hpp"

namespace Models {

// No fields: written as {} and read from any JSON value, whose content is not looked at.
struct EmptyObject {
  bool operator==(const EmptyObject&) const = default;
};

template <>
struct Value<EmptyObject> {
  static void write(JsonWriter& w, const EmptyObject&) {
    w.beginObject();
    w.endObject();
  }
  static void read(JsonReader& r, EmptyObject&) { r.skipValue(); }
  static Json toJson(const EmptyObject&) { return Json::object(); }
  static void fromJson(const Json&, EmptyObject&) {}
};

struct ContainerWaitExitError {
  std::optional<std::string> Message;

  bool operator==(const ContainerWaitExitError&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Message", &ContainerWaitExitError::Message),
  };
};

}  // namespace Models
