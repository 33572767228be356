#pragma once
// Owning file-descriptor handle of the runtime: the client library's one.

#include "hostservice/UniqueFd.hpp"

namespace hostservice::runtime {

using Fd = hostservice::UniqueFd;

}  // namespace hostservice::runtime
