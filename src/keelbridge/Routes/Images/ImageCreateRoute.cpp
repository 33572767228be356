/*
 * Answers an image create request by pulling from a registry, or hands the request to the import
 * code when fromImage is absent or empty. For a pull, the tag and platform are settled first and
 * the pull is awaited before a response exists, so an error thrown there can still become an
 * ordinary error answer. The returned body then pipes the progress stream to the client and
 * carries the callback that publishes the event.
 */
#include "Routes/Images/ImageCreateRoute.hpp"

#include "Clients/ClientImageService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Images/ImageImport.hpp"
#include "Utilities/Transfer/DockerProgressFrame.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge {

std::string ImageCreateRoute::displayName(const std::string& fromImage, const std::string& tag) {
  return tag.empty() ? fromImage : fromImage + ":" + tag;
}

std::string ImageCreateRoute::progressId(const std::string& displayName) {
  auto end = displayName.size();
  // Walks back over trailing slashes: "a/b/" first yields an empty part, then "b". A name of
  // slashes alone runs out of parts and is returned whole.
  while (end > 0) {
    auto slash = displayName.rfind('/', end - 1);
    auto begin = slash == std::string::npos ? 0 : slash + 1;
    if (begin < end) return displayName.substr(begin, end - begin);
    if (slash == std::string::npos) break;
    end = slash;
  }
  return displayName;
}

RouteHandler ImageCreateRoute::handler(std::shared_ptr<ClientImageService> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto fromImage = request.query("fromImage");
    if (!fromImage || fromImage->empty()) co_return co_await ImageImport::handleImport(request, client);

    auto received = request.query("tag").value_or("");
    // A tag that cannot be percent-decoded is used as received.
    auto tag = Http::Request::percentDecode(received).value_or(received);

    hostservice::Platform platform = currentPlatform();
    if (auto text = request.query("platform"); text && !text->empty()) {
      bool parsed = true;
      try {
        platform = platformOrThrow(*text);
      } catch (...) {
        parsed = false;
      }
      if (!parsed) co_return Http::Response::jsonText(500, "{\"message\": \"Failed to parse platform\"}\n");
    }

    auto logger = request.logger();
    auto stream = co_await client->pull(*fromImage, tag, platform, logger);
    auto name = displayName(*fromImage, tag);
    auto broadcaster = ImageCatalogSupport::eventBroadcaster(request);
    // The body runs after this handler has returned, so the callback owns the broadcaster and the
    // strings and does not touch the request. A coroutine lambda reads its captures from the
    // closure, which must therefore live until the coroutine ends; the body keeps a copy.
    std::function<Http::awaitable<void>()> onSuccess = [broadcaster, name,
                                                        image = *fromImage]() -> Http::awaitable<void> {
      ImageCatalogSupport::publishImageEvent(broadcaster, "pull", name, {{"name", image}});
      co_return;
    };
    Http::Response::StreamBody body = [stream, name, onSuccess](Http::BodyWriter& writer) -> Http::awaitable<void> {
      co_await DockerProgressFrame::pipe(stream, progressId(name), writer, onSuccess);
    };
    co_return Http::Response::stream(200, std::move(body), "application/json");
  };
}

}  // namespace keelbridge
