/*
 * Builds Docker events and writes them as JSON. simpleEvent merges the attributes and passes them
 * to make, which stores the id and the action in both places the format has for them and stamps
 * the time.
 */
#include "Events/DockerEvent.hpp"

#include <chrono>

namespace keelbridge {

DockerEvent DockerEvent::simpleEvent(const std::string& id, const std::string& type, const std::string& status,
                                     const std::string& image, const std::string& name,
                                     const std::map<std::string, std::string>& labels,
                                     const std::map<std::string, std::string>& extraAttributes) {
  auto attributes = labels;
  attributes["image"] = image;
  attributes["name"] = name.empty() ? id : name;
  // Applied last, so an "image" given here also ends up in `from` below.
  for (const auto& [key, value] : extraAttributes) attributes[key] = value;
  DockerEvent event = make(id, type, status, std::move(attributes));
  auto it = event.Actor.Attributes.find("image");
  event.from = it == event.Actor.Attributes.end() ? std::string() : it->second;
  return event;
}

DockerEvent DockerEvent::make(const std::string& id, const std::string& type, const std::string& action,
                              std::map<std::string, std::string> attributes) {
  DockerEvent event;
  event.status = action;
  event.id = id;
  event.Type = type;
  event.Action = action;
  event.Actor.ID = id;
  event.Actor.Attributes = std::move(attributes);
  event.stampNow();
  return event;
}

void DockerEvent::stampNow() {
  using namespace std::chrono;
  // One reading feeds both fields, so they agree on the second: 12.5 s gives 12 and 12500000000.
  double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  time = static_cast<std::int64_t>(seconds);
  timeNano = static_cast<std::uint64_t>(seconds * 1e9);
}

std::string DockerEvent::json() const {
  // Validates UTF-8 through the tree form, then writes compactly.
  std::string text = Models::toJson(*this).dump();
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // In JSON text a slash occurs only inside strings, where this escape is legal, so parsers read
    // back the same value.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Invalid UTF-8 is replaced instead of throwing, so an event that json() rejects can still be
// logged.
std::string DockerEvent::describe() const { return Models::toJson(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace keelbridge
