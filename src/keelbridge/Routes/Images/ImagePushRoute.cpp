/*
 * Starts a push and relays its progress as the response body. The handler first combines the path
 * name and the tag into one reference and parses the platform, then opens the push stream before
 * it builds a response, because an error can still choose the HTTP status only at that point. Once
 * the 200 response is returned, DockerProgressFrame::pipe drives the stream and is given the
 * callback that publishes the event.
 */
#include "Routes/Images/ImagePushRoute.hpp"

#include <hostservice/oci/Reference.hpp>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Transfer/DockerProgressFrame.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge {

std::string ImagePushRoute::resolvedReference(const std::string& imageName, const std::optional<std::string>& tag) {
  // Without a tag the name is not even parsed, so it goes on exactly as the client wrote it.
  // Otherwise "localhost:5000/team/app" with tag "v2" becomes "localhost:5000/team/app:v2".
  if (!tag || tag->empty()) return imageName;
  auto parsed = hostservice::oci::Reference::parse(imageName);
  if (tag->starts_with("sha256:")) {
    parsed.setDigest(*tag);
  } else {
    parsed.setTag(*tag);
  }
  std::string text = parsed.domain() ? *parsed.domain() + "/" + parsed.path() : parsed.path();
  if (parsed.tag()) {
    text += ":" + *parsed.tag();
  } else if (parsed.digest()) {
    text += "@" + *parsed.digest();
  }
  return text;
}

std::string ImagePushRoute::repositoryName(const std::string& reference, const std::string& fallback) {
  try {
    auto parsed = hostservice::oci::Reference::parse(reference);
    return parsed.domain() ? *parsed.domain() + "/" + parsed.path() : parsed.path();
  } catch (const std::exception&) {
    return fallback;
  }
}

RouteHandler ImagePushRoute::handler(std::shared_ptr<ClientImageService> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing image name parameter");
    auto reference = resolvedReference(*name, request.query("tag"));
    std::optional<hostservice::Platform> platform;
    if (auto text = request.query("platform"); text && !text->empty()) {
      try {
        platform = platformOrThrow(*text);
      } catch (...) {
        throw Http::HttpError(400, "invalid platform: " + *text);
      }
    }

    std::shared_ptr<AsyncEventStream<std::string>> stream;
    std::exception_ptr failure;
    try {
      stream = co_await client->push(reference, platform, request.logger());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Rethrown to sort the error by type. A notFound becomes 404 and an HttpError passes
      // unchanged; other client error kinds and foreign exceptions leave the block quietly and
      // reach the 500 below.
      try {
        std::rethrow_exception(failure);
      } catch (const ClientImageError& e) {
        if (e.kind() == ClientImageError::Kind::notFound) throw Http::HttpError(404, "No such image: " + e.id());
      } catch (const Http::HttpError&) {
        throw;
      } catch (...) {
      }
      throw Http::HttpError(500, "Failed to push " + reference + ": " + exceptionText(failure));
    }

    // Fetched now so that the callback holds the broadcaster itself and does not depend on the
    // request while the body streams.
    auto broadcaster = ImageCatalogSupport::eventBroadcaster(request);
    std::function<Http::awaitable<void>()> onSuccess = [broadcaster, reference,
                                                        repository = repositoryName(reference, *name)]() -> Http::awaitable<void> {
      ImageCatalogSupport::publishImageEvent(broadcaster, "push", reference, {{"name", repository}});
      co_return;
    };
    Http::Response::StreamBody body = [stream, onSuccess](Http::BodyWriter& writer) -> Http::awaitable<void> {
      co_await DockerProgressFrame::pipe(stream, writer, onSuccess);
    };
    co_return Http::Response::stream(200, std::move(body), "application/json");
  };
}

}  // namespace keelbridge
