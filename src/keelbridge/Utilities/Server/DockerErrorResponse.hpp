#pragma once
// The fixed 500 answers of endpoints the host service cannot offer or the server does not implement.

#include <string_view>

#include "Http/Response.hpp"

namespace keelbridge {

namespace AppleContainerNotSupported {
// {"message": "<feature> is not supported in Apple container"}
Http::Response respond(std::string_view feature);
}  // namespace AppleContainerNotSupported

namespace NotImplemented {
// {"message": "Method <method> to <pattern> is not implemented by keelbridge at the moment"}
Http::Response respond(std::string_view pattern, std::string_view method);
}  // namespace NotImplemented

}  // namespace keelbridge
