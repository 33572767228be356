#pragma once
// Registry log-in through the host service's tool.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientRegistryService {
  std::string keychainEntryId;
};

}  // namespace keelbridge
