/*
 * Small helpers for the routes that move image archives: looking up the data directory, publishing
 * one event per name and deleting work directories in the background.
 */
#include "Routes/Images/ImageTransferSupport.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientImageServiceInternal.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "configure.hpp"

namespace keelbridge::ImageTransferSupport {

namespace fs = std::filesystem;

std::optional<fs::path> appSupport(const Http::Request& request) {
  // Without an application there is no storage to read, so this check must come before
  // request.application().
  if (!request.hasApplication()) return std::nullopt;
  auto url = request.application().storage().get<AppleContainerAppSupportUrlKey>();
  if (!url) return std::nullopt;
  return *url;
}

void publishNamed(const std::shared_ptr<EventBroadcaster>& events, const std::string& action,
                  const std::vector<std::string>& names, const std::map<std::string, std::string>& digests) {
  for (const auto& name : names) {
    auto it = digests.find(name);
    // A name that is missing from the map stands in for its own digest, so its event is still
    // sent.
    auto id = it == digests.end() ? name : it->second;
    ImageCatalogSupport::publishImageEvent(events, action, id, {{"name", id}});
  }
}

void removeLater(fs::path directory) {
  // The path moves into the task, so the caller may be destroyed before the deletion runs.
  boost::asio::post(image_service::blockingPool(),
                    [directory = std::move(directory)] { image_service::removeWorkingDirectory(directory); });
}

}  // namespace keelbridge::ImageTransferSupport
