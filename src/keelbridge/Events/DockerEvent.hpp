#pragma once
// One Docker event as `/events` streams it, and the standard way to build one.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "Models/Codec.hpp"

namespace keelbridge {

struct DockerActor {
  std::string ID;
  std::map<std::string, std::string> Attributes;

  bool operator==(const DockerActor&) const = default;
  static constexpr auto fields = std::tuple{
      Models::required("ID", &DockerActor::ID),
      Models::required("Attributes", &DockerActor::Attributes),
  };
};

struct DockerEvent {
  std::string status;
  std::string id;
  std::string from;
  std::string Type;
  std::string Action;
  DockerActor Actor;
  std::string scope = "local";
  std::int64_t time = 0;
  std::uint64_t timeNano = 0;

  bool operator==(const DockerEvent&) const = default;
  static constexpr auto fields = std::tuple{
      Models::required("status", &DockerEvent::status),
      Models::required("id", &DockerEvent::id),
      Models::required("from", &DockerEvent::from),
      Models::required("Type", &DockerEvent::Type),
      Models::required("Action", &DockerEvent::Action),
      Models::required("Actor", &DockerEvent::Actor),
      Models::required("scope", &DockerEvent::scope),
      Models::required("time", &DockerEvent::time),
      Models::required("timeNano", &DockerEvent::timeNano),
  };

  // Attributes start from `labels`; "image" and "name" (the id when `name` is empty) replace
  // labels of those keys; `extraAttributes` replace anything. `from` is the final "image".
  static DockerEvent simpleEvent(const std::string& id, const std::string& type, const std::string& status,
                                 const std::string& image, const std::string& name,
                                 const std::map<std::string, std::string>& labels = {},
                                 const std::map<std::string, std::string>& extraAttributes = {});

  // An event with the given actor and attributes, `from` empty, stamped now.
  static DockerEvent make(const std::string& id, const std::string& type, const std::string& action,
                          std::map<std::string, std::string> attributes);

  // Sets `time` and `timeNano` from one reading of the clock.
  void stampNow();

  // Compact JSON with "/" written as "\/" (no line feed). Throws when the text is not UTF-8.
  std::string json() const;
  // Textual form for logs: every field.
  std::string describe() const;
};

}  // namespace keelbridge
