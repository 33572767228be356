#pragma once
// The image builder container and its command lines.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientBuilderService {
  std::string builderContainerId;
  std::uint32_t builderPort = 8088;
};

}  // namespace keelbridge
