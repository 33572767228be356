#pragma once
// In-memory host service for unit tests: the client interfaces of <hostservice/Client.hpp>
// over a state the test sets up, with faults injected per operation.
//
// Operation names for faults and the call log: "container.list", "container.get",
// "container.create", "container.bootstrap", "container.createProcess", "container.stop",
// "container.kill", "container.remove", "container.wait", "container.resize",
// "container.logs", "container.stats", "container.dial", "container.copyIn",
// "process.start", "process.wait", "process.resize", "process.kill", "image.list",
// "image.get", "image.load", "image.fetch", "image.unpack", "image.index", "image.manifest",
// "image.config", "image.contentPath", "image.tag", "image.remove", "image.cleanup",
// "image.diskUsage", "image.keepContent", "health.ping", "kernel.default", "raw.<route>", "network.list",
// "network.get", "network.create", "network.remove", "volume.create", "volume.list",
// "volume.inspect", "volume.remove", "volume.diskUsage", "transfer.pull", "transfer.push",
// "transfer.save".
// Thread-safe (one mutex).

#include <hostservice/Client.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/Volume.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::fake {

struct Fault {
  std::optional<HostError> error;                 // thrown after the delay
  bool hang = false;                              // never completes (until the caller gives up)
  std::chrono::milliseconds delay{0};             // waited before answering
  int times = 1;                                  // how many calls it hits; -1: every call
};

// One process the fake knows: the init process (id = container id) or a created one.
struct FakeProcessState {
  std::string containerId;
  std::string id;
  ProcessConfiguration configuration;
  Stdio stdio;  // descriptors handed in, kept open for the test
  std::vector<UniqueFd> attachedInputs;  // inputs attached to a running init process
  bool started = false;
  std::optional<std::int32_t> exitCode;
  std::vector<TerminalSize> resizes;
  std::vector<std::string> signals;
};

struct FakeImage {
  ImageRecord record;
  nlohmann::json index = nlohmann::json::object();
  std::map<std::string, nlohmann::json> manifests;  // platform description -> manifest
  std::map<std::string, nlohmann::json> configs;    // platform description -> configuration
};

class FakeHost : public ClientFactory, public std::enable_shared_from_this<FakeHost> {
 public:
  static std::shared_ptr<FakeHost> make();

  // ---- set-up
  void addContainer(ContainerSnapshot snapshot);
  void setStatus(const std::string& id, RuntimeStatus status);
  void addImage(FakeImage image);
  void setHealth(HealthStatus health);
  void setKernel(Kernel kernel);
  void setStats(const std::string& id, ContainerStats stats);
  void setRawReply(const std::string& route, nlohmann::json reply);
  // Writes to the container's output log (a file the fake owns).
  void appendLog(const std::string& id, const std::string& text);
  // Ends a process: every waiter gets `exitCode`. For the init process, the container
  // becomes stopped (and is removed when it was created with auto-remove).
  void exitProcess(const std::string& containerId, const std::string& processId, std::int32_t exitCode);
  void inject(const std::string& operation, Fault fault);
  void clearFaults();

  // ---- inspection
  std::optional<ContainerSnapshot> container(const std::string& id) const;
  std::shared_ptr<FakeProcessState> process(const std::string& containerId, const std::string& processId) const;
  std::vector<std::string> calls() const;
  std::size_t callCount(const std::string& operation) const;
  // Holds of the store's content (keepContent) whose descriptor the caller still keeps open.
  std::size_t contentHoldsOpen() const;

  // ---- ClientFactory
  std::shared_ptr<ContainerClient> containers() override;
  std::shared_ptr<ImageClient> images() override;
  std::shared_ptr<HealthClient> health() override;
  std::shared_ptr<KernelClient> kernel() override;
  std::shared_ptr<RawClient> raw() override;
  std::shared_ptr<NetworkClient> networks() override;
  std::shared_ptr<VolumeClient> volumes() override;
  std::shared_ptr<ImageTransferClient> transfers() override;

  // Used by the fake's clients: records the call and applies a matching fault.
  Task<void> enter(const std::string& operation);

  ~FakeHost() override;

  struct ContainerState {
    ContainerSnapshot snapshot;
    std::filesystem::path log;
    std::optional<ContainerStats> stats;
  };

  mutable std::mutex mutex;
  std::map<std::string, ContainerState> containersById;
  std::map<std::string, std::shared_ptr<FakeProcessState>> processes;  // "<container>/<process>"
  std::map<std::string, FakeImage> imagesByReference;
  HealthStatus healthStatus{"1.6.1", "/tmp/fake-host", "/tmp/fake-host/bin"};
  Kernel defaultKernel{"/tmp/fake-host/kernel", Platform::current(), ""};
  std::map<std::string, nlohmann::json> rawReplies;
  // Networks start with "default"; a pull names an image already in `pullable` (by reference).
  std::map<std::string, NetworkState> networksById;
  std::map<std::string, VolumeConfiguration> volumesByName;
  std::map<std::string, FakeImage> pullable;
  // What a load of a path gives (by full path, else by file name); the images join the store.
  std::map<std::string, std::vector<FakeImage>> loadable;
  std::vector<std::string> pushed;  // references pushed, in order
  std::vector<std::string> createWarnings;  // what each container create answers
  // Layouts loaded: each index.json as it was read. A loaded manifest becomes an image named by
  // its ref.name annotation, else "untagged@<digest>"; save writes the images' manifests and
  // configurations (and one small layer each) as an OCI layout.
  std::vector<nlohmann::json> loadedIndexes;
  // Progress batches a pull or push reports; a pull without any reports one item.
  std::vector<std::vector<ProgressEvent>> pullProgress;
  std::vector<std::vector<ProgressEvent>> pushProgress;
  // Connections dialled into containers: the far end of each, for the test to talk over.
  struct Dialed {
    std::string containerId;
    std::uint16_t port;
    UniqueFd peer;
  };
  std::vector<Dialed> dialed;
  // Files copied into containers: what each held when it was copied, in order.
  struct CopiedIn {
    std::string containerId;
    std::string guestPath;
    std::string content;
    std::uint32_t mode = 0;
    std::optional<FileOwner> owner;
  };
  std::vector<CopiedIn> copiedIn;
  // Gives a started container one attachment per configured network it lacks (addresses from
  // the network's subnet). Call with `mutex` held.
  void attachLocked(ContainerSnapshot& snapshot);
  // Fetches that may pull (the overload with FetchOptions): reference and scheme, in order.
  std::vector<std::pair<std::string, RegistrySchemeKind>> fetchSchemes;
  // The fake's ends of the descriptors keepContent handed out.
  std::vector<UniqueFd> contentHolds;

 private:
  FakeHost();
  std::filesystem::path logDirectory_;
  std::vector<std::string> calls_;
  std::multimap<std::string, Fault> faults_;
  std::uint32_t nextHost_ = 0;
};

}  // namespace hostservice::fake
