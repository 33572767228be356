/*
 * Answers both save routes through one path: the names are gathered, the client writes an archive
 * to disk, and the file is streamed in pieces. What can fail early, such as the save, the digest
 * lookup and opening the file, happens before the response is built, so it can still become an
 * error status. The response body shares ownership of the working directory and the open file,
 * since it runs after saveImages has returned.
 */
#include "Routes/Images/ImagesGetRoute.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientImageService.hpp"
#include "Clients/ClientImageServiceInternal.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Routes/Images/ImageTransferSupport.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

namespace keelbridge {

namespace {

namespace fs = std::filesystem;
// 1 << 20 is 1,048,576 bytes, the most that one read holds in memory for a transfer.
constexpr std::size_t kPiece = 1 << 20;

// Deletes the working directory when the transfer ends, whichever way.
struct DirectoryOwner {
  fs::path path;
  ~DirectoryOwner() { ImageTransferSupport::removeLater(path); }
};

}  // namespace

// Splitting comes before decoding, so an encoded separator stays part of its name:
// "?names=a%2Cb,c&names=d" gives "a,b", "c" and "d".
std::optional<std::vector<std::string>> ImagesGetRoute::names(const std::string& target) {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  std::string_view query(target);
  query.remove_prefix(mark + 1);
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    auto eq = pair.find('=');
    auto key = Http::Request::percentDecode(pair.substr(0, eq), true);
    // The key is compared after decoding; a key that does not decode is passed over like any other
    // parameter.
    if (!key || *key != "names") continue;
    if (!out) out.emplace();
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Runs at least once, so an empty value adds one empty piece, and "a,,b" gives "a", "" and
    // "b".
    for (;;) {
      auto cut = value.find_first_of(",|");
      auto piece = Http::Request::percentDecode(value.substr(0, cut), true);
      // A piece that cannot be decoded is kept as it was sent.
      out->push_back(piece.value_or(std::string(value.substr(0, cut))));
      if (cut == std::string_view::npos) break;
      value.remove_prefix(cut + 1);
    }
  }
  return out;
}

RouteHandler ImagesGetRoute::handlerMultiple(std::shared_ptr<ClientImageProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto references = names(request.target());
    if (!references || references->empty())
      throw Http::HttpError(400, "At least one image name is required in 'names' query parameter");
    co_return co_await saveImages(std::move(*references), request, client);
  };
}

RouteHandler ImagesGetRoute::handlerSingle(std::shared_ptr<ClientImageProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Image name is required");
    // The route's name is taken whole; "," and "|" do not split it here.
    std::vector<std::string> references{*name};
    co_return co_await saveImages(std::move(references), request, client);
  };
}

Http::awaitable<Http::Response> ImagesGetRoute::saveImages(std::vector<std::string> references,
                                                          Http::Request& request,
                                                          std::shared_ptr<ClientImageProtocol> client) {
  std::optional<hostservice::Platform> platform;
  if (auto text = request.query("platform")) platform = platformOrThrow(*text);
  auto appSupport = ImageTransferSupport::appSupport(request);
  if (!appSupport) throw Http::HttpError(500, "AppleContainerAppSupportUrl not configured");

  fs::path archive;
  try {
    archive = co_await client->save(references, platform, *appSupport, request.logger());
  } catch (const ClientImageError& e) {
    if (e.kind() == ClientImageError::Kind::notFound) throw Http::HttpError(404, e.id());
    throw;
  }
  // Owned from here on, so the directory is also removed if the digest lookup or the open below
  // throws.
  auto owner = std::make_shared<DirectoryOwner>();
  // The whole parent directory is deleted later, so save must return a file in a directory that
  // holds nothing else of use.
  owner->path = archive.parent_path();
  auto digests = co_await client->digestsByReference();
  auto events = ImageCatalogSupport::eventBroadcaster(request);

  auto open = [archive] {
    auto fd = std::make_shared<hostservice::UniqueFd>(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*fd) throw std::system_error(errno, std::generic_category(), "cannot open " + archive.string());
    return fd;
  };
  auto fd = co_await image_service::offload(std::move(open));

  // The file is read on the blocking pool, one piece ahead of the socket.
  Http::Response::StreamBody body = [owner, fd, events, references, digests](Http::BodyWriter& writer) -> Http::awaitable<void> {
    for (;;) {
      auto read = [fd] {
        std::string piece(kPiece, '\0');
        for (;;) {
          // A read interrupted by a signal is tried again; 0 means the end of the file and leaves
          // the piece empty, which ends the outer loop.
          auto n = ::read(fd->get(), piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read the archive");
          piece.resize(static_cast<std::size_t>(n));
          return piece;
        }
      };
      auto piece = co_await image_service::offload(std::move(read));
      if (piece.empty()) break;
      co_await writer.write(piece);
    }
    // Reached only after the last piece was written; a failed read or write leaves by exception
    // and publishes nothing.
    ImageTransferSupport::publishNamed(events, "save", references, digests);
  };
  co_return Http::Response::stream(200, std::move(body), "application/x-tar");
}

}  // namespace keelbridge
