/*
 * Turns the named-volume mounts of a container snapshot into Docker volume events, in
 * configuration order, and hands them one by one to the broadcaster.
 */
#include "Events/VolumeMountEvents.hpp"

#include <algorithm>

#include "Events/EventBroadcaster.hpp"

namespace keelbridge {

std::vector<hostservice::Filesystem> VolumeMountEvents::volumeMounts(const hostservice::ContainerSnapshot& snapshot) {
  std::vector<hostservice::Filesystem> mounts;
  for (const auto& mount : snapshot.configuration.mounts) {
    if (mount.isVolume()) mounts.push_back(mount);
  }
  return mounts;
}

// The volume name is the actor ID, so a volume mounted at two destinations gives two events with
// the same ID. An "unmount" carries only the driver and the container.
std::vector<DockerEvent> VolumeMountEvents::mountEvents(const hostservice::ContainerSnapshot& snapshot,
                                                        const std::string& containerId, bool mount) {
  std::vector<DockerEvent> events;
  for (const auto& volume : volumeMounts(snapshot)) {
    std::map<std::string, std::string> attributes{{"driver", "local"}, {"container", containerId}};
    if (mount) {
      // Only an option that is exactly "ro" makes the mount read-only; without it "read/write" is
      // "true".
      bool readOnly = std::find(volume.options.begin(), volume.options.end(), "ro") != volume.options.end();
      attributes["destination"] = volume.destination;
      attributes["read/write"] = readOnly ? "false" : "true";
      attributes["propagation"] = "";
    }
    events.push_back(DockerEvent::make(volume.name, "volume", mount ? "mount" : "unmount", std::move(attributes)));
  }
  return events;
}

void VolumeMountEvents::broadcastMounts(const hostservice::ContainerSnapshot& snapshot, const std::string& containerId,
                                        EventBroadcaster& broadcaster) {
  // The returned vector lives until the loop ends, so its events can be moved out instead of
  // copied.
  for (auto& event : mountEvents(snapshot, containerId, true)) broadcaster.broadcast(std::move(event));
}

void VolumeMountEvents::broadcastUnmounts(const hostservice::ContainerSnapshot& snapshot,
                                          const std::string& containerId, EventBroadcaster& broadcaster) {
  for (auto& event : mountEvents(snapshot, containerId, false)) broadcaster.broadcast(std::move(event));
}

}  // namespace keelbridge
