/*
 * Serves a path inside a container as a tar download, as a stat header alone, or as the target of
 * a tar upload. Each handler first resolves the container and the query path, then runs the
 * archive client's call through mapped(), which turns a ClientArchiveError into an HTTP status.
 * Downloads stream the tar while it is produced. Uploads are first written to a spool directory of
 * their own, and the sync of that file overlaps putArchive, which receives a gate to await. The
 * upload's event is published only after both the sync and the archive call have succeeded.
 */
#include "Routes/Containers/ContainerArchiveRoute.hpp"
#include "Routes/PipedBody.hpp"
#include "Routes/RequestBodySpool.hpp"

#include "Clients/ArchiveServiceInternal.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ContainerLookup.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/ExceptionText.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/WorkFiles.hpp"

#include <hostservice/UniqueFd.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace keelbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Target {
  hostservice::ContainerSnapshot container;
  std::string path;
};

// The container of the path parameter "id" and the query's `path`, read in that order; the
// look-up's own failures pass on unchanged.
asio::awaitable<Target> resolveTarget(Http::Request& request, ClientContainerProtocol& client) {
  auto id = ContainerRouteSupport::requiredId(request);
  auto path = FormQueryDecoding::text(request, "path");
  if (!path) throw Http::HttpError(400, "path is required");
  auto found = co_await lookUpContainer(client, id);
  if (!found) throw Http::HttpError(404, "No such container: " + id);
  co_return Target{std::move(*found), std::move(*path)};
}

// Runs an archive call, turning its failures into answers.
template <class Call>
auto mapped(Call call, bool put) -> decltype(call()) {
  // Only ClientArchiveError is translated; other exceptions leave through the co_await untouched.
  // The answer is stored here and thrown after the handler has ended. `call` lives in this
  // coroutine's frame, but whatever it captured by reference must outlive the await.
  std::optional<Http::HttpError> answer;
  try {
    co_return co_await call();
  } catch (const ClientArchiveError& e) {
    answer.emplace(ContainerArchiveRoute::statusFor(e.kind(), put), e.what());
  }
  throw *answer;
}

}  // namespace

unsigned ContainerArchiveRoute::statusFor(ClientArchiveError::Kind kind, bool put) {
  // A bad path or archive counts as the client's mistake only for an upload: invalidArchive gives
  // 400 with `put` true and 500 with `put` false. Kinds without a case of their own fall to 500.
  switch (kind) {
    case ClientArchiveError::Kind::pathNotFound:
    case ClientArchiveError::Kind::rootfsNotFound: return 404;
    case ClientArchiveError::Kind::invalidPath:
    case ClientArchiveError::Kind::invalidArchive: return put ? 400 : 500;
    case ClientArchiveError::Kind::refusedBeforeStart: return 400;
    default: return 500;
  }
}

Http::HttpError ContainerArchiveRoute::uploadFailure(const std::exception& failure) {
  return Http::HttpError(isNoSpaceLeft(failure) ? 500 : 400,
                         std::string("Failed to process archive upload: ") + failure.what());
}

std::shared_ptr<EventBroadcaster> ContainerArchiveRoute::broadcaster(const Http::Request& request) {
  // A request without an application and a storage without the key both give null, so callers have
  // a single condition to test.
  if (!request.hasApplication()) return nullptr;
  return request.application().storage().get<EventBroadcasterKey>().value_or(nullptr);
}

void ContainerArchiveRoute::publishEvent(EventBroadcaster* broadcaster, const hostservice::ContainerSnapshot& container,
                                         const std::string& action) {
  if (!broadcaster) return;
  broadcaster->broadcast(DockerEvent::simpleEvent(DockerContainerID::hexId(container), "container", action,
                                                  container.configuration.image.reference, container.configuration.id,
                                                  LabelNormalization::restore(container.configuration.labels)));
}

RouteHandler ContainerArchiveRoute::getHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                               std::shared_ptr<ClientArchiveProtocol> archiveClient) {
  return [containerClient, archiveClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto [container, path] = co_await resolveTarget(request, *containerClient);
    // The lambda borrows `container` and `path` from this coroutine's frame, so it must be awaited
    // here and not stored in the response.
    auto read = [&]() { return archiveClient->getArchive(container, path); };
    auto archive = co_await mapped(read, false);
    auto header = archive.stat.headerValue();
    // The tar goes out as it is written.
    Http::Response::StreamBody body = [writeTar = std::move(archive.writeTar)](Http::BodyWriter& writer) {
      return pipeToBody(writer, writeTar);
    };
    auto response = Http::Response::stream(200, std::move(body), "application/x-tar");
    response.headers.set("X-Docker-Container-Path-Stat", header);
    // Published before the body has been sent, so a transfer that breaks off later still leaves
    // this event behind.
    publishEvent(broadcaster(request).get(), container, "archive-path");
    co_return response;
  };
}

RouteHandler ContainerArchiveRoute::headHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                                std::shared_ptr<ClientArchiveProtocol> archiveClient) {
  return [containerClient, archiveClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto [container, path] = co_await resolveTarget(request, *containerClient);
    auto stat = [&]() { return archiveClient->statPath(container, path); };
    auto result = co_await mapped(stat, false);
    Http::Response response(200);
    response.headers.set("X-Docker-Container-Path-Stat", result.headerValue());
    co_return response;
  };
}

RouteHandler ContainerArchiveRoute::putHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                               std::shared_ptr<ClientArchiveProtocol> archiveClient) {
  return [containerClient, archiveClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    // The flags are decoded before the look-up and before the body is read, so a refused value
    // leaves no spool directory to remove.
    bool noOverwriteDirNonDir = FormQueryDecoding::boolean(request, "noOverwriteDirNonDir").value_or(false);
    (void)FormQueryDecoding::boolean(request, "copyUIDGID");  // read for its validation only
    auto [container, path] = co_await resolveTarget(request, *containerClient);

    // A fresh UUID per upload keeps parallel uploads from sharing one archive.tar. The directory
    // is created on the blocking pool because file system calls would hold up the executor.
    auto makeSpool = [] {
      auto directory = WorkFiles::root() / archive_detail::newUUID(true);
      fs::create_directories(directory);
      return directory;
    };
    const auto spool = co_await runOnPool(archive_detail::blockingPool(), makeSpool);
    // Gone under its name before the answer; its blocks are freed in the background.
    archive_detail::RemoveOnExit removeSpool{spool, true};
    const auto tarPath = spool / "archive.tar";

    // The archive work that only reads the spool overlaps the spool's sync; nothing reaches the
    // container before the sync has succeeded, and a failed sync answers as if it had come first.
    SpooledBody spooled;
    // This local hides the static function of the same name, which is why the calls below are
    // qualified with the class.
    std::optional<Http::HttpError> uploadFailure;
    try {
      BodySpoolLimit unlimited;
      spooled = co_await spoolBodyToFileSyncing(request, tarPath, archive_detail::blockingPool(), std::move(unlimited));
    } catch (const Http::HttpError&) {
      // An HttpError already carries its status and passes unchanged; the handler below would
      // rewrite other failures as an upload failure with 400 or 500.
      throw;
    } catch (const std::exception& e) {
      uploadFailure.emplace(ContainerArchiveRoute::uploadFailure(e));
    }
    if (uploadFailure) throw *uploadFailure;
    auto sync = spooled.sync;
    // Awaited by the gate and again by this handler, so one upload may wait on the same sync
    // twice. It holds its own copy of `sync` and turns a failure into the same answer as a failed
    // spool.
    auto synced = [sync]() -> Http::awaitable<void> {
      std::optional<Http::HttpError> failure;
      try {
        co_await sync->wait();
      } catch (const std::exception& e) {
        failure.emplace(ContainerArchiveRoute::uploadFailure(e));
      }
      if (failure) throw *failure;
    };
    // The sync is awaited even for an empty body, so a disk failure is reported ahead of the 400
    // for the absent body.
    if (spooled.bytes == 0) {
      co_await synced();
      throw Http::HttpError(400, "Request body is required");
    }

    UploadGate gate = synced;
    auto put = [&]() { return archiveClient->putArchive(container, path, tarPath, noOverwriteDirNonDir, gate); };
    // The failure is kept because co_await is not allowed inside a catch handler, and the sync
    // must be awaited before anything is reported. If both fail, the sync's error wins, since
    // synced() throws before the rethrow is reached.
    std::exception_ptr putFailure;
    try {
      co_await mapped(put, true);
    } catch (...) {
      putFailure = std::current_exception();
    }
    co_await synced();
    if (putFailure) std::rethrow_exception(putFailure);
    publishEvent(broadcaster(request).get(), container, "extract-to-dir");
    co_return Http::Response(200);
  };
}

}  // namespace keelbridge
