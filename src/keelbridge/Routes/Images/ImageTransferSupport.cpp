#include "Routes/Images/ImageTransferSupport.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientImageServiceInternal.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "configure.hpp"

namespace keelbridge::ImageTransferSupport {

namespace fs = std::filesystem;

std::optional<fs::path> appSupport(const Http::Request& request) {
  if (!request.hasApplication()) return std::nullopt;
  auto url = request.application().storage().get<AppleContainerAppSupportUrlKey>();
  if (!url) return std::nullopt;
  return *url;
}

Http::awaitable<std::int64_t> writeBodyToFile(Http::Request& request, fs::path file, std::int64_t cap,
                                              std::string what) {
  auto open = [file] {
    auto fd = std::make_shared<hostservice::UniqueFd>(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!*fd) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    return fd;
  };
  auto fd = co_await image_service::offload(std::move(open));
  // Pieces are gathered up to 1 MiB before each write: clients send many small chunks.
  auto flush = [fd, file](std::string bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  constexpr std::size_t batch = 1 << 20;
  std::int64_t total = 0;
  std::string pending;
  for (;;) {
    auto chunk = co_await request.readBodyChunk(batch);
    if (chunk) {
      total += static_cast<std::int64_t>(chunk->size());
      if (total > cap) throw Http::HttpError(413, what + " body exceeds the " + std::to_string(cap) + "-byte limit");
      pending += *chunk;
    }
    if (pending.size() >= batch || (!chunk && !pending.empty())) {
      auto write = [flush, bytes = std::exchange(pending, {})]() mutable { return flush(std::move(bytes)); };
      co_await image_service::offload(std::move(write));
    }
    if (!chunk) break;
  }
  co_return total;
}

void publishNamed(const std::shared_ptr<EventBroadcaster>& events, const std::string& action,
                  const std::vector<std::string>& names, const std::map<std::string, std::string>& digests) {
  for (const auto& name : names) {
    auto it = digests.find(name);
    auto id = it == digests.end() ? name : it->second;
    ImageCatalogSupport::publishImageEvent(events, action, id, {{"name", id}});
  }
}

void removeLater(fs::path directory) {
  boost::asio::post(image_service::blockingPool(),
                    [directory = std::move(directory)] { image_service::removeWorkingDirectory(directory); });
}

}  // namespace keelbridge::ImageTransferSupport
