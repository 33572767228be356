#pragma once
// Publication of the network and volume events: Type `type`, scope "local", `from` empty,
// stamped now, when a broadcaster is in application storage; nothing otherwise.

#include <map>
#include <string>

#include "Http/Request.hpp"

namespace keelbridge::ResourceEvents {

void publish(const Http::Request& request, const std::string& type, const std::string& action, const std::string& id,
             std::map<std::string, std::string> attributes);

}  // namespace keelbridge::ResourceEvents
