#pragma once
// What the image catalog routes share: the data directory from application storage, the
// broadcast of image events, and the blocking pool for reads of the image store's files.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <hostservice/Client.hpp>

#include "Http/Request.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"

namespace keelbridge {
class EventBroadcaster;
}

namespace keelbridge::ImageCatalogSupport {

// The host service's data directory; HttpError 500 "Apple Container application support URL
// is not configured" when it is not in application storage.
std::filesystem::path appSupportURL(const Http::Request& request);

// The image a name (reference, short ID or digest) designates; HttpError 404 with `reason` when
// the look-up fails for any reason.
Http::awaitable<ImageIDResolver::Resolved> resolveOr404(hostservice::ImageClient& images, std::string name,
                                                        std::string reason);

// The stored event broadcaster, or null; kept by work that outlives the request.
std::shared_ptr<EventBroadcaster> eventBroadcaster(const Http::Request& request);
void publishImageEvent(const std::shared_ptr<EventBroadcaster>& broadcaster, const std::string& action,
                       const std::string& id, std::map<std::string, std::string> attributes);

// Publishes one image event (Type "image", scope "local", `from` empty, stamped now) when a
// broadcaster is stored; nothing otherwise.
void publishImageEvent(const Http::Request& request, const std::string& action, const std::string& id,
                       std::map<std::string, std::string> attributes);

}  // namespace keelbridge::ImageCatalogSupport
