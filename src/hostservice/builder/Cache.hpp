#pragma once
// `buildctl`: the build cache's records (each layer of buildah's store, its size on disk and the
// image it tops) as `du` reports them, and `prune`, which removes what no kept image needs; and
// the removal of cache entries whose files a power cut cut short.

#include "Storage.hpp"

#include <set>
#include <string>

namespace builderd {

int buildctl(int argc, char** argv);

// Removes every image of the storage that stands on a layer whose files are not whole (Storage::
// layerFault), or on one of `broken`, so that no step takes it for its cache: the step runs
// afresh. Gives the images removed. The caller holds the storage's lock.
std::set<std::string> dropBrokenCache(const Storage& storage, const std::set<std::string>& broken = {});

}  // namespace builderd
