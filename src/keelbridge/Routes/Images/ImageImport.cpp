#include "Routes/Images/ImageImport.hpp"

#include "Clients/ClientImageService.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge::ImageImport {

Http::awaitable<Http::Response> handleImport(Http::Request&, std::shared_ptr<ClientImageService>) {
  throw Http::HttpError(501, "docker import is not available yet");
  co_return Http::Response(501);
}

}  // namespace keelbridge::ImageImport
