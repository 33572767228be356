/*
 * Supplies the C-linkage getters behind the header's std::string wrappers; commit and time come
 * from the build stamp, the version numbers are literals.
 */
#include "BuildInfo/BuildInfo.hpp"

#include "BuildStamp.hpp"

extern "C" {
const char* get_build_version() { return KB_BUILD_GIT_COMMIT; }
const char* get_build_git_commit() { return KB_BUILD_GIT_COMMIT; }
const char* get_build_time() { return KB_BUILD_TIME; }
const char* get_docker_engine_api_min_version() { return "1.32"; }
const char* get_docker_engine_api_max_version() { return "1.51"; }
const char* get_apple_container_version() { return "1.6.1"; }
}
