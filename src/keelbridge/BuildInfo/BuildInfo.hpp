#pragma once
// Constants fixed by the build: version, source revision, build time, the Docker Engine
// API range served and the host-service version this server is built against.

#include <string>

extern "C" {
const char* get_build_version();
const char* get_build_git_commit();
const char* get_build_time();
const char* get_docker_engine_api_min_version();
const char* get_docker_engine_api_max_version();
const char* get_apple_container_version();
}

namespace keelbridge {

inline std::string getBuildVersion() { return get_build_version(); }
inline std::string getBuildGitCommit() { return get_build_git_commit(); }
inline std::string getBuildTime() { return get_build_time(); }
inline std::string getDockerEngineApiMinVersion() { return get_docker_engine_api_min_version(); }
inline std::string getDockerEngineApiMaxVersion() { return get_docker_engine_api_max_version(); }
inline std::string getAppleContainerVersion() { return get_apple_container_version(); }

}  // namespace keelbridge
