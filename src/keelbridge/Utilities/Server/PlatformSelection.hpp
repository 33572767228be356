#pragma once
// The `platform` parameter of image requests and the ranking of candidate platforms.

#include <hostservice/Platform.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace keelbridge {

// A JSON platform object ({"os", "architecture", "variant"}) or "os/arch[/variant]" text.
// A bad JSON object throws HttpError 400 "invalid JSON-encoded OCI platform object"; bad text
// throws the host library's error.
hostservice::Platform platformOrThrow(std::string_view text);

hostservice::Platform currentPlatform();
hostservice::Platform requestedOrDefaultPlatform(const std::optional<hostservice::Platform>& platform);

// True when `first` ranks strictly before `second` for `preferred`: equal platform, then
// equal architecture, then equal operating system.
bool preferredPlatformMatches(const std::optional<hostservice::Platform>& first,
                              const std::optional<hostservice::Platform>& second,
                              const hostservice::Platform& preferred);

// The architecture as Docker's system information spells it ("aarch64", "x86_64").
std::string dockerInfoArchitecture(std::string_view architecture);

}  // namespace keelbridge
