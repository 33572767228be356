#pragma once
// The image builder: a container of the host service ("buildkit") that runs the builder
// program of the builder image, and a build client that talks to it over a dialled
// connection to its port. The builder turns a Dockerfile and a context directory into an OCI
// image archive; base images come from the local image store only.

#include <hostservice/Client.hpp>
#include <hostservice/Platform.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/UniqueFd.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

inline constexpr std::string_view kBuilderContainerId = "buildkit";
// Where, in the builder, the host binds the network namespace of a build's steps (one file per
// build, named after its stage); builderd takes a namespace from there alone.
inline constexpr std::string_view kStepNetworkFolder = "/run/step-networks/";
inline constexpr std::uint16_t kBuilderPort = 8088;
// The builder's storage, in the builder; a build's staging there is `bases/<stage>`.
inline constexpr std::string_view kBuilderStorage = "/var/lib/containers/storage";

// Whether `stage` can name a build's staging: one plain name.
bool isStageName(std::string_view stage);
// The lock a build holds while it runs, in a folder of the data directory that the builder
// cannot reach.
std::filesystem::path buildLockPath(const std::filesystem::path& dataDirectory, std::string_view stage);

// An export specification ("type=oci,dest=/path/out.tar").
struct BuildExport {
  BuildExport() = default;  // not an aggregate: see Client.hpp
  std::string type;
  std::optional<std::filesystem::path> destination;
  std::map<std::string, std::string> attributes;
  // Throws HostError(invalidArgument) for an entry without "=", a missing or unknown type.
  static BuildExport parse(std::string_view specification);
};

struct BuildRequest {
  BuildRequest() = default;  // not an aggregate: see Client.hpp
  std::string buildId;  // names its staging in the share (isStageName)
  std::filesystem::path share;  // the builder's share, `builder/` of the data directory
  std::shared_ptr<ImageClient> contentStore;  // where base images are looked up
  // The host service, which mounts base images' snapshots read-only in the builder; none: their
  // layers' blobs are handed over instead.
  std::shared_ptr<RawClient> host;
  std::vector<std::string> buildArgs;         // "KEY=value"
  std::map<std::string, std::string> secrets;
  std::string ssh;
  std::filesystem::path contextDir;
  std::string dockerfile;  // the Dockerfile's bytes
  std::vector<std::string> labels;  // "key=value"
  bool noCache = false;
  std::vector<Platform> platforms;
  std::vector<std::string> tags;  // normalised references; the first names the result
  std::string target;
  bool quiet = false;
  std::vector<BuildExport> exports;
  bool pull = false;
  std::optional<SystemConfiguration> configuration;  // the caller's system configuration
};

// Moves the host's directory `source` into the builder's `share` as `name`, which must be new;
// removes `name` from the share and all below it, following no link. The share is the builder's
// to write: whatever the host puts there is made elsewhere first.
void moveIntoShare(const std::filesystem::path& share, const std::filesystem::path& source, const std::string& name);
void removeFromShare(const std::filesystem::path& share, const std::string& name);

// The base images a Dockerfile names in its FROM lines, in order, each once: stage names,
// "scratch" and names that use build arguments left out.
std::vector<std::string> dockerfileBaseImages(std::string_view dockerfile);

// A build client over one connection to the builder; the connection closes with the client.
class BuilderClient {
 public:
  explicit BuilderClient(UniqueFd connection);
  ~BuilderClient();
  BuilderClient(const BuilderClient&) = delete;
  BuilderClient& operator=(const BuilderClient&) = delete;

  // The builder's description.
  Task<nlohmann::json> info();
  // Runs one build; the builder's output lines go to `log`, its result archive (where it wrote
  // one) is moved out of the share to the export's destination (a new name in a folder of the
  // host's own). Fails with notFound when a base image is not in the content store, with
  // unknown and the builder's text when the build fails, with internalError when the result is
  // a link or a file with another name.
  Task<void> build(BuildRequest request, std::function<void(const std::string&)> log = {});

 private:
  struct State;
  // Sends `request` and reads log lines until the answer; a question of the builder ({"ask":…})
  // is answered with what `answer` gives.
  Task<nlohmann::json> exchange(nlohmann::json request, const std::function<void(const std::string&)>& log,
                                const std::function<Task<nlohmann::json>(const nlohmann::json&)>& answer);
  std::unique_ptr<State> state_;
};

// Creates and starts the builder container from the configured builder image, replacing a
// stopped one. An image missing from the store is loaded from the builder image archive
// (HOSTSERVICE_BUILDER_IMAGE, else builder-image.tar beside the running program).
Task<void> startBuilder(ClientFactory& clients, SystemConfiguration configuration);

// Removes the builder container (its root and what it ran), what builds left staged, and the
// builder image when it is the one of the builder image archive, which the next start loads
// again. The builder's storage, the build cache, stays.
Task<void> removeBuilder(ClientFactory& clients, SystemConfiguration configuration);

}  // namespace hostservice
