#pragma once
// The volume routes over the volume bridge service:
//   POST /volumes/create      named or anonymous ("volume-" + UUID) volume; the driver option
//                             "sync" becomes the label "keelbridge.volume.sync"; an existing
//                             name answers the stored volume (201, no event)
//   DELETE /volumes/{name}    404 "get <name>: no such volume" unless ?force
//   GET /volumes/{name}       404 "Volume not found: <name>"
//   GET /volumes?filters=     name, driver, label, dangling
//   POST /volumes/prune       anonymous volumes only, or every volume with the filter all=true
// Each publishes the Docker volume events of what it changed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clients/ClientVolumeService.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

struct VolumeCreateRoute {
  static RouteHandler handler(std::shared_ptr<ClientVolumeProtocol> client);
};

struct VolumeDeleteRoute {
  static RouteHandler handler(std::shared_ptr<ClientVolumeProtocol> client);
};

struct VolumeInspectRoute {
  static RouteHandler handler(std::shared_ptr<ClientVolumeProtocol> client);
};

struct VolumeListResponse {
  std::vector<Models::VolumeInfo> Volumes;
  std::vector<std::string> Warnings;

  static constexpr auto fields = std::tuple{
      Models::required("Volumes", &VolumeListResponse::Volumes),
      Models::required("Warnings", &VolumeListResponse::Warnings),
  };
};

struct VolumeListRoute {
  static RouteHandler handler(std::shared_ptr<ClientVolumeProtocol> client);
};

struct VolumePruneRoute {
  struct PruneResponse {
    std::vector<std::string> VolumesDeleted;
    std::int64_t SpaceReclaimed = 0;

    static constexpr auto fields = std::tuple{
        Models::required("VolumesDeleted", &PruneResponse::VolumesDeleted),
        Models::required("SpaceReclaimed", &PruneResponse::SpaceReclaimed),
    };
  };

  static RouteHandler handler(std::shared_ptr<ClientVolumeProtocol> client);
};

}  // namespace keelbridge
