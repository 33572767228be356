#pragma once
// Container creation: a Docker create body and query become a container of the host service,
// with its image prepared, its labels, mounts, volumes, hosts file and resources, the
// bookkeeping of the bridge and the "create" event. A request that fails after it set
// something up takes it down again: staged options, the hosts-file directory, the anonymous
// volumes it made and, when the host had already created the container, the container.
//
// Concurrency: the value holds only shared, thread-safe parts; any number of creates may run
// at once. Host calls run on the caller's executor; file work runs on a small blocking pool.

#include <hostservice/Client.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Models/ContainerReplies.hpp"
#include "Models/CreateContainerRequest.hpp"
#include "Utilities/Create/ContainerCreateRules.hpp"
#include "Utilities/Volumes/VolumeSyncMode.hpp"

namespace keelbridge {

class ContainerResourceDefaults;

// A volume image and the container path it is mounted at, for the copy-up of image content.
using VolumeCopyUpTarget = std::pair<std::string, std::string>;

// What the server keeps in application storage, as one create request sees it. Each part may
// be absent; the step that needs it is then skipped.
struct ContainerCreateContext {
  ContainerCreateContext() = default;  // not an aggregate: passed by value into coroutines (GCC 12)
  std::shared_ptr<KeelbridgeDNSServer> dnsServer;
  // Address of the network's DNS forwarder, started when needed (the network DNS manager).
  std::function<boost::asio::awaitable<std::string>(std::string network)> ensureDNSContainer;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::optional<VolumeSyncMode> volumeSyncMode;
};

struct ClientContainerCreateOptions {
  // Hosts-file root; empty: the default under the data directory.
  std::filesystem::path hostsRoot;
  // Processors the CPU check allows; none: the host's online processors.
  std::function<int()> processors;
  // Processors and memory nodes the cpuset check allows; none: the host's online ones, read
  // once when the service is made.
  std::optional<ContainerCreateRules::HostCpusets> cpusets;
  // The environment the gateway names and the socket relay read; none: the process's own.
  std::optional<std::map<std::string, std::string>> environment;
  // Resource defaults; none: the process-wide instance.
  ContainerResourceDefaults* resourceDefaults = nullptr;
  // Fills empty ext4 volumes from the new container's root file system; none: skipped.
  std::function<boost::asio::awaitable<void>(std::vector<VolumeCopyUpTarget>, hostservice::ContainerSnapshot,
                                             spdlog::logger&)>
      populateEmptyVolumes;
  // Clears a new, empty PGDATA volume image (given the volume and the merged environment);
  // none: skipped. Runs on the blocking pool.
  std::function<void(const hostservice::VolumeConfiguration&, const std::vector<std::string>&, spdlog::logger&)>
      cleanPostgresVolume;

  // Both volume-image hooks over the host service's data directory: empty ext4 volumes are
  // filled from the container's root file system, PGDATA volumes lose lost+found.
  static ClientContainerCreateOptions withVolumeImages(std::filesystem::path appSupportPath);
};

class ClientContainerCreateService {
 public:
  using Options = ClientContainerCreateOptions;

  ClientContainerCreateService(std::shared_ptr<hostservice::ClientFactory> clients,
                               std::shared_ptr<const hostservice::SystemConfiguration> systemConfig,
                               Options options = {});

  // Throws Http::HttpError with the client's status and message, or the host's error.
  boost::asio::awaitable<Models::RESTContainerCreate> create(Models::ContainerCreateQuery query, std::string body,
                                                             ContainerCreateContext context,
                                                             std::shared_ptr<spdlog::logger> logger);

  struct ImageStage;
  struct MountStage;

 private:
  boost::asio::awaitable<ImageStage> prepareImage(const std::string& imageText, hostservice::Platform requested,
                                                  spdlog::logger& logger);
  boost::asio::awaitable<hostservice::ImageRecord> fetch(hostservice::ImageClient& images, std::string reference,
                                                         hostservice::Platform platform);
  // Networks the request names by the start of their ID (as `docker network ls` prints it)
  // are named by their ID; 400 for a start that several IDs share.
  boost::asio::awaitable<void> resolveNetworkReferences(Models::CreateContainerRequest& request);
  boost::asio::awaitable<std::vector<std::string>> rewriteEnvironment(const Models::CreateContainerRequest& request,
                                                                      std::vector<std::string> env,
                                                                      const ContainerCreateContext& context,
                                                                      spdlog::logger& logger);
  boost::asio::awaitable<MountStage> prepareMounts(const Models::CreateContainerRequest& request,
                                                   const std::vector<std::string>& imageVolumes,
                                                   const std::vector<std::string>& mergedEnv,
                                                   const ContainerCreateContext& context, spdlog::logger& logger);
  // The named or anonymous volume of `entry`, looked up or made on the host, as a mount of the stage.
  boost::asio::awaitable<void> addVolumeMount(hostservice::VolumeClient& volumes, const hostservice::VolumeMount& entry,
                                              const std::vector<std::string>& mergedEnv,
                                              const ContainerCreateContext& context, MountStage& stage,
                                              spdlog::logger& logger);
  boost::asio::awaitable<void> removeAnonymousVolumes(std::vector<std::string> names, spdlog::logger& logger);
  // The memory and processor limits of the request, with the host's defaults where it sets none.
  boost::asio::awaitable<void> applyResources(const std::optional<Models::HostConfig>& hostConfig,
                                              hostservice::ContainerConfiguration& config, spdlog::logger& logger);
  // Undoes what a create that failed made (the container, its hosts file and staged files, its
  // anonymous volumes) and throws the answer: 409 for a name another container holds, else 500.
  boost::asio::awaitable<void> failCreate(hostservice::ContainerClient& containers, std::exception_ptr failure, bool created, const std::string& name,
                                          std::map<std::string, std::string> labels,
                                          std::vector<std::string> anonymousVolumes, spdlog::logger& logger);
  std::map<std::string, std::string> environment() const;

  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<const hostservice::SystemConfiguration> systemConfig_;
  Options options_;
  ContainerCreateRules::HostCpusets cpusets_;
};

}  // namespace keelbridge
