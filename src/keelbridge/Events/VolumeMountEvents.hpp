#pragma once
// The volume "mount" and "unmount" events of a container's named-volume mounts, published by
// the start route before "start" and by the exit observer after the exit.

#include <string>
#include <vector>

#include <hostservice/Container.hpp>

namespace keelbridge {

class EventBroadcaster;
struct DockerEvent;

struct VolumeMountEvents {
  // The named-volume mounts of the container, in configuration order (bind, block and tmpfs
  // mounts left out).
  static std::vector<hostservice::Filesystem> volumeMounts(const hostservice::ContainerSnapshot& snapshot);
  // One "mount" event per named-volume mount, `containerId` being the Docker ID.
  static void broadcastMounts(const hostservice::ContainerSnapshot& snapshot, const std::string& containerId,
                              EventBroadcaster& broadcaster);
  static void broadcastUnmounts(const hostservice::ContainerSnapshot& snapshot, const std::string& containerId,
                                EventBroadcaster& broadcaster);
  // The events themselves, in order.
  static std::vector<DockerEvent> mountEvents(const hostservice::ContainerSnapshot& snapshot,
                                              const std::string& containerId, bool mount);
};

}  // namespace keelbridge
