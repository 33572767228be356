/*
 * Two of the three providers ask the host service through the client factory they share ownership
 * of, fetching their client anew at each call, while the volume one only stats a local file and
 * holds no state. An unusable container reply or a file that cannot be read counts as 0, but an
 * error thrown by a client call passes on to the caller.
 */
#include "Routes/Server/DiskUsageProviders.hpp"

#include <sys/stat.h>

#include <hostservice/Client.hpp>

namespace keelbridge {

ContainerClientDiskUsageProvider::ContainerClientDiskUsageProvider(std::shared_ptr<hostservice::ClientFactory> clients)
    : clients_(std::move(clients)) {}

boost::asio::awaitable<std::uint64_t> ContainerClientDiskUsageProvider::diskUsage(std::string id) {
  auto client = clients_->raw();
  nlohmann::json entries = nlohmann::json::object();
  entries["id"] = std::move(id);
  auto reply = co_await client->send(route, std::move(entries));
  if (!reply.is_object()) co_return 0;
  auto size = reply.find("containerSize");
  if (size == reply.end() || !size->is_number_integer()) co_return 0;
  // The unsigned test comes first so that values above INT64_MAX keep their full range; a signed
  // value is used when not negative, and -5 reads as 0.
  if (size->is_number_unsigned()) co_return size->get<std::uint64_t>();
  auto value = size->get<std::int64_t>();
  co_return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

ClientImageLayerDiskUsageProvider::ClientImageLayerDiskUsageProvider(std::shared_ptr<hostservice::ClientFactory> clients)
    : clients_(std::move(clients)) {}

boost::asio::awaitable<std::uint64_t> ClientImageLayerDiskUsageProvider::diskUsage(std::set<std::string> activeReferences) {
  auto usage = co_await clients_->images()->diskUsage(std::move(activeReferences));
  co_return usage.totalSize;
}

boost::asio::awaitable<std::uint64_t> VolumeFileDiskUsageProvider::diskUsage(Models::Volume volume) {
  struct stat st {};
  if (volume.Mountpoint.empty() || ::stat(volume.Mountpoint.c_str(), &st) != 0) co_return 0;
  // st_blocks counts 512-byte units whatever the file system's own block size, so a sparse 1 GiB
  // file with 8 blocks allocated gives 4096.
  co_return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace keelbridge
