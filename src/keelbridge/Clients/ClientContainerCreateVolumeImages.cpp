// The volume-image hooks of container creation: copy-up of image content into empty ext4
// volumes, and the lost+found clean-up of PGDATA volumes.

#include "Clients/ClientContainerCreateService.hpp"

#include <boost/asio/thread_pool.hpp>

#include "Clients/ClientServiceSupport.hpp"
#include "Utilities/Volumes/VolumeCopyUp.hpp"
#include "Utilities/Volumes/VolumeImageCleaner.hpp"

namespace keelbridge {

namespace {

boost::asio::thread_pool& copyUpPool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace

ClientContainerCreateOptions ClientContainerCreateOptions::withVolumeImages(std::filesystem::path appSupportPath) {
  ClientContainerCreateOptions options;
  options.populateEmptyVolumes = [appSupportPath](std::vector<VolumeCopyUpTarget> targets,
                                                  hostservice::ContainerSnapshot snapshot,
                                                  spdlog::logger& logger) -> boost::asio::awaitable<void> {
    // Volumes one after another; a failure leaves that volume as it was. An image still
    // attached for another container is never replaced: its latest writes may not be in the
    // file yet, so it only looks empty.
    auto fill = [&] {
      const auto rootfs = VolumeCopyUp::imageFilesystem(snapshot.configuration.id, appSupportPath);
      if (!rootfs) return 0;
      for (const auto& [image, destination] : targets) {
        if (!VolumeCopyUp::isEmpty(image) || VolumeCopyUp::isAttached(image)) continue;
        try {
          VolumeCopyUp::populate(image, *rootfs, destination, logger);
        } catch (const std::exception& e) {
          logger.warn("[volume-copyup] {} left empty: {}", destination, e.what());
        }
      }
      return 0;
    };
    co_await runOnPool(copyUpPool(), fill);
  };
  options.cleanPostgresVolume = [](const hostservice::VolumeConfiguration& volume,
                                   const std::vector<std::string>& mergedEnv, spdlog::logger& logger) {
    if (!VolumeImageCleaner::isPostgresDataVolume(mergedEnv) || volume.format != "ext4" ||
        !VolumeImageCleaner::isEnabled(volume.labels) || !VolumeCopyUp::isEmpty(volume.source) ||
        VolumeCopyUp::isAttached(volume.source))
      return;
    VolumeImageCleaner::removeLostFound(volume.source, logger);
  };
  return options;
}

}  // namespace keelbridge
