/*
 * Takes a root file-system tar from the request body and imports it as a new image. The query
 * checks and the writing of the body to a private directory come first, while a refusal can still
 * carry its own status code. The import runs later, inside the streamed body of the 200, so its
 * failure shows up as an error frame in that stream. The upload directory and the digest cell are
 * held by shared pointers in the stream's closures, because these run after the handler has
 * returned.
 */
#include "Routes/Images/ImageImport.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include <fcntl.h>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientImageServiceInternal.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Images/ImageTransferSupport.hpp"
#include "Routes/RequestBodySpool.hpp"
#include "Utilities/Transfer/DockerProgressFrame.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge::ImageImport {

namespace {

namespace fs = std::filesystem;
namespace P = DockerProgressFrame;

// Hands the directory over for removal when it is destroyed. Share it through a shared_ptr: each
// copy of the struct would ask for the removal on its own, while others may still read the files.
struct RemovedDirectory {
  fs::path path;
  ~RemovedDirectory() { ImageTransferSupport::removeLater(path); }
};

// Makes "repo=" equal to no repo at all, so that later code has one case for "not given".
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

Http::awaitable<Http::Response> handleImport(Http::Request& request, std::shared_ptr<ClientImageService> client) {
  auto fromSrc = request.query("fromSrc");
  if (!fromSrc || fromSrc->empty()) throw Http::HttpError(400, "fromImage or fromSrc is required");
  if (*fromSrc != "-")
    throw Http::HttpError(501, "docker import with a URL fromSrc is not supported; only fromSrc=- (request body) is implemented");
  auto repo = nonEmpty(request.query("repo"));
  auto tag = nonEmpty(request.query("tag"));
  // Checked before the body is read, so a bad name is refused without taking in the upload.
  auto check = ClientImageService::validateImportReference(repo.value_or(""), tag.value_or(""));
  if (check.result == ClientImageService::ImportReferenceValidation::digestReference)
    throw Http::HttpError(400, "cannot reference " + repo.value_or("") + " by digest");
  if (check.result == ClientImageService::ImportReferenceValidation::invalidFormat)
    throw Http::HttpError(400, "invalid reference format: " + check.message);
  auto platform = currentPlatform();
  if (auto text = request.query("platform"); text && !text->empty()) {
    // Whatever platformOrThrow throws ends as a 400 here. An empty parameter skips this and keeps
    // the current platform.
    try {
      platform = platformOrThrow(*text);
    } catch (...) {
      throw Http::HttpError(400, "invalid platform: " + *text);
    }
  }
  auto appSupport = ImageTransferSupport::appSupport(request);
  if (!appSupport) throw Http::HttpError(500, "AppleContainerAppSupportUrl not configured");

  auto makeDirectory = [] { return image_service::makeWorkingDirectory(); };
  // The holder exists before the directory does, so any later throw, such as a body over the
  // limit, drops the last reference and removes the directory.
  auto upload = std::make_shared<RemovedDirectory>();
  upload->path = co_await image_service::offload(std::move(makeDirectory));
  auto archive = upload->path / "import.tar";
  // O_EXCL makes this fail if the file already exists, and 0600 keeps it to the owner. The
  // descriptor closes at once; the spool step gets the path.
  auto create = [archive] { return hostservice::UniqueFd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid(); };
  if (!co_await image_service::offload(std::move(create)))
    throw Http::HttpError(500, "failed to create temporary file for import");
  BodySpoolLimit limit{static_cast<std::uint64_t>(maxImportSize), "import"};
  co_await spoolBodyToFile(request, archive, image_service::blockingPool(), std::move(limit));

  // fromSrc can only be "-" by now, so the default message is "Imported from -".
  auto message = nonEmpty(request.query("message")).value_or("Imported from " + *fromSrc);
  auto changes = request.queryAll("changes");
  auto events = ImageCatalogSupport::eventBroadcaster(request);
  auto logger = request.logger();

  // The digest of the imported image, once the import has succeeded.
  auto imported = std::make_shared<std::optional<std::string>>();
  // [=] copies just the variables the body names, so the (void)upload line is what makes the
  // closure own the directory. Without it the directory would go when the handler returns, before
  // importImage reads the archive.
  P::Work work = [=](P::Lines lines) -> Http::awaitable<void> {
    std::optional<ImageImportResult> result;
    try {
      result = co_await client->importImage(archive, repo, tag, message, changes, platform, *appSupport, logger);
    } catch (...) {
      auto failure = P::describe(std::current_exception());
      logger->error("Failed to import image: {}", failure);
      lines.write(P::ErrorFrame{failure});
    }
    // No result means the error frame is already written; `imported` stays empty, which also
    // suppresses the event.
    if (!result) co_return;
    lines.write(P::StatusFrame{result->digest});
    *imported = result->digest;
    (void)upload;  // the upload directory goes when the import ends
  };
  // The event follows the end of the body: it is published once the body's last write is done
  // and its end is on its way.
  Http::Response::StreamBody body = [work = std::move(work), imported, events](Http::BodyWriter& writer) -> Http::awaitable<void> {
    co_await P::run(writer, work);
    if (!*imported) co_return;
    // Copies the broadcaster and the digest, so the posted call does not depend on the body's
    // closure still being alive.
    auto publish = [events, digest = **imported] { ImageTransferSupport::publishNamed(events, "import", {digest}, {}); };
    boost::asio::post(co_await boost::asio::this_coro::executor, std::move(publish));
  };
  co_return Http::Response::stream(200, std::move(body), "application/json");
}

}  // namespace keelbridge::ImageImport
