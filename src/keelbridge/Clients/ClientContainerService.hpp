#pragma once
// Containers of the host service: look-up, start, stop, list, wait, prune, rename.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientContainerService {};

}  // namespace keelbridge
