#include "Routes/Containers/ContainerArchiveRoute.hpp"

#include "Clients/ArchiveServiceInternal.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ContainerLookup.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/DockerContainerID.hpp"
#include "Utilities/FormQueryDecoding.hpp"
#include "Utilities/LabelNormalization.hpp"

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

constexpr std::size_t spoolPiece = 4 << 20;

std::string requiredPath(const Http::Request& request) {
  auto path = FormQueryDecoding::text(request, "path");
  if (!path) throw Http::HttpError(400, "path is required");
  return *path;
}

// R1 to R4: the container by reference; the look-up's own failures pass on unchanged.
asio::awaitable<hostservice::ContainerSnapshot> resolve(ClientContainerProtocol& client, const std::string& id) {
  auto found = co_await lookUpContainer(client, id);
  if (!found) throw Http::HttpError(404, "No such container: " + id);
  co_return std::move(*found);
}

// Runs an archive call, turning its failures into answers.
template <class Call>
auto mapped(Call call, bool put) -> decltype(call()) {
  std::optional<Http::HttpError> answer;
  try {
    co_return co_await call();
  } catch (const ClientArchiveError& e) {
    answer.emplace(ContainerArchiveRoute::statusFor(e.kind(), put), e.what());
  }
  throw *answer;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<std::size_t>(n);
  }
}

// Copies the request body into `file` in arrival order, writing on the blocking pool; the
// byte count.
asio::awaitable<std::uint64_t> spoolBody(Http::Request& request, const fs::path& file) {
  auto& pool = archive_detail::blockingPool();
  auto open = [file] {
    hostservice::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    return std::make_shared<hostservice::UniqueFd>(std::move(fd));
  };
  auto fd = co_await runOnPool(pool, open);
  std::uint64_t count = 0;
  std::string pending;
  auto flush = [&pool, fd](std::string bytes) -> asio::awaitable<void> {
    auto write = [fd, bytes = std::move(bytes)] {
      writeAll(fd->get(), bytes);
      return 0;
    };
    co_await runOnPool(pool, write);
  };
  while (auto chunk = co_await request.readBodyChunk(1 << 20)) {
    count += chunk->size();
    pending += *chunk;
    if (pending.size() >= spoolPiece) {
      auto piece = std::exchange(pending, {});
      co_await flush(std::move(piece));
    }
  }
  if (!pending.empty()) {
    auto piece = std::exchange(pending, {});
    co_await flush(std::move(piece));
  }
  auto finish = [fd] {
    if (::fsync(fd->get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    if (::close(fd->release()) != 0) throw std::system_error(errno, std::generic_category(), "close");
    return 0;
  };
  co_await runOnPool(pool, finish);
  co_return count;
}

}  // namespace

unsigned ContainerArchiveRoute::statusFor(ClientArchiveError::Kind kind, bool put) {
  switch (kind) {
    case ClientArchiveError::Kind::pathNotFound:
    case ClientArchiveError::Kind::rootfsNotFound: return 404;
    case ClientArchiveError::Kind::invalidPath: return put ? 400 : 500;
    default: return 500;
  }
}

std::shared_ptr<EventBroadcaster> ContainerArchiveRoute::broadcaster(const Http::Request& request) {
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
    auto id = ContainerRouteSupport::requiredId(request);
    auto path = requiredPath(request);
    auto container = co_await resolve(*containerClient, id);
    auto read = [&]() { return archiveClient->getArchive(container, path); };
    auto archive = co_await mapped(read, false);
    auto header = archive.stat.headerValue();
    auto response = Http::Response::fileDescriptor(200, archive.tar.release(), "application/x-tar");
    response.headers.set("X-Docker-Container-Path-Stat", header);
    publishEvent(broadcaster(request).get(), container, "archive-path");
    co_return response;
  };
}

RouteHandler ContainerArchiveRoute::headHandler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                                std::shared_ptr<ClientArchiveProtocol> archiveClient) {
  return [containerClient, archiveClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = ContainerRouteSupport::requiredId(request);
    auto path = requiredPath(request);
    auto container = co_await resolve(*containerClient, id);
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
    auto id = ContainerRouteSupport::requiredId(request);
    auto path = requiredPath(request);
    bool noOverwriteDirNonDir = FormQueryDecoding::boolean(request, "noOverwriteDirNonDir").value_or(false);
    (void)FormQueryDecoding::boolean(request, "copyUIDGID");  // read for its validation only
    auto container = co_await resolve(*containerClient, id);

    auto makeSpool = [] {
      auto directory = fs::temp_directory_path() / archive_detail::newUUID(true);
      fs::create_directories(directory);
      return directory;
    };
    const auto spool = co_await runOnPool(archive_detail::blockingPool(), makeSpool);
    struct RemoveSpool {
      fs::path path;
      ~RemoveSpool() { archive_detail::removeQuietly(path); }
    } removeSpool{spool};
    const auto tarPath = spool / "archive.tar";

    std::uint64_t count = 0;
    std::optional<Http::HttpError> uploadFailure;
    try {
      count = co_await spoolBody(request, tarPath);
    } catch (const Http::HttpError&) {
      throw;
    } catch (const std::exception& e) {
      uploadFailure.emplace(400, std::string("Failed to process archive upload: ") + e.what());
    }
    if (uploadFailure) throw *uploadFailure;
    if (count == 0) throw Http::HttpError(400, "Request body is required");

    auto put = [&]() { return archiveClient->putArchive(container, path, tarPath, noOverwriteDirNonDir); };
    co_await mapped(put, true);
    publishEvent(broadcaster(request).get(), container, "extract-to-dir");
    co_return Http::Response(200);
  };
}

}  // namespace keelbridge
