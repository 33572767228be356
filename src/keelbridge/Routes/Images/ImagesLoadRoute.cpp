/*
 * Receives an image archive to disk and loads it through the client, reporting progress as lines
 * in a 200 response. Only the query is checked before that response is returned; the upload and
 * the load both run inside its stream body, so their failures become error lines, not statuses.
 * The Upload object links the two halves: receive fills it in, and the work function reads its
 * failure or its archive and keeps the directory alive until done.
 */
#include "Routes/Images/ImagesLoadRoute.hpp"

#include <spdlog/logger.h>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientImageServiceInternal.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Images/ImageTransferSupport.hpp"
#include "Routes/RequestBodySpool.hpp"
#include "Utilities/Transfer/DockerProgressFrame.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge {

namespace {

namespace fs = std::filesystem;
namespace P = DockerProgressFrame;

// The upload of one request, on disk; removed with the object.
struct Upload {
  fs::path directory;
  std::optional<std::string> failure;  // the error line to write instead of loading
  // Stays true except for an empty request body, which is reported to the client but not logged.
  bool logFailure = true;
  ~Upload() {
    // The path is still empty when creating the directory failed, and then there is nothing to
    // remove.
    if (!directory.empty()) ImageTransferSupport::removeLater(directory);
  }
};

// Failures inside the try are stored in the result and not thrown, because the caller is already
// streaming and can only write them as a line.
Http::awaitable<std::shared_ptr<Upload>> receive(Http::Request& request) {
  auto upload = std::make_shared<Upload>();
  try {
    auto makeDirectory = [] { return image_service::makeWorkingDirectory(); };
    // Stored before the body is read, so a partly written upload is removed too.
    upload->directory = co_await image_service::offload(std::move(makeDirectory));
    BodySpoolLimit limit{static_cast<std::uint64_t>(maxImportSize), "load"};
    auto archive = upload->directory / "images.tar";
    auto size = co_await spoolBodyToFile(request, archive, image_service::blockingPool(), std::move(limit));
    if (size == 0) {
      upload->failure = "Request body is required";
      upload->logFailure = false;
    }
  } catch (const Http::HttpError& e) {
    // An HttpError gives its reason alone, since its status can no longer be sent.
    upload->failure = e.reason();
  } catch (...) {
    upload->failure = P::describe(std::current_exception());
  }
  co_return upload;
}

}  // namespace

RouteHandler ImagesLoadRoute::handler(std::shared_ptr<ClientImageProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    bool quiet = FormQueryDecoding::boolean(request, "quiet").value_or(false);
    auto platformText = request.query("platform");
    hostservice::Platform platform = currentPlatform();
    // An absent or empty platform keeps the current one; a bad one is refused here, while a 400 is
    // still possible.
    if (platformText && !platformText->empty()) {
      try {
        platform = platformOrThrow(*platformText);
      } catch (...) {
        throw Http::HttpError(400, "invalid platform: " + *platformText);
      }
    }
    auto appSupport = ImageTransferSupport::appSupport(request);
    auto events = ImageCatalogSupport::eventBroadcaster(request);
    auto logger = request.logger();
    // The body outlives this function, so it holds a plain pointer; the request must stay alive
    // until receive has finished.
    auto* req = &request;

    Http::Response::StreamBody body = [=](Http::BodyWriter& writer) -> Http::awaitable<void> {
      // The body is read while the request is alive; the load itself runs to its end even
      // when the client leaves.
      auto upload = co_await receive(*req);
      // Captures by value, so the work holds its own share of the upload, client and events and
      // does not touch the request.
      P::Work work = [=](P::Lines lines) -> Http::awaitable<void> {
        if (upload->failure) {
          if (upload->logFailure) logger->error("Failed to load images: {}", *upload->failure);
          lines.write(P::ErrorFrame{*upload->failure});
          co_return;
        }
        // Checked after the upload's own failure, so a failed upload is the error that gets
        // reported.
        if (!appSupport) {
          lines.write(P::ErrorFrame{"AppleContainerAppSupportUrl not configured"});
          co_return;
        }
        if (!quiet) lines.write(P::StatusFrame{"Loading images from tarball"});
        std::vector<LoadedImageName> loaded;
        std::optional<std::string> failure;
        try {
          loaded = co_await client->load(upload->directory / "images.tar", platform, *appSupport, logger);
        } catch (...) {
          failure = P::describe(std::current_exception());
        }
        if (failure) {
          logger->error("Failed to load images: {}", *failure);
          lines.write(P::ErrorFrame{*failure});
          co_return;
        }
        std::map<std::string, std::string> digests;
        // The lookup is skipped when there is no broadcaster to use it.
        if (events) digests = co_await client->digestsByReference();
        for (const auto& name : loaded) {
          if (!quiet) lines.write(P::StatusFrame{"Loaded image " + name.reference});
          // Written even when quiet, which drops only the status lines.
          lines.write(P::StreamFrame{"Loaded image: " + name.reference + "\n"});
          // A further name of an archive entry is a tag of the loaded image, and told as one.
          if (name.addedTag) {
            ImageCatalogSupport::publishImageEvent(events, "tag", name.digest, {{"name", name.reference}});
          } else {
            // The digests were read after the load, so they can include the images it just added.
            ImageTransferSupport::publishNamed(events, "load", {name.reference}, digests);
          }
        }
      };
      co_await P::run(writer, std::move(work));
    };
    co_return Http::Response::stream(200, std::move(body), "application/json");
  };
}

}  // namespace keelbridge
