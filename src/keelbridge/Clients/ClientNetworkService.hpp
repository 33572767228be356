#pragma once
// Networks of the host service.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientNetworkService {};

}  // namespace keelbridge
