#pragma once
// The key of a whole build: a digest of everything a build reads (its Dockerfile, arguments,
// labels, target, platform, base image IDs and every file of its context), so that a build
// whose key gave a result before, and whose result and layers are still stored, is answered
// with that result without running a step.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace builderd {

// Contexts larger than this are left to the per-step cache: reading them whole would cost more
// than the steps' own checks.
inline constexpr std::int64_t kKeyedContextBytes = std::int64_t{64} << 20;

// False for a Dockerfile that reads something the key cannot see: an ADD of a URL or a git
// repository, a FROM named by an argument, an image named by --from or a mount's from=.
bool keyable(const std::string& dockerfile);

// The key of `request` (the build operation's fields) with `dockerfile` as its text; none when the
// Dockerfile is not keyable or the context is too large or unreadable.
std::optional<std::string> buildKey(const nlohmann::json& request, const std::string& dockerfile,
                                    std::int64_t contextLimit = kKeyedContextBytes);

}  // namespace builderd
