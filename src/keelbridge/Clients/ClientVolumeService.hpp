#pragma once
// Volumes of the host service.

#include <cstdint>
#include <string>

namespace keelbridge {

struct ClientVolumeService {};

}  // namespace keelbridge
