// The image builder that runs inside the builder container. As `builderd` it serves build
// requests on a loopback TCP port and relays each to one run of buildah (Build.hpp), with base
// images kept in buildah's store by digest, and writes the result as an OCI archive itself,
// leaving out the blobs the image store holds. As `buildctl` (a link to the same program) it
// reports and prunes buildah's storage, which is the build cache (Cache.hpp). As `crun` it is the
// runtime buildah starts each step with, which checks the step before crun runs it (StepGuard.hpp).
//
// Wire form: one JSON object per line each way. {"op":"info"} answers {"ok":true,"info":{...}};
// {"op":"build",...} answers log lines {"log":"..."} and then {"ok":true} or
// {"ok":false,"error":"..."}.

#include "Cache.hpp"
#include "Server.hpp"
#include "StepGuard.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "buildctl") return builderd::buildctl(argc, argv);
  if (name == "crun") return builderd::stepRuntime(argc, argv);
  int port = 8088;
  std::string share;  // the host's folder of builds, on the same path here
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--share") share = argv[i + 1];
  }
  return builderd::server(port, share);
}
