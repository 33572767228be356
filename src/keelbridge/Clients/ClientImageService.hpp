#pragma once
// Images of the host service: list, pull, push, save, load, delete, prune.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientImageService {};

}  // namespace keelbridge
