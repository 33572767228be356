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
#include <vector>

namespace builderd {

// Contexts larger than this are left to the per-step cache: reading them whole would cost more
// than the steps' own checks.
inline constexpr std::int64_t kKeyedContextBytes = std::int64_t{64} << 20;

// False for a Dockerfile that reads something the key cannot see: an ADD of a URL or a git
// repository, a FROM named by an argument, an image named by --from or a mount's from=.
bool keyable(const std::string& dockerfile);

// The paths below the context's top that the Dockerfile's steps read (the sources of its COPY and
// ADD of the context; none when no step reads it), as Docker's cache looks at a step's own
// sources alone; none (the whole context) for a read the key cannot follow: a pattern, a
// variable, the JSON form, the whole context, a bind mount of it, an ONBUILD trigger.
std::optional<std::vector<std::string>> contextReads(const std::string& dockerfile);

// The key of `request` (the build operation's fields) with `dockerfile` as its text; none when the
// Dockerfile is not keyable or the context is too large or unreadable. Of the context it reads
// what the steps read (contextReads), or all of it when a base image has ONBUILD triggers
// (`baseTriggers`), which may read anything.
std::optional<std::string> buildKey(const nlohmann::json& request, const std::string& dockerfile, bool baseTriggers = true,
                                    std::int64_t contextLimit = kKeyedContextBytes);

}  // namespace builderd
