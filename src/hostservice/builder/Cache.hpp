#pragma once
// `buildctl`: the build cache's records (each layer of buildah's store, its size on disk and the
// image it tops) as `du` reports them, and `prune`, which removes what no kept image needs.

namespace builderd {

int buildctl(int argc, char** argv);

}  // namespace builderd
