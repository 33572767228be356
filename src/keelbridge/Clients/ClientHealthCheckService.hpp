#pragma once
// Health checks run inside containers.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientHealthCheckService {};

}  // namespace keelbridge
