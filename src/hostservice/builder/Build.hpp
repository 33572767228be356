#pragma once
// One build: its base images made known to buildah's store (standing on their mounted snapshots
// or written into it), one run of buildah (each step a container of crun's, see runBuild; overlay
// storage where the storage directory allows it, else vfs), the OCI archive of the result and
// builderd's records of it. A build whose whole key (BuildKey.hpp) gave a stored result before is
// answered with it without running buildah.

#include "Requests.hpp"
#include "Storage.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace builderd {

// Runs the build `request` asks for, once `folders` have checked it, its log lines and questions
// going to the client on `fd`.
void build(const nlohmann::json& request, const BuildFolders& folders, int fd);

// buildah's arguments for the build of a checked `request` on `bases`; `store`, when given, is an
// image store read beside the storage (the standing bases').
std::vector<std::string> buildahBuildArguments(const nlohmann::json& request, const nlohmann::json& bases,
                                               const std::string& imageIdFile, bool noCache,
                                               const std::optional<std::filesystem::path>& store,
                                               const std::vector<std::string>& network = {"--network=none"});

// Where a build's base images stand (its name, as the host staged it): their snapshots, which
// the host service mounts read-only in "mounts", and the image store of their records in "store".
std::filesystem::path stagingRoot();

// Unmounts what is mounted at or below `path` (the deepest first) and removes it.
void removeStaging(const std::filesystem::path& path);

// Where builderd remembers the bases that stood on their snapshots.
std::filesystem::path rememberedBases(const Storage& storage);

}  // namespace builderd
