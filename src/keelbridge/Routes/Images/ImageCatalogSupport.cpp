#include "Routes/Images/ImageCatalogSupport.hpp"

#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "configure.hpp"

namespace keelbridge::ImageCatalogSupport {

std::filesystem::path appSupportURL(const Http::Request& request) {
  if (request.hasApplication()) {
    if (auto url = request.application().storage().get<AppleContainerAppSupportUrlKey>()) return *url;
  }
  throw Http::HttpError(500, "Apple Container application support URL is not configured");
}

void publishImageEvent(const Http::Request& request, const std::string& action, const std::string& id,
                       std::map<std::string, std::string> attributes) {
  if (!request.hasApplication()) return;
  auto broadcaster = request.application().storage().get<EventBroadcasterKey>();
  if (!broadcaster || !*broadcaster) return;
  auto event = DockerEvent::make(id, "image", action, std::move(attributes));
  (*broadcaster)->broadcast(std::move(event));
}

}  // namespace keelbridge::ImageCatalogSupport
