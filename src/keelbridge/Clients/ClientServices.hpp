#pragma once
// The bridge services that configuration builds once and hands to the routes. Each is a small
// value; copies share their clients.

#include <cstdint>
#include <memory>
#include <string>

namespace keelbridge {

struct ClientContainerService {};
struct ClientNetworkService {};
struct ClientImageService {};
struct ClientVolumeService {};
struct ClientHealthCheckService {};
struct ClientRegistryService {
  std::string keychainEntryId;
};
struct ClientBuilderService {
  std::string builderContainerId;
  std::uint32_t builderPort = 8088;
};
struct ClientArchiveService {
  std::string appSupportPath;
};

}  // namespace keelbridge
