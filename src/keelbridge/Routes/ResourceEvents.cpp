/*
 * Turns a resource change into a broadcast event on a best-effort basis: the caller gets no sign
 * of whether it went out.
 */
#include "Routes/ResourceEvents.hpp"

#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"

namespace keelbridge::ResourceEvents {

void publish(const Http::Request& request, const std::string& type, const std::string& action, const std::string& id,
             std::map<std::string, std::string> attributes) {
  if (!request.hasApplication()) return;
  auto broadcaster = request.application().storage().get<EventBroadcasterKey>();
  // Two cases end here: storage has no entry for the key, or the entry holds null.
  if (!broadcaster || !*broadcaster) return;
  (*broadcaster)->broadcast(DockerEvent::make(id, type, action, std::move(attributes)));
}

}  // namespace keelbridge::ResourceEvents
