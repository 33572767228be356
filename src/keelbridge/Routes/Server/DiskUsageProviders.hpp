#pragma once
// The measurements /system/df needs that the bridge services do not offer: the bytes of one
// container ("containerDiskUsage" request composed here), the total of the image store, and
// the bytes of one named volume. Each sits behind a small interface so tests can replace it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "Models/Volume.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

class ContainerDiskUsageProviding {
 public:
  virtual ~ContainerDiskUsageProviding() = default;
  // Bytes the container (host-service identifier) occupies; throws the host service's error.
  virtual boost::asio::awaitable<std::uint64_t> diskUsage(std::string id) = 0;
};

class ImageLayerDiskUsageProviding {
 public:
  virtual ~ImageLayerDiskUsageProviding() = default;
  // Total bytes of the image store.
  virtual boost::asio::awaitable<std::uint64_t> diskUsage(std::set<std::string> activeReferences) = 0;
};

class VolumeDiskUsageProviding {
 public:
  virtual ~VolumeDiskUsageProviding() = default;
  // Bytes the volume takes on disk.
  virtual boost::asio::awaitable<std::uint64_t> diskUsage(Models::Volume volume) = 0;
};

// Sends route "containerDiskUsage" with the one entry "id" and reads "containerSize"; a reply
// without an unsigned "containerSize" reads as 0.
class ContainerClientDiskUsageProvider final : public ContainerDiskUsageProviding {
 public:
  static constexpr const char* route = "containerDiskUsage";
  explicit ContainerClientDiskUsageProvider(std::shared_ptr<hostservice::ClientFactory> clients);
  boost::asio::awaitable<std::uint64_t> diskUsage(std::string id) override;

 private:
  std::shared_ptr<hostservice::ClientFactory> clients_;
};

// The total size of the host service's image disk-usage query.
class ClientImageLayerDiskUsageProvider final : public ImageLayerDiskUsageProviding {
 public:
  explicit ClientImageLayerDiskUsageProvider(std::shared_ptr<hostservice::ClientFactory> clients);
  boost::asio::awaitable<std::uint64_t> diskUsage(std::set<std::string> activeReferences) override;

 private:
  std::shared_ptr<hostservice::ClientFactory> clients_;
};

// The allocated bytes of the volume's image file, its `Mountpoint` (the host service measures
// its volumes the same way; its client library offers only the total of all volumes). A
// missing file is 0.
class VolumeFileDiskUsageProvider final : public VolumeDiskUsageProviding {
 public:
  boost::asio::awaitable<std::uint64_t> diskUsage(Models::Volume volume) override;
};

}  // namespace keelbridge
