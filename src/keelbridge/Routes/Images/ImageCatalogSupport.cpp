/*
 * Gives the image routes the state kept in application storage and turns a name into an image.
 * Nothing is cached here: the directory and the broadcaster are looked up on each call. The event
 * helper that takes a request finds the broadcaster and hands it to the other overload, which work
 * running after the request can call directly.
 */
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

// A throw and an empty result end in the same 404, so an exception from the host service also
// reads as a missing image. The strings are held by value in the coroutine's frame, but `images`
// must outlive the await.
Http::awaitable<ImageIDResolver::Resolved> resolveOr404(hostservice::ImageClient& images, std::string name,
                                                        std::string reason) {
  std::optional<ImageIDResolver::Resolved> resolved;
  try {
    resolved = co_await ImageIDResolver::resolve(name, images);
  } catch (const std::exception&) {
    resolved.reset();
  }
  if (!resolved) throw Http::HttpError(404, reason);
  co_return std::move(*resolved);
}

std::shared_ptr<EventBroadcaster> eventBroadcaster(const Http::Request& request) {
  if (!request.hasApplication()) return nullptr;
  auto broadcaster = request.application().storage().get<EventBroadcasterKey>();
  return broadcaster ? *broadcaster : nullptr;
}

void publishImageEvent(const std::shared_ptr<EventBroadcaster>& broadcaster, const std::string& action,
                       const std::string& id, std::map<std::string, std::string> attributes) {
  if (!broadcaster) return;
  broadcaster->broadcast(DockerEvent::make(id, "image", action, std::move(attributes)));
}

void publishImageEvent(const Http::Request& request, const std::string& action, const std::string& id,
                       std::map<std::string, std::string> attributes) {
  publishImageEvent(eventBroadcaster(request), action, id, std::move(attributes));
}

}  // namespace keelbridge::ImageCatalogSupport
