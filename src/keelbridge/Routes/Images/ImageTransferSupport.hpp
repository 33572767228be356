#pragma once
// What image save, load and import share: the request body streamed to a file under a size
// cap, the host service's data directory, and the events named by image digests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Http/Request.hpp"

namespace keelbridge {

class EventBroadcaster;

namespace ImageTransferSupport {

// The host service's data directory from application storage; none when not configured.
std::optional<std::filesystem::path> appSupport(const Http::Request& request);

// One image event per name, named by the name's digest when `digests` has it; nothing without
// a broadcaster.
void publishNamed(const std::shared_ptr<EventBroadcaster>& events, const std::string& action, const std::vector<std::string>& names,
                  const std::map<std::string, std::string>& digests);

// Removes a directory on the blocking pool, later; failures are ignored.
void removeLater(std::filesystem::path directory);

}  // namespace ImageTransferSupport
}  // namespace keelbridge
