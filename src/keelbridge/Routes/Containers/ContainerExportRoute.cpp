/*
 * Streams a container's root file system as a tar. The archive client writes a temporary file,
 * which is opened and then unlinked on a worker pool, and the response sends the open descriptor.
 * The "export" event waits for the callback that reports the end of sending.
 */
#include "Routes/Containers/ContainerExportRoute.hpp"

#include "Clients/ArchiveServiceInternal.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"
#include "Http/Response.hpp"
#include "Routes/Containers/ContainerArchiveRoute.hpp"
#include "Routes/Containers/ContainerLookup.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"

#include <hostservice/UniqueFd.hpp>

#include <fcntl.h>

#include <filesystem>
#include <system_error>

namespace keelbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

RouteHandler ContainerExportRoute::handler(std::shared_ptr<ClientContainerProtocol> containerClient,
                                           std::shared_ptr<ClientArchiveProtocol> archiveClient) {
  return [containerClient, archiveClient](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = ContainerRouteSupport::requiredId(request);
    auto found = co_await lookUpContainerMappingAmbiguity(*containerClient, id);
    if (!found) throw Http::HttpError(404, "No such container: " + id);
    auto container = std::move(*found);

    std::optional<Http::HttpError> failure;
    fs::path tarFile;
    try {
      tarFile = co_await archiveClient->exportRootfs(container);
    } catch (const ClientArchiveError& e) {
      // Only a missing root file system becomes 404; other archive errors give 500 with the
      // container named. Exceptions of other types are not caught here.
      if (e.kind() == ClientArchiveError::Kind::rootfsNotFound) failure.emplace(404, e.what());
      else failure.emplace(500, "Error exporting container " + id + ": " + e.what());
    }
    if (failure) throw *failure;

    // The open file outlives its name, so the export is gone whatever becomes of the answer.
    auto open = [tarFile] {
      hostservice::UniqueFd fd(::open(tarFile.c_str(), O_RDONLY | O_CLOEXEC));
      // Saved at once, because removing the file may overwrite errno before the check below
      // reports it.
      int error = errno;
      archive_detail::removeQuietly(tarFile);
      if (!fd) throw std::system_error(error, std::generic_category(), "cannot open " + tarFile.string());
      return std::make_shared<hostservice::UniqueFd>(std::move(fd));
    };
    // Opening and unlinking can block on the disk, so they run on the blocking pool.
    auto fd = co_await runOnPool(archive_detail::blockingPool(), open);
    // release hands the descriptor to the response, so the UniqueFd no longer closes it.
    auto response = Http::Response::fileDescriptor(200, fd->release(), "application/octet-stream");
    auto broadcaster = ContainerArchiveRoute::broadcaster(request);
    // Holds its own copies of the container and broadcaster, as it runs after this handler has
    // returned. A transfer that breaks off publishes nothing.
    response.onFileSent([container, broadcaster](bool sent) -> Http::awaitable<void> {
      if (sent) ContainerArchiveRoute::publishEvent(broadcaster.get(), container, "export");
      co_return;
    });
    co_return response;
  };
}

}  // namespace keelbridge
