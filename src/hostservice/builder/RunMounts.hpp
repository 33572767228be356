#pragma once
// What a Dockerfile's instructions may ask of the builder beyond their build: every option that
// names a mount, a stage or an image is data, checked before buildah reads it. A cache mount's
// `id` (its target when it has none) is a key, given to buildah as a fixed-length folder name
// of its own that climbs nowhere; a bind or cache source is a path below its context or stage; a
// `from=` names a stage of the Dockerfile or one of its base images; a target climbs out of
// nothing. Mounts the builder does not give (secrets, SSH agents) and steps on another network or
// without their confinement are refused with the reason.

#include <set>
#include <string>
#include <string_view>

namespace builderd {

// `dockerfile` as buildah is to read it: each checked RUN --mount option in its canonical form,
// every other line as it was. Throws Refused with the reason. `caches`, when given, gets the
// folder names of the cache mounts it names.
std::string checkedDockerfile(std::string_view dockerfile, std::set<std::string>* caches = nullptr);

// The folder name buildah is given for a cache mount's key.
std::string cacheFolderName(std::string_view key);

}  // namespace builderd
