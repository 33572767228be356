#pragma once
// File transfer into and out of containers.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientArchiveService {
  std::string appSupportPath;
};

}  // namespace keelbridge
