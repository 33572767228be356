#pragma once
// Platforms of images and containers are the OCI library's.

#include <hostservice/oci/Platform.hpp>

namespace hostservice {
using Platform = oci::Platform;
}  // namespace hostservice
