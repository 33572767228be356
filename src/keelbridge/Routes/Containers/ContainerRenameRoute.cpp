/*
 * Validates the new name, asks the client to rename the container and maps each kind of client
 * error to a Docker-style status. Errors without a mapping are kept until after the try block,
 * where one place logs them and answers 500.
 */
#include "Routes/Containers/ContainerRenameRoute.hpp"

#include <spdlog/spdlog.h>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;
using Kind = ClientContainerError::Kind;

RouteHandler ContainerRenameRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    std::string name = request.query("name").value_or("");
    auto first = name.find_first_not_of('/');
    // Strips slashes from both ends but keeps inner ones. For "//web/" first is 2 and the last
    // other character is at 4, so substr(2, 3) gives "web"; a name made of slashes alone becomes
    // empty and is refused below.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('/') - first + 1);
    if (name.empty()) throw Http::HttpError(400, "Neither old nor new names may be empty");
    std::exception_ptr failure;
    try {
      co_await client->rename(id, name);
    } catch (const ClientContainerError& error) {
      switch (error.kind()) {
        // An HttpError thrown in this handler leaves the function directly: the catch-all beside
        // it belongs to the same try and doesn't see it.
        case Kind::notFound: throw Http::HttpError(404, "No such container: " + id);
        case Kind::ambiguousId: throw Http::HttpError(400, ambiguousReason(error));
        case Kind::invalidName: throw Http::HttpError(400, "Invalid container name (" + error.id() + ")");
        case Kind::nameConflict:
          throw Http::HttpError(409, "Conflict. The container name \"/" + error.id() + "\" is already in use.");
        case Kind::renameRequiresUnstarted:
          throw Http::HttpError(409, "Cannot rename container " + error.id() +
                                         ": keelbridge can only rename containers that have never been started");
        default: failure = std::current_exception();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const auto text = errorText(failure);
      if (request.hasApplication()) request.logger()->error("Failed to rename container {}: {}", id, text);
      throw Http::HttpError(500, "Failed to rename container: " + text);
    }
    co_return Http::Response(204);
  };
}

}  // namespace keelbridge
