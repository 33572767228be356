#pragma once
// Containers and their processes, on the Linux runtime. Records live on the event-loop
// thread only; blocking runtime calls are offloaded and runtime callbacks are posted back.
// Each container's record is kept in containers/<id>/config.json, so that a restarted
// daemon lists its containers again (stopped, since their processes are gone). A record that
// cannot be written whole (a full host) is rewritten in place, else kept as it is and written
// once there is room; a directory that holds a container's record or root image is never taken
// over by a new container. A restored record that cannot be set up is kept as a dead container:
// listed, inspected and removable. What a removal cannot delete (a busy or protected root image)
// is moved aside into containers/.removed, which frees the name, and deleted later.

#include "BuildAttach.hpp"
#include "ContainerListing.hpp"
#include "Daemon.hpp"
#include "PortForwarder.hpp"

#include <hostservice/Container.hpp>
#include <hostservice/detail/AtomicFile.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace hostservice::runtime {
class Runtime;
class Container;
class Process;
}  // namespace hostservice::runtime

namespace hostservice::daemon {

// The /etc/resolv.conf text of a container's DNS settings; settings that name no name server
// get `gateway` (the gateway of the container's first network) when it is given.
std::string resolvConf(const DNSConfiguration& dns, const std::string& gateway = {});

class ContainerService {
 public:
  explicit ContainerService(Daemon& daemon);
  ~ContainerService();

  // Containers with a "volume" mount of the named volume.
  std::vector<std::string> volumeUsers(const std::string& name) const;

 private:
  struct Record {
    ContainerConfiguration configuration;
    ContainerCreateOptions options;
    Kernel kernel;
    Timestamp created;
    std::optional<Timestamp> started;
    std::optional<int> lastExitStatus;
    std::optional<Timestamp> finished;  // when the run of lastExitStatus ended
    bool oomKilled = false;  // the kernel killed a process of that run for its memory limit
    std::string rootfsSource;  // the image the first bootstrap copies
    std::shared_ptr<runtime::Container> runtime;
    std::shared_ptr<PortForwarder::Forwarding> forwarding;  // the published ports of the current run
    bool stopping = false;
    bool removed = false;
    bool unrecorded = false;  // config.json does not hold this yet (the host was full)
    std::string deadReason;  // why the runtime cannot be set up (it has none then)
  };
  using RecordPtr = std::shared_ptr<Record>;
  static constexpr std::chrono::seconds kSweepRetry{5};

  void addRoutes();
  void addContainerRoutes();  // create, list, inspect, remove and the container's files
  // The routes of addContainerRoutes, one a route.
  Task<Reply> containerList(Request& req);
  Task<Reply> containerGet(Request& req);
  Task<Reply> containerCreate(Request& req);
  Task<Reply> containerDelete(Request& req);
  Task<Reply> containerLogs(Request& req);
  Task<Reply> containerStats(Request& req);
  Task<Reply> containerDial(Request& req);
  Task<Reply> containerCopyIn(Request& req);
  Task<Reply> containerDiskUsage(Request& req);
  void addRunRoutes();  // bootstrap, processes, signals and stop
  // The routes of addRunRoutes, one a route.
  Task<Reply> containerBootstrap(Request& req);
  Task<Reply> processCreate(Request& req);
  Task<Reply> processStart(Request& req);
  Task<Reply> processWait(Request& req);
  Task<Reply> processResize(Request& req);
  Task<Reply> containerAttachStdin(Request& req);
  Task<Reply> processKill(Request& req);
  Task<Reply> containerStop(Request& req);
  Task<Reply> containerKill(Request& req);
  void addAttachImageRoute();
  void restore();
  void persist(const Record& record, detail::FolderSyncs* later = nullptr) const;
  // persist(), or, when the record cannot be written now, again every kRecordRetry until it is.
  void recordLater(const RecordPtr& record);
  void retryRecords();
  RecordPtr find(const std::string& id) const;  // notFound when unknown, invalidState when dead
  RecordPtr findRecord(const std::string& id) const;  // dead ones too
  std::shared_ptr<runtime::Process> findProcess(const Record& record, const std::string& processId) const;
  ContainerSnapshot snapshot(const Record& record) const;
  std::shared_ptr<runtime::Container> makeRuntimeContainer(const Record& record);
  // Writes the file mounted at the container's /etc/resolv.conf; false when it has none.
  bool writeResolvConf(const ContainerConfiguration& configuration, const std::string& gateway) const;
  std::filesystem::path directory(const std::string& id) const;
  Task<int> waitExit(std::shared_ptr<runtime::Process> process, std::optional<std::chrono::seconds> timeout);
  Task<void> removeContainer(RecordPtr record);
  // Deletes a removed container's directory; what stays is moved aside when it can be, and
  // deleted again every kSweepRetry (and at the next start) until it is gone.
  void removeFiles(const std::filesystem::path& directory);
  void sweepLater(std::chrono::seconds after = kSweepRetry);
  Task<void> sweepOnce();
  bool leftBehind();  // something of a removed container is still there
  void watchRun(const RecordPtr& record);
  // Binds the published ports for a run that is about to boot (what an earlier run left is
  // let go first); they are let go when `init` exits.
  void forwardPorts(const RecordPtr& record);
  void releasePortsOnExit(const RecordPtr& record, runtime::Process& init);
  // Releases the container's addresses and namespace (off the event loop).
  // With `gone` (a removed container) its host side is taken down in the background.
  Task<void> detachNetworks(std::string id, bool gone = false);

  Daemon& daemon_;
  std::filesystem::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<PortForwarder> ports_;
  std::map<std::string, RecordPtr> records_;
  static constexpr std::chrono::seconds kRecordRetry{2};
  boost::asio::steady_timer recordRetry_;
  bool recordRetryArmed_ = false;
  std::filesystem::path removed_;  // what removals left, moved aside
  boost::asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  std::mutex leftoversMutex_;  // guards leftovers_ (removals run on the blocking pool)
  std::set<std::filesystem::path> leftovers_;  // directories left in place, not moved aside
  wire::ContainerListEncoder listEncoder_;
  // Exit statuses of auto-removed containers, for waiters that ask after the removal (the
  // latest kAutoRemovedExits, oldest dropped first).
  static constexpr std::size_t kAutoRemovedExits = 1024;
  std::map<std::string, int> autoRemovedExits_;
  std::deque<std::string> autoRemovedOrder_;
  BuildHolds buildHolds_;  // the builder's base images, until their builds end
};

}  // namespace hostservice::daemon
