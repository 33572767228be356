#include "Containers.hpp"
#include "StepNetworks.hpp"

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
namespace rt = hostservice::runtime;

ContainerService::ContainerService(Daemon& daemon)
    : daemon_(daemon),
      root_(daemon.options().dataDirectory / "containers"),
      recordRetry_(daemon.io()),
      removed_(root_ / ".removed"),
      sweep_(daemon.io()) {
  // Each data directory gets cgroups of its own, so that daemons side by side (tests) never
  // share a container's cgroup.
  rt::Runtime::Options options;
  options.cgroupName = "hostservice-" + std::to_string(std::hash<std::string>{}(root_.string()) % 100000000);
  options.spaceCheckInterval = std::chrono::milliseconds(250);
  // Older versions held space for the images in this file; they are allocated whole now.
  std::error_code ignored;
  fs::remove(daemon.options().dataDirectory / "space-reserve", ignored);
  runtime_ = std::make_unique<rt::Runtime>(options);
  ports_ = std::make_unique<PortForwarder>();
  fs::create_directories(root_);
  // Containers die with the service: what is left in their cgroups goes before any runs again.
  if (auto killed = runtime_->reclaimAll()) spdlog::warn("ended {} processes left by an earlier run", killed);
  restore();
  // What removals of an earlier run left goes now.
  if (leftBehind()) sweepLater(std::chrono::seconds(0));
  addRoutes();
}

// A record not yet written as it is gets a last chance (in place, if need be).
ContainerService::~ContainerService() {
  for (const auto& [id, r] : records_) {
    if (!r->unrecorded || r->removed) continue;
    try {
      persist(*r);
    } catch (const std::exception& e) {
      spdlog::error("container {}: its record is lost: {}", id, e.what());
    }
  }
}

fs::path ContainerService::directory(const std::string& id) const { return root_ / id; }

ContainerService::RecordPtr ContainerService::findRecord(const std::string& id) const {
  auto it = records_.find(id);
  if (it == records_.end() || it->second->removed) throw HostError(ErrorCode::notFound, "container with id " + id + " not found");
  return it->second;
}

ContainerService::RecordPtr ContainerService::find(const std::string& id) const {
  auto record = findRecord(id);
  if (!record->runtime) throw HostError(ErrorCode::invalidState, "container " + id + " is dead: " + record->deadReason);
  return record;
}

std::shared_ptr<rt::Process> ContainerService::findProcess(const Record& record, const std::string& processId) const {
  std::shared_ptr<rt::Process> p =
      processId == record.configuration.id ? record.runtime->initProcess() : record.runtime->process(processId);
  if (!p) throw HostError(ErrorCode::notFound, "process " + processId + " not found in container " + record.configuration.id);
  return p;
}

ContainerSnapshot ContainerService::snapshot(const Record& r) const {
  ContainerSnapshot s{r.configuration};
  s.startedDate = r.started;
  s.createdDate = r.created;
  s.autoRemove = r.options.autoRemove;
  s.lastExitStatus = r.lastExitStatus;
  s.finishedDate = r.finished;
  s.oomKilled = r.oomKilled;
  if (!r.runtime) {
    s.status = RuntimeStatus::stopped;
    s.deadReason = r.deadReason;
    return s;
  }
  switch (r.runtime->state()) {
    case rt::Container::State::running: s.status = r.stopping ? RuntimeStatus::stopping : RuntimeStatus::running; break;
    case rt::Container::State::created:
    case rt::Container::State::booted: s.status = RuntimeStatus::stopped; break;
    case rt::Container::State::stopped:
      s.status = RuntimeStatus::stopped;
      // The run's end as the runtime saw it, before the record has taken it.
      s.oomKilled = r.oomKilled || r.runtime->oomKilled();
      break;
  }
  if (auto failure = r.runtime->filesystemFailure(); !failure.empty()) s.filesystemError = std::move(failure);
  if (!r.configuration.networks.empty()) s.networks = daemon_.networks().attachments(r.configuration.id);
  return s;
}

std::vector<std::string> ContainerService::volumeUsers(const std::string& name) const {
  std::vector<std::string> users;
  for (const auto& [id, r] : records_) {
    if (r->removed) continue;
    for (const auto& m : r->configuration.mounts)
      if (m.isVolume() && m.name == name) {
        users.push_back(id);
        break;
      }
  }
  return users;
}

void ContainerService::addRoutes() {
  addStepNetworkRoutes(daemon_, [this](const std::string& id) { return find(id)->runtime; });
  addContainerRoutes();
  addRunRoutes();
  addAttachImageRoute();
}

}  // namespace hostservice::daemon
