/*
 * Keeps the daemon's containers: a map of records by id, each mirrored in a config.json in a
 * folder of its own. The constructor ends leftover processes, restores the records and then
 * registers the request handlers. Handlers and posted exit callbacks share the map in the daemon's
 * io context and pass slow work to offload. A removal marks the record first and frees the name
 * last, once files and networks are dealt with. Two timers repeat what failed: one writes records
 * again, the other deletes what removals left.
 */
#include "Containers.hpp"

#include "Files.hpp"
#include "ImageStore.hpp"
#include "Transport.hpp"

#include <algorithm>
#include <NetworkStore.hpp>
#include <VolumeStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/HostSize.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>

namespace hostservice::daemon {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = hostservice::runtime;
using hostservice::detail::msSince;

namespace {

// Dates stand in config.json as whole milliseconds since the epoch; restore reads the same unit
// back, so finer parts are lost.
std::int64_t millis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Used for init in makeRuntimeContainer and for extra processes in processCreate, so both get the
// same defaults.
rt::ProcessSpec processSpec(const ProcessConfiguration& p) {
  rt::ProcessSpec s;
  s.executable = p.executable;
  s.arguments = p.arguments;
  s.environment = p.environment;
  // An empty working directory means the root of the container.
  s.workingDirectory = p.workingDirectory.empty() ? "/" : p.workingDirectory;
  s.terminal = p.terminal;
  s.openStdin = p.openStdin;
  s.stdinOnce = p.stdinOnce;
  // Name and numbers exclude each other: with a name, uid and gid stay at the spec's defaults.
  if (p.user.name) {
    s.user = *p.user.name;
  } else {
    s.uid = p.user.uid;
    s.gid = p.user.gid;
  }
  s.supplementalGroups = p.supplementalGroups;
  for (const auto& r : p.rlimits) s.rlimits.push_back(rt::ResourceLimit{r.limit, r.soft, r.hard});
  return s;
}

// The handed descriptors in stdin, stdout, stderr order; `present` says which were sent.
rt::Stdio takeStdio(Request& req) {
  rt::Stdio stdio;
  auto present = req.body.value("stdio", nlohmann::json::array());
  if (!present.is_array() || present.size() > 3) throw HostError(ErrorCode::invalidArgument, "invalid stdio list");
  // Moves on only when a slot takes a descriptor: [false, true] with one descriptor sets stdout
  // and leaves stdin and stderr unset.
  std::size_t next = 0;
  rt::Fd* slots[3] = {&stdio.in, &stdio.out, &stdio.err};
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Anything but a literal true counts as not sent, so a null or a number skips its slot without
    // an error.
    if (!present[i].is_boolean() || !present[i].get<bool>()) continue;
    if (next >= req.fds.size()) throw HostError(ErrorCode::invalidArgument, "stdio descriptor missing");
    // Ownership goes from the request to the slot, so that the descriptor is closed by one of them
    // only.
    slots[i]->reset(req.fds[next++].release());
  }
  return stdio;
}

// A signal as callers send it: a name ("TERM", "SIGRTMIN+3") or a number. `fallback` stands
// for the empty text.
int signalNumber(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  // Text that cannot be parsed is refused, not replaced: the fallback is for the empty text alone.
  if (auto number = rt::parseSignal(text)) return *number;
  throw HostError(ErrorCode::invalidArgument, "invalid signal: " + text);
}

// Names the file system image the container's root comes from (relative to the data directory
// when it is inside it). Its folder is synced with the record, written next.
void writeRuntimeConfiguration(const fs::path& dir, const std::string& source) {
  // The folder lies at containers/id under the data directory, so two levels up is the directory
  // that inner paths are made relative to.
  const auto stored = storedDataPath(dir.parent_path().parent_path(), source);
  nlohmann::json rc{{"id", dir.filename().string()},
                    {"containerRootFilesystem",
                     {{"type", "block"}, {"format", "ext4"}, {"source", stored}, {"destination", "/"},
                      {"options", nlohmann::json::array()}}}};
  detail::FolderSyncs withTheRecord;
  writeFileAtomic(dir / "runtime-configuration.json", rc.dump(2), {.later = &withTheRecord});
}

}  // namespace

// The order matters: leftover processes are ended before restore makes runtime containers, the
// folder exists before it is walked, and the routes come last, so that no request meets a
// half-filled map.
ContainerService::ContainerService(Daemon& daemon)
    : daemon_(daemon),
      root_(daemon.options().dataDirectory / "containers"),
      recordRetry_(daemon.io()),
      removed_(root_ / ".removed"),
      sweep_(daemon.io()) {
  // Each data directory gets cgroups of its own, so that daemons side by side (tests) never
  // share a container's cgroup.
  rt::Runtime::Options options;
  // The hash of the containers path is cut to at most eight digits to keep the group name short.
  options.cgroupName = "hostservice-" + std::to_string(std::hash<std::string>{}(root_.string()) % 100000000);
  options.spaceCheckInterval = std::chrono::milliseconds(250);
  // Older versions held space for the images in this file; they are allocated whole now.
  std::error_code ignored;
  // The error code keeps a missing file, the usual case, from throwing.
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
    // A removed record must not be written, as its folder is going or already gone.
    if (!r->unrecorded || r->removed) continue;
    try {
      persist(*r);
    } catch (const std::exception& e) {
      spdlog::error("container {}: its record is lost: {}", id, e.what());
    }
  }
}

// The id becomes part of a path as it stands, so containerCreate has to validate it before it asks
// for the folder.
fs::path ContainerService::directory(const std::string& id) const { return root_ / id; }

// Writes the record to config.json and lets a failure throw. Fields without a value are left out,
// which is how restore tells a run that ended from one that was still going on.
void ContainerService::persist(const Record& r) const {
  nlohmann::json j{{"configuration", r.configuration},
                   {"options", r.options},
                   {"kernel", r.kernel},
                   {"createdDate", millis(r.created)}};
  if (r.started) j["startedDate"] = millis(*r.started);
  if (r.lastExitStatus) j["lastExitStatus"] = *r.lastExitStatus;
  if (r.finished) j["finishedDate"] = millis(*r.finished);
  if (r.oomKilled) j["oomKilled"] = true;
  // Stored against the data directory; restore turns it back with resolvedDataPath and the same
  // base.
  j["rootfsSource"] = storedDataPath(root_.parent_path(), r.rootfsSource);
  writeRecordFile(directory(r.configuration.id) / "config.json", j.dump(2));
}

// For callers that must go on whether or not the disk takes the record: a failure marks it
// unrecorded and arms the retry timer instead of throwing.
void ContainerService::recordLater(const RecordPtr& r) {
  try {
    persist(*r);
    r->unrecorded = false;
  } catch (const std::exception& e) {
    // Warns at the first failure only; further ones stay quiet until a write succeeds.
    if (!r->unrecorded)
      spdlog::warn("cannot record container {} now: {}; it is recorded once there is room", r->configuration.id, e.what());
    r->unrecorded = true;
    retryRecords();
  }
}

// Every few seconds while some record is not on disk as it is: writes those again.
void ContainerService::retryRecords() {
  // One timer serves all the records: a failure while it is armed is picked up by the same pass.
  if (recordRetryArmed_) return;
  recordRetryArmed_ = true;
  recordRetry_.expires_after(kRecordRetry);
  recordRetry_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the service may be gone
    // Cleared before the pass, or the call of retryRecords at its end would return without arming
    // the timer.
    recordRetryArmed_ = false;
    bool left = false;
    for (const auto& [id, r] : records_) {
      if (!r->unrecorded || r->removed) continue;
      try {
        persist(*r);
        r->unrecorded = false;
        spdlog::info("container {} is recorded again", id);
      } catch (const std::exception&) {
        left = true;
      }
    }
    if (left) retryRecords();
  });
}

// Rebuilds the map from the folders on disk. Each container is read, freed of leftover processes,
// given its journal replay, has an open run closed, and is then listed and set up. These failures
// are logged and the loop goes on with the next folder.
void ContainerService::restore() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    auto file = entry.path() / "config.json";
    // A folder without a record is not a container: .removed is one such, and so is what a create
    // left that broke off before its record was written.
    if (!fs::exists(file)) continue;
    auto record = std::make_shared<Record>();
    try {
      auto j = nlohmann::json::parse(readRecordFile(file));
      j.at("configuration").get_to(record->configuration);
      if (j.contains("options")) j["options"].get_to(record->options);
      if (j.contains("kernel")) j["kernel"].get_to(record->kernel);
      // A record without a creation date gets the epoch instead of being refused.
      record->created = Timestamp(std::chrono::milliseconds(j.value("createdDate", std::int64_t{0})));
      if (j.contains("startedDate")) record->started = Timestamp(std::chrono::milliseconds(j["startedDate"].get<std::int64_t>()));
      if (j.contains("lastExitStatus")) record->lastExitStatus = j["lastExitStatus"].get<int>();
      if (j.contains("finishedDate"))
        record->finished = Timestamp(std::chrono::milliseconds(j["finishedDate"].get<std::int64_t>()));
      record->oomKilled = j.value("oomKilled", false);
      record->rootfsSource = resolvedDataPath(root_.parent_path(), j.value("rootfsSource", "")).string();
    } catch (const std::exception& e) {
      // Its files stay, and so does its name (create refuses a directory with a record).
      spdlog::warn("cannot read container record {}: {}", file.string(), e.what());
      continue;
    }
    // A container that ran when the service went away died with it (its init is bound to
    // the service); whatever is still in its cgroups goes too, and the run's network
    // attachments with it. What cannot be written now (a full host) is written later.
    const auto& id = record->configuration.id;
    try {
      if (auto killed = runtime_->reclaim(id)) spdlog::warn("container {}: ended {} leftover processes", id, killed);
    } catch (const std::exception& e) {
      spdlog::warn("container {}: cannot reclaim what its last run left: {}", id, e.what());
    }
    // A root that was mounted when the host lost power keeps its last commits in its journal,
    // which only a mount would replay: replayed now, before the server reads or rewrites it.
    if (auto rootfs = entry.path() / "rootfs.ext4"; fs::is_regular_file(rootfs, ec)) {
      // Done before makeRuntimeContainer below. A root that cannot be replayed is reported, and
      // its container is listed all the same.
      try {
        if (ext4::replayJournal(rootfs)) spdlog::warn("container {}: replayed the journal of its root", id);
      } catch (const std::exception& e) {
        spdlog::warn("container {}: {}", id, e.what());
      }
    }
    // processStart clears the exit status when it marks the start, so this pair stands for a run
    // whose end nobody recorded.
    if (record->started && !record->lastExitStatus) {
      // 128 + 9 = 137, the usual way to report a death by SIGKILL. The finish time is that of the
      // restore, as the real one is not known.
      record->lastExitStatus = 128 + SIGKILL;
      record->finished = std::chrono::system_clock::now();
      // A write that fails here is tried again by a timer that walks records_, and the record is
      // entered there further down, before the timer can fire.
      recordLater(record);
      try {
        daemon_.networks().detach(id);
      } catch (const std::exception& e) {
        spdlog::warn("container {}: cannot release its network attachments: {}", id, e.what());
      }
    }
    // Listed from here on; one that cannot be set up is dead: it can only be removed.
    records_[id] = record;
    // If makeRuntimeContainer throws, `runtime` stays null. That is what find takes as dead, while
    // findRecord still gives the record to list, show or delete.
    try {
      record->runtime = makeRuntimeContainer(*record);
      watchRun(record);
    } catch (const std::exception& e) {
      const auto* host = dynamic_cast<const HostError*>(&e);
      record->deadReason = "cannot set up the container: " + (host ? host->message() : std::string(e.what()));
      spdlog::warn("container {} is dead: {}", id, record->deadReason);
    }
  }
}

// resolv.conf text of a container's DNS settings; values that would break a line are left out.
std::string resolvConf(const DNSConfiguration& dns, const std::string& gateway) {
  auto usable = [](const std::string& v) { return !v.empty() && v.find_first_of("\r\n") == std::string::npos; };
  auto words = [&](const std::vector<std::string>& values) {
    // An entry that is empty or holds a blank or line break is dropped alone: {"lan", "", "corp"}
    // gives " lan corp".
    std::string out;
    for (const auto& v : values)
      if (usable(v) && v.find_first_of(" \t") == std::string::npos) out += " " + v;
    return out;
  };
  std::string text;
  for (const auto& server : dns.nameservers)
    if (usable(server) && server.find_first_of(" \t") == std::string::npos) text += "nameserver " + server + "\n";
  // Asks whether the list is empty, not whether it gave any line: a client that names servers does
  // not get the gateway added.
  if (dns.nameservers.empty() && parseIpv4(gateway)) text += "nameserver " + gateway + "\n";
  if (dns.domain && usable(*dns.domain) && dns.domain->find_first_of(" \t") == std::string::npos)
    text += "domain " + *dns.domain + "\n";
  // No space after the keyword, as each word brings its own; with no usable word the line is left
  // out.
  if (auto search = words(dns.searchDomains); !search.empty()) text += "search" + search + "\n";
  if (auto options = words(dns.options); !options.empty()) text += "options" + options + "\n";
  return text;
}

namespace {

// A container that mounts its own /etc/resolv.conf keeps it; one with DNS settings or a
// network gets the file the daemon writes.
bool hasDaemonResolvConf(const ContainerConfiguration& c) {
  const bool own = std::any_of(c.mounts.begin(), c.mounts.end(), [](const auto& m) { return m.destination == "/etc/resolv.conf"; });
  return !own && (c.dns || !c.networks.empty());
}

// The limits a container runs with: those a client asked for, else the machine's size where it
// is smaller than the host's own; with `askedOnly`, only those asked for.
rt::Resources limitsOf(const Resources& r, bool askedOnly = false) {
  rt::Resources out;
  if (r.memoryLimitInBytes) {
    out.memoryBytes = *r.memoryLimitInBytes;
    // As Docker Engine: as much swap as memory, unless asked otherwise.
    const auto memory = static_cast<std::int64_t>(std::min<std::uint64_t>(*r.memoryLimitInBytes, INT64_MAX / 2));
    // The field counts memory plus swap, hence twice the memory: 256 MiB gives 512 MiB. Limiting
    // the value to INT64_MAX / 2 first keeps the product from overflowing.
    out.memorySwapBytes = r.memorySwapInBytes.value_or(0) != 0 ? *r.memorySwapInBytes : 2 * memory;
  } else if (!askedOnly && r.memoryInBytes < hostMemoryBytes()) {
    // Reached without a client limit only. A machine of 4 GiB on a host of 16 GiB is limited to 4
    // GiB; one of 16 GiB gets no limit.
    out.memoryBytes = r.memoryInBytes;
  }
  // A client's 500000000 nanoCpus become 0.5 cpus. Otherwise the machine's cpus apply, if they are
  // fewer than the host's.
  if (r.nanoCpus && *r.nanoCpus > 0)
    out.cpus = static_cast<double>(*r.nanoCpus) / 1e9;
  else if (!askedOnly && r.cpus < hostProcessorCount())
    out.cpus = r.cpus;
  out.pidsLimit = r.pidsLimit;
  out.cpusetCpus = r.cpusetCpus.value_or("");
  out.cpusetMems = r.cpusetMems.value_or("");
  return out;
}

}  // namespace

// Tells the caller whether the container uses the daemon's file. The write is atomic, so a failure
// leaves the earlier file in place, which makeRuntimeContainer relies on.
bool ContainerService::writeResolvConf(const ContainerConfiguration& c, const std::string& gateway) const {
  if (!hasDaemonResolvConf(c)) return false;
  // Written again at every start.
  writeFileAtomic(directory(c.id) / "resolv.conf", resolvConf(c.dns.value_or(DNSConfiguration{}), gateway),
                  {.durable = false});
  return true;
}

// Makes the runtime container from the record without booting it. A throw fails the request in
// containerCreate, whereas restore keeps the record and lists it as dead.
std::shared_ptr<rt::Container> ContainerService::makeRuntimeContainer(const Record& r) {
  const auto& c = r.configuration;
  rt::ContainerSpec spec;
  spec.id = c.id;
  spec.directory = directory(c.id);
  spec.imageRootfs = r.rootfsSource;
  // An image store's snapshot is only read from: the root is an overlay over it.
  spec.layeredRoot = !r.options.rootFsOverride;
  spec.init = processSpec(c.initProcess);
  // Only the first network's hostname is considered, and only if the configuration names none.
  if (c.hostname) spec.hostname = *c.hostname;
  else if (!c.networks.empty() && !c.networks.front().options.hostname.empty()) spec.hostname = c.networks.front().options.hostname;
  for (const auto& m : c.mounts) {
    rt::Mount mount;
    // The fallback is an image, which is what a volume mount's source is.
    mount.kind = m.type == "tmpfs" ? rt::MountKind::tmpfs : (m.type == "virtiofs" ? rt::MountKind::bind : rt::MountKind::image);
    mount.source = m.source;
    mount.destination = m.destination;
    // Options pass through unchanged but for "readonly", which the runtime knows as "ro".
    for (const auto& o : m.options) mount.options.push_back(o == "readonly" ? "ro" : o);
    spec.mounts.push_back(std::move(mount));
  }
  // The container's resolver settings as its /etc/resolv.conf (rewritten when its networks are
  // attached), unless it mounts one itself.
  std::string gateway;
  // The networks are not attached yet, so this gateway is the network's own as far as it is known.
  // The boot replaces it with the one its attachment gives.
  if (!c.networks.empty()) {
    try {
      gateway = daemon_.networks().get(c.networks.front().network).status.ipv4Gateway;
    } catch (const std::exception&) {
    }
  }
  bool resolv = false;
  try {
    resolv = writeResolvConf(c, gateway);
  } catch (const std::exception& e) {
    // The file of the last create or start stays (a full host); each start with networks writes it anew.
    if (!fs::exists(directory(c.id) / "resolv.conf")) throw;
    // The mount below needs a file to exist, and one does; its contents may be out of date until a
    // boot writes it again.
    spdlog::warn("container {}: keeping its resolv.conf: {}", c.id, e.what());
    resolv = true;
  }
  // Also true when an older file was kept, so the container gets its mount either way.
  if (resolv) {
    rt::Mount mount;
    mount.kind = rt::MountKind::bind;
    mount.source = directory(c.id) / "resolv.conf";
    mount.destination = "/etc/resolv.conf";
    mount.options = {"ro"};
    spec.mounts.push_back(std::move(mount));
  }
  spec.readOnlyRoot = c.readOnly;
  spec.useInit = c.useInit;
  spec.sysctls = c.sysctls;
  spec.shmSizeBytes = c.shmSize;
  spec.capAdd = c.capAdd;
  spec.capDrop = c.capDrop;
  spec.resources = limitsOf(c.resources);
  if (!c.networks.empty()) spec.networkNamespace = daemon_.networks().namespacePath(c.id);
  if (c.userNamespace) spec.userNamespace = {kOwnUserIds.first, kOwnUserIds.count};
  return runtime_->create(std::move(spec));
}

// After every run: record the exit status, and delete an auto-remove container.
void ContainerService::watchRun(const RecordPtr& record) {
  // The callback lives in the container, which the record owns. Weak references keep it from
  // holding either one alive after a removal.
  std::weak_ptr<Record> weak = record;
  std::weak_ptr<rt::Container> container = record->runtime;
  auto& io = daemon_.io();
  record->runtime->onExit([this, weak, container, &io](int status) {
    auto run = container.lock();
    // Read at once and not in the posted handler, since a new run may have begun by then.
    const bool oomKilled = run && run->oomKilled();
    // The callback need not come on the event loop, so whatever changes the record or the maps
    // waits for this posted handler.
    asio::post(io, [this, weak, status, oomKilled] {
      auto r = weak.lock();
      // A record under removal is left alone: writing it would put a file back into a folder that
      // is being deleted.
      if (!r || r->removed) return;
      r->lastExitStatus = status;
      r->finished = std::chrono::system_clock::now();
      r->oomKilled = oomKilled;
      r->stopping = false;
      recordLater(r);
      if (r->options.autoRemove) {
        const auto& id = r->configuration.id;
        // The order list takes an id only when it is new to the map, so both hold the same ids and
        // dropping the front removes one entry from each.
        if (autoRemovedExits_.insert_or_assign(id, status).second) autoRemovedOrder_.push_back(id);
        if (autoRemovedOrder_.size() > kAutoRemovedExits) {
          autoRemovedExits_.erase(autoRemovedOrder_.front());
          autoRemovedOrder_.pop_front();
        }
      }
      // Started as a coroutine of its own, because this handler cannot wait for it; the completion
      // handler is where its failure shows up.
      if (r->options.autoRemove)
        asio::co_spawn(daemon_.io(), removeContainer(r), [id = r->configuration.id](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            spdlog::warn("auto-remove of {} failed: {}", id, ex.what());
          }
        });
    });
  });
}

// Opens the published ports for the coming run and keeps them in the record. Whatever forwarding
// was there is closed first, even if no ports are to be opened.
void ContainerService::forwardPorts(const RecordPtr& record) {
  record->forwarding.reset();
  const auto& ports = record->configuration.publishedPorts;
  if (ports.empty()) return;
  // The forwarding may outlast the container, so it looks the container up each time it asks for
  // the network namespace, and fails with notFound when it is gone.
  std::weak_ptr<rt::Container> weak = record->runtime;
  record->forwarding = ports_->open(record->configuration.id, ports, [weak] {
    auto container = weak.lock();
    if (!container) throw HostError(ErrorCode::notFound, "the container is gone");
    return container->networkNamespace();
  });
}

// Frees the ports of a run that ends by itself. containerStop frees them too; whichever comes
// second finds no forwarding, or that of a newer run, and leaves it.
void ContainerService::releasePortsOnExit(const RecordPtr& record, rt::Process& init) {
  if (!record->forwarding) return;
  std::weak_ptr<Record> weakRecord = record;
  std::weak_ptr<PortForwarder::Forwarding> weakForwarding = record->forwarding;
  auto& io = daemon_.io();
  init.onExit([weakRecord, weakForwarding, &io](int) {
    asio::post(io, [weakRecord, weakForwarding] {
      auto r = weakRecord.lock();
      auto f = weakForwarding.lock();
      // Both pointers must still be alive and equal: after a quick restart the record holds a new
      // forwarding, which this old exit must not close.
      if (r && f && r->forwarding == f) r->forwarding.reset();
    });
  });
}

// For requests that also work on a dead container. A record under removal is reported as not
// found, although its name stays taken until removeContainer erases it.
ContainerService::RecordPtr ContainerService::findRecord(const std::string& id) const {
  auto it = records_.find(id);
  if (it == records_.end() || it->second->removed) throw HostError(ErrorCode::notFound, "container with id " + id + " not found");
  return it->second;
}

// For requests that need the runtime: a record from here has a runtime container, so callers use
// it without a null check.
ContainerService::RecordPtr ContainerService::find(const std::string& id) const {
  auto record = findRecord(id);
  if (!record->runtime) throw HostError(ErrorCode::invalidState, "container " + id + " is dead: " + record->deadReason);
  return record;
}

// The container's own id stands for its init process. The record has to come from find, as the
// runtime is used unchecked; an init that does not exist yet is reported as not found.
std::shared_ptr<rt::Process> ContainerService::findProcess(const Record& record, const std::string& processId) const {
  std::shared_ptr<rt::Process> p =
      processId == record.configuration.id ? record.runtime->initProcess() : record.runtime->process(processId);
  if (!p) throw HostError(ErrorCode::notFound, "process " + processId + " not found in container " + record.configuration.id);
  return p;
}

// Joins the stored history with what the runtime says at this moment, and changes neither.
ContainerSnapshot ContainerService::snapshot(const Record& r) const {
  ContainerSnapshot s{r.configuration};
  s.startedDate = r.started;
  s.createdDate = r.created;
  s.autoRemove = r.options.autoRemove;
  s.lastExitStatus = r.lastExitStatus;
  s.finishedDate = r.finished;
  s.oomKilled = r.oomKilled;
  // A dead container has no runtime to ask, so the answer ends here with the reason.
  if (!r.runtime) {
    s.status = RuntimeStatus::stopped;
    s.deadReason = r.deadReason;
    return s;
  }
  switch (r.runtime->state()) {
    // The flag counts only while the runtime still says running, so a container that has ended
    // never shows as stopping.
    case rt::Container::State::running: s.status = r.stopping ? RuntimeStatus::stopping : RuntimeStatus::running; break;
    // Booted shows as stopped, because init has not been started yet.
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

// Waits on a timer in place of the process: the exit handler stores the status and cancels the
// timer, which wakes the coroutine. With no timeout given, the timer is set to 24 * 365 hours, a
// year.
Task<int> ContainerService::waitExit(std::shared_ptr<rt::Process> process, std::optional<std::chrono::seconds> timeout) {
  auto timer = std::make_shared<asio::steady_timer>(daemon_.io());
  timer->expires_after(timeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout)
                               : std::chrono::hours(24 * 365));
  // Shared, since the process may end after the wait has timed out, and its callback still writes
  // here then.
  auto result = std::make_shared<std::optional<int>>();
  auto& io = daemon_.io();
  process->onExit([timer, result, &io](int status) {
    asio::post(io, [timer, result, status] {
      *result = status;
      timer->cancel();
    });
  });
  boost::system::error_code ec;
  // With redirect_error the cancellation arrives in `ec` and does not throw; whether a status was
  // stored then tells an exit from a timeout.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!*result) throw HostError(ErrorCode::timeout, "timed out waiting for process " + process->id());
  co_return **result;
}

// Gives the ids of the containers that mount the named volume, stopped and dead ones included, and
// leaves out those under removal.
std::vector<std::string> ContainerService::volumeUsers(const std::string& name) const {
  std::vector<std::string> users;
  for (const auto& [id, r] : records_) {
    if (r->removed) continue;
    for (const auto& m : r->configuration.mounts)
      if (m.isVolume() && m.name == name) {
        users.push_back(id);
        // Lists a container once, however often it mounts the volume.
        break;
      }
  }
  return users;
}

// Logs a failure and does not throw, as the stop or removal that calls it has already happened.
// With `gone` the store detaches in the background.
Task<void> ContainerService::detachNetworks(std::string id, bool gone) {
  // Taking `id` by reference is enough: it is the coroutine's own copy and outlives the awaited
  // job.
  auto job = [this, &id, gone] {
    try {
      if (gone)
        daemon_.networks().detachInBackground(id);
      else
        daemon_.networks().detach(id);
    } catch (const std::exception& e) {
      spdlog::warn("cannot detach {} from its networks: {}", id, e.what());
    }
  };
  co_await daemon_.offload(job);
}

// The record is taken by value, so it lives until the end, even after its map entry is gone.
// Requests, auto-removal and forced deletes all end here.
Task<void> ContainerService::removeContainer(RecordPtr record) {
  if (record->removed) co_return;
  // Set before the first co_await, so that a second removal returns at once and findRecord no
  // longer gives the record out. The map entry stays and keeps the name from being used again
  // while the folder is deleted.
  record->removed = true;
  record->forwarding.reset();
  auto container = record->runtime;
  const auto start = std::chrono::steady_clock::now();
  auto job = [this, container, dir = directory(record->configuration.id), source = record->rootfsSource] {
    // Null for a dead container. The runtime lets go first, then the files go, and the image's
    // snapshot is released last, since the root is an overlay over it.
    if (container) container->destroy();
    removeFiles(dir);
    try {
      daemon_.images().release(source);  // the snapshot of a removed image goes with its last container
    } catch (const std::exception& e) {
      spdlog::warn("cannot remove what {} left of its image: {}", dir.string(), e.what());
    }
  };
  co_await daemon_.offload(job);
  const auto destroyed = msSince(start);
  co_await detachNetworks(record->configuration.id, true);
  spdlog::debug("container {}: removed in {:.1f} ms (runtime {:.1f} ms)", record->configuration.id, msSince(start),
                destroyed);
  auto it = records_.find(record->configuration.id);
  // Erases the entry only if it is still this record, not another one under the same id.
  if (it != records_.end() && it->second == record) records_.erase(it);
  if (leftBehind()) sweepLater();
}

// Checks both places where a removal leaves things: `leftovers_` has the folders that could not
// even be moved, `.removed` those that were moved aside. The lock is needed because offloaded jobs
// change the set.
bool ContainerService::leftBehind() {
  std::error_code ec;
  std::lock_guard lock(leftoversMutex_);
  return !leftovers_.empty() || (fs::exists(removed_, ec) && !fs::is_empty(removed_, ec));
}

// Ends in one of three ways: the folder is deleted, what is left of it is moved into .removed, or
// it stays in place and is noted in `leftovers_`. The first two free the name; the last two leave
// work for the sweep.
void ContainerService::removeFiles(const fs::path& dir) {
  // The removal of the name is made durable: a container acknowledged as removed stays so.
  auto syncRemoval = [&dir] {
    try {
      detail::syncFolder(dir.parent_path());
    } catch (const std::exception& e) {
      spdlog::warn("{}", e.what());
    }
  };
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Whether the folder is still there decides, not the error code of remove_all. symlink_status
  // looks at the entry itself and does not follow a link.
  if (!fs::exists(fs::symlink_status(dir, ec))) return syncRemoval();
  // Moved aside, it no longer holds the name.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The stamp keeps leftovers of the same id apart, for example "web.100" and "web.250" from two
  // removals.
  auto aside = removed_ / (dir.filename().string() + "." + std::to_string(stamp));
  fs::create_directories(removed_, ec);
  fs::rename(dir, aside, ec);
  if (ec) {
    spdlog::warn("cannot remove {} ({}); it is removed again later", dir.string(), ec.message());
    std::lock_guard lock(leftoversMutex_);
    // A set, so that a folder that fails at each sweep is noted once.
    leftovers_.insert(dir);
    return;
  }
  syncRemoval();
  spdlog::warn("cannot remove all of {} now; it is removed later from {}", dir.string(), aside.string());
}

// One round of cleaning: the noted folders are tried again, then .removed is emptied. Whatever
// still resists is found by leftBehind and gets another round.
Task<void> ContainerService::sweepOnce() {
  auto job = [this] {
    std::set<fs::path> inPlace;
    {
      std::lock_guard lock(leftoversMutex_);
      // Swapped out so the lock is not held over the loop: removeFiles takes the same mutex when
      // it puts back a folder that fails again.
      inPlace.swap(leftovers_);
    }
    // A folder that can now be moved aside lands in .removed and gets one more try in the loop
    // below.
    for (const auto& dir : inPlace) removeFiles(dir);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(removed_, ec)) {
      // An error code for each entry, so that one that cannot be deleted does not keep the others
      // from going.
      std::error_code removing;
      fs::remove_all(entry.path(), removing);
      if (!removing) spdlog::info("removed {}, which a removal left", entry.path().string());
    }
  };
  co_await daemon_.offload(job);
  // Has to come before sweepLater, which returns at once while the flag is set.
  sweepArmed_ = false;
  if (leftBehind()) sweepLater();
}

// Every kSweepRetry while something of a removed container is left: deletes it again.
void ContainerService::sweepLater(std::chrono::seconds after) {
  // The flag stays set from arming until sweepOnce is done, so one sweep runs at a time. A call
  // dropped here loses nothing, as sweepOnce looks for leftovers again at its end.
  if (sweepArmed_) return;
  sweepArmed_ = true;
  sweep_.expires_after(after);
  sweep_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the service may be gone
    asio::co_spawn(daemon_.io(), sweepOnce(), [this](std::exception_ptr e) {
      if (!e) return;
      // A sweep that threw did not reach the line that clears the flag, and without this no later
      // one could be armed.
      sweepArmed_ = false;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::warn("cannot remove what removals left: {}", ex.what());
      }
    });
  });
}

// Registers the handlers as coroutines on the event loop. Each holds its record by shared pointer,
// which keeps it alive across a co_await even if the container is removed meanwhile. Jobs given to
// offload capture the runtime container and copies of the request's fields where they can.
void ContainerService::addRoutes() {
  auto& d = daemon_;
  // Dead containers are listed with their reason; those under removal are passed over.
  d.addRoute("containerList", [this](Request& req) -> Task<Reply> {
    std::vector<ContainerSnapshot> snapshots;
    snapshots.reserve(records_.size());
    for (const auto& [_, rec] : records_)
      if (!rec->removed) snapshots.push_back(snapshot(*rec));
    Reply r;
    r.body = listEncoder_.encode(std::move(snapshots), req.body);
    co_return r;
  });
  // Uses findRecord, so that a dead container can still be looked at.
  d.addRoute("containerGet", [this](Request& req) -> Task<Reply> {
    Reply r;
    r.body["container"] = snapshot(*findRecord(requireString(req.body, "id")));
    co_return r;
  });
  // Claims the name, points volume mounts at their images, prepares the root, writes the record
  // and makes the runtime container. A failure after the claim takes back both the map entry and
  // the folder.
  d.addRoute("containerCreate", [this, &d](Request& req) -> Task<Reply> {
    auto record = std::make_shared<Record>();
    record->configuration = require<ContainerConfiguration>(req.body, "configuration");
    if (req.body.contains("options")) record->options = require<ContainerCreateOptions>(req.body, "options");
    if (req.body.contains("kernel")) record->kernel = require<Kernel>(req.body, "kernel");
    const auto id = record->configuration.id;
    ContainerName::validate(id);
    // Counts a container under removal as well, whose folder is still being deleted.
    if (records_.count(id)) throw HostError(ErrorCode::exists, "container with id " + id + " already exists");
    // What is on disk of a container whose record could not be read is never replaced.
    for (const char* kept : {"config.json", "rootfs.ext4"})
      if (fs::exists(fs::symlink_status(directory(id) / kept)))
        throw HostError(ErrorCode::exists, "container with id " + id + " already exists: its files are kept in " +
                                               directory(id).string());
    record->created = std::chrono::system_clock::now();
    records_[id] = record;  // holds the name while the image is prepared
    std::vector<std::string> warnings;
    try {
      // A volume mount is the named volume's own image, whatever path the request gave.
      auto& volumes = d.volumes();
      // The reference into the record holds, because this handler stays suspended, with `record`
      // in its frame, until the job is done.
      auto resolveVolumes = [&volumes, &mounts = record->configuration.mounts] {
        for (auto& m : mounts) {
          if (!m.isVolume()) continue;
          auto volume = volumes.inspect(m.name);  // refuses a name that is no volume name
          m.source = volume.source;
          m.format = volume.format;
        }
      };
      co_await d.offload(resolveVolumes);
      auto dir = directory(id);
      auto imageRecord = ImageRecord{record->configuration.image.reference, record->configuration.image.descriptor};
      auto platform = record->configuration.platform;
      auto override = record->options.rootFsOverride;
      auto& images = d.images();
      auto job = [dir, imageRecord, platform, override, &images] {
        fs::create_directories(dir);  // its name is synced once the record is written
        if (override) {
          // An override is itself the root image, so there is no snapshot to hold, and
          // makeRuntimeContainer does not put an overlay over it.
          writeRuntimeConfiguration(dir, *override);
          return std::pair{*override, std::shared_ptr<void>()};
        }
        // The snapshot is only read from: the container's root is an overlay over it from the
        // first bootstrap on. The image is held until the record names it.
        auto held = images.holdSnapshot(imageRecord, platform);
        // Unpacked after the hold is taken, so there is no moment at which the snapshot lies there
        // unheld.
        auto src = images.unpack(imageRecord, platform).source;
        writeRuntimeConfiguration(dir, src);
        return std::pair{src, held};
      };
      auto made = co_await d.offload(job);
      record->rootfsSource = made.first;
      // Here a record that cannot be written fails the request, unlike the later updates through
      // recordLater. Once it is written it names the snapshot, and the hold can go.
      persist(*record);
      auto named = [this] { detail::syncFolder(root_); };  // the container's folder, now recorded
      co_await d.offload(named);
      auto release = [&made] { made.second.reset(); };  // off the event loop: it waits for a sweep under way
      if (made.second) co_await d.offload(release);
      record->runtime = makeRuntimeContainer(*record);
      // With `askedOnly` the client hears only about limits that it set, not about machine sizes
      // filled in by default.
      warnings = runtime_->discardedLimits(limitsOf(record->configuration.resources, true));
      watchRun(record);
    } catch (...) {
      // The checks above refused a name whose folder has a record or a root in it, so no kept
      // container is deleted here.
      records_.erase(id);
      std::error_code ec;
      fs::remove_all(directory(id), ec);
      throw;
    }
    Reply reply;
    if (!warnings.empty()) reply.body["warnings"] = warnings;
    co_return reply;
  });
  // Takes the container as far as a booted init that has not started. The steps are ports,
  // networks, resolv.conf and boot, and a failure undoes those that this request took.
  d.addRoute("containerBootstrap", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto stdio = takeStdio(req);
    std::vector<std::string> dynamicEnv;
    for (auto& [name, value] : req.body.value("dynamicEnv", std::map<std::string, std::string>{})) {
      // The runtime gets "name=value" texts, which are split at the first '=', so an '=' in the
      // name would change which variable is set.
      if (name.empty() || name.find('=') != std::string::npos)
        throw HostError(ErrorCode::invalidArgument, "invalid environment variable name '" + name + "'");
      dynamicEnv.push_back(name + "=" + value);
    }
    auto container = record->runtime;
    auto stdioPtr = std::make_shared<rt::Stdio>(std::move(stdio));
    const auto& networks = record->configuration.networks;
    // The job detaches before it attaches, which must not happen to a container that is running.
    bool attach = !networks.empty() && container->state() != rt::Container::State::running;
    // A container that is booted or running keeps its ports (its bootstrap fails below).
    auto state = container->state();
    // Kept in a variable, because the catch below has to know the state from before the boot.
    bool fresh = state == rt::Container::State::created || state == rt::Container::State::stopped;
    if (fresh) forwardPorts(record);
    auto job = [this, container, stdioPtr, attach, networks, dynamicEnv, config = record->configuration] {
      auto& store = daemon_.networks();
      const auto& id = config.id;
      std::string gateway;
      const auto start = std::chrono::steady_clock::now();
      if (attach) {
        store.detach(id);  // what a run that ended on its own left behind
        // front() counts on the store giving back an attachment; `attach` is true only if at least
        // one network was asked for.
        gateway = store.attach(id, networks).front().ipv4Gateway;
      }
      const auto attached = msSince(start);
      try {
        if (attach) writeResolvConf(config, gateway);
        auto init = container->bootstrap(std::move(*stdioPtr), dynamicEnv);
        spdlog::debug("container {}: booted in {:.1f} ms (networks {:.1f} ms)", id, msSince(start), attached);
        return init;
      } catch (...) {
        // Covers a failed resolv.conf write as well as a failed boot, so neither leaves the
        // container attached.
        if (attach) store.detach(id);
        throw;
      }
    };
    std::shared_ptr<rt::Process> init;
    try {
      init = co_await d.offload(job);
    } catch (...) {
      if (fresh) record->forwarding.reset();
      throw;
    }
    releasePortsOnExit(record, *init);
    co_return Reply{};
  });
  // Creates a process beside init without starting it. The descriptors travel to the job in a
  // shared pointer and are moved out there once.
  d.addRoute("processCreate", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "containerId"));
    auto processId = requireString(req.body, "processId");
    auto config = require<ProcessConfiguration>(req.body, "configuration");
    auto stdio = std::make_shared<rt::Stdio>(takeStdio(req));
    // Init answers to the container's id, so an extra process may not take it, even while no init
    // exists.
    if (record->runtime->process(processId) || processId == record->configuration.id)
      throw HostError(ErrorCode::exists, "process " + processId + " already exists");
    auto container = record->runtime;
    auto job = [container, processId, config, stdio] {
      container->createProcess(processId, processSpec(config), std::move(*stdio));
    };
    co_await d.offload(job);
    co_return Reply{};
  });
  d.addRoute("processStart", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "containerId"));
    auto processId = requireString(req.body, "processId");
    auto process = findProcess(*record, processId);
    // A pid of 0 marks a process that was created and not started. The check comes before the
    // record is touched, so a second start leaves the history alone.
    if (process->pid() != 0)
      throw HostError(ErrorCode::invalidState, "process " + processId + " expected to be in created state");
    auto job = [process] { process->start(); };
    if (processId != record->configuration.id) {
      co_await d.offload(job);
      co_return Reply{};
    }
    // The run is marked before it starts: a short run's exit (and its auto-removal) may be
    // handled before this request resumes, and must not be undone by it.
    auto previousStart = record->started;
    auto previousExit = record->lastExitStatus;
    auto previousFinish = record->finished;
    auto previousOomKilled = record->oomKilled;
    record->started = std::chrono::system_clock::now();
    // Emptied for the new run, which watchRun's handler fills in again when the process ends. An
    // old status left here would be taken for that of this run.
    record->lastExitStatus.reset();
    record->finished.reset();
    record->oomKilled = false;
    try {
      const auto start = std::chrono::steady_clock::now();
      co_await d.offload(job);
      spdlog::debug("container {}: started in {:.1f} ms", processId, msSince(start));
    } catch (...) {
      // Still empty means that no exit came in during the start, so all four fields go back to the
      // previous run.
      if (!record->lastExitStatus) {
        record->started = previousStart;
        record->lastExitStatus = previousExit;
        record->finished = previousFinish;
        record->oomKilled = previousOomKilled;
      }
      throw;
    }
    // May write a run that has already ended: the record then holds the exit as well, since the
    // handler that set it ran on the same event loop.
    if (!record->removed) recordLater(record);
    co_return Reply{};
  });
  // Answers at once for a run that is known to be over and otherwise suspends in waitExit. The
  // remembered exits are looked at first, because find would refuse an auto-removed container.
  d.addRoute("processWait", [this](Request& req) -> Task<Reply> {
    auto containerId = requireString(req.body, "containerId");
    auto processId = requireString(req.body, "processId");
    // An auto-removed container's init still answers with the exit status it had.
    auto live = records_.find(containerId);
    bool isLive = live != records_.end() && !live->second->removed && live->second->runtime;
    // Serves the container's own id only; exits of extra processes are not remembered.
    if (auto gone = autoRemovedExits_.find(containerId); !isLive && gone != autoRemovedExits_.end() && processId == containerId) {
      Reply r;
      r.body["exitCode"] = gone->second;
      co_return r;
    }
    auto record = find(containerId);
    std::optional<std::chrono::seconds> timeout;
    if (req.body.contains("timeoutInSeconds")) timeout = std::chrono::seconds(require<std::int64_t>(req.body, "timeoutInSeconds"));
    Reply r;
    // A container restored from disk has its last status in the record but no init process, and
    // one that never ran has neither.
    if (processId == record->configuration.id && !record->runtime->initProcess()) {
      if (!record->lastExitStatus) throw HostError(ErrorCode::invalidState, "container " + processId + " has not run");
      r.body["exitCode"] = *record->lastExitStatus;
      co_return r;
    }
    r.body["exitCode"] = co_await waitExit(findProcess(*record, processId), timeout);
    co_return r;
  });
  // Reaches init as well as extra processes, as findProcess takes either id.
  d.addRoute("processResize", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "containerId"));
    auto size = require<TerminalSize>(req.body, "size");
    findProcess(*record, requireString(req.body, "processId"))->resize(rt::TerminalSize{size.rows, size.columns});
    co_return Reply{};
  });
  d.addRoute("containerAttachStdin", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    if (req.fds.empty()) throw HostError(ErrorCode::invalidArgument, "input descriptor missing");
    // The descriptor leaves the request and belongs to the runtime from here on; further ones in
    // the request are not used.
    record->runtime->attachInput(rt::Fd(req.fds.front().release()));
    co_return Reply{};
  });
  d.addRoute("processKill", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "containerId"));
    // An empty text means SIGKILL here, while containerStop falls back to SIGTERM.
    int signal = signalNumber(requireString(req.body, "signal"), SIGKILL);
    findProcess(*record, requireString(req.body, "processId"))->kill(signal);
    co_return Reply{};
  });
  // Ends the run and then clears up after it: the ports first, then the networks. It replies
  // without doing anything if the container is neither running nor booted.
  d.addRoute("containerStop", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    ContainerStopOptions options;
    if (req.body.contains("options")) options = require<ContainerStopOptions>(req.body, "options");
    // The default ("SIGTERM", or no text) gives way to the container's own stop signal.
    int signal = signalNumber(options.signal, SIGTERM);
    // Only the exact text "SIGTERM" or none counts as the default: with a stopSignal of "SIGQUIT"
    // either one sends SIGQUIT, but "15" sends SIGTERM.
    if ((options.signal.empty() || options.signal == "SIGTERM") && record->configuration.stopSignal)
      signal = signalNumber(*record->configuration.stopSignal, SIGTERM);
    auto container = record->runtime;
    // A booted container that never started is let go too (its boot attached its networks).
    auto state = container->state();
    if (state != rt::Container::State::running && state != rt::Container::State::booted) co_return Reply{};
    record->stopping = true;
    // Remembered to recognise this run's forwarding after the co_await, by when a new boot may
    // have put another in its place.
    auto forwarding = record->forwarding;
    // A negative timeout counts as 0, and 10 seconds become 10000 milliseconds.
    auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(0, options.timeoutInSeconds) * 1000);
    auto job = [container, signal, timeout] { container->stop(signal, timeout); };
    co_await d.offload(job);
    record->stopping = false;
    // Its ports are free when the stop returns (unless a new run has taken over meanwhile).
    if (forwarding && record->forwarding == forwarding) record->forwarding.reset();
    forwarding.reset();
    if (!record->configuration.networks.empty()) co_await detachNetworks(record->configuration.id);
    co_return Reply{};
  });
  // Signals the container through the runtime and leaves the bookkeeping to watchRun's handler,
  // should the run end.
  d.addRoute("containerKill", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    record->runtime->kill(signalNumber(requireString(req.body, "signal"), SIGKILL));
    co_return Reply{};
  });
  // Works on dead containers too, for which there is no state to check. Without `force` only a
  // running container is refused; a booted one is deleted.
  d.addRoute("containerDelete", [this](Request& req) -> Task<Reply> {
    auto record = findRecord(requireString(req.body, "id"));
    bool force = req.body.value("force", false);
    if (!force && record->runtime && record->runtime->state() == rt::Container::State::running)
      throw HostError(ErrorCode::invalidState, "container " + record->configuration.id + " is running and cannot be deleted");
    co_await removeContainer(record);
    co_return Reply{};
  });
  d.addRoute("containerLogs", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto path = record->runtime->outputLogPath();
    if (!fs::exists(path)) {
      fs::create_directories(path.parent_path());
      // Makes an empty log for a container that has written nothing, so that the open below
      // succeeds. Without O_TRUNC a log that appeared in the meantime keeps its contents.
      UniqueFd create(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // The caller gets the open file itself, read-only, and not a copy of its text.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw HostError(ErrorCode::internalError, "cannot open the log of " + record->configuration.id);
    Reply r;
    r.fds.push_back(std::move(fd));
    co_return r;
  });
  d.addRoute("containerStats", [this](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto s = record->runtime->statistics();
    ContainerStats stats;
    stats.id = record->configuration.id;
    stats.memoryUsageBytes = s.memoryUsageBytes;
    stats.memoryLimitBytes = s.memoryLimitBytes;
    stats.cpuUsageUsec = s.cpuUsageMicroseconds;
    stats.networkRxBytes = s.networkRxBytes;
    stats.networkTxBytes = s.networkTxBytes;
    stats.blockReadBytes = s.blockReadBytes;
    stats.blockWriteBytes = s.blockWriteBytes;
    stats.numProcesses = s.processCount;
    Reply r;
    r.body["stats"] = stats;
    co_return r;
  });
  d.addRoute("containerDial", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto port = require<std::uint16_t>(req.body, "port");
    auto container = record->runtime;
    // The connection crosses from the job as a plain number; the reply takes ownership of it
    // below.
    auto job = [container, port] { return container->dial(port).release(); };
    int fd = co_await d.offload(job);
    Reply r;
    r.fds.emplace_back(fd);
    co_return r;
  });
  // An image's snapshot, unpacked first where it was not, mounted read-only in the running
  // container at `destination` (runtime::Container::attachReadOnly); gives the directories of its
  // stack's layers, the top first. The builder takes its base images so.
  d.addRoute("containerAttachImage", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto image = require<ImageRecord>(req.body, "image");
    auto platform = require<Platform>(req.body, "platform");
    auto destination = requireString(req.body, "destination");
    auto container = record->runtime;
    auto& images = d.images();
    auto job = [container, image, platform, destination, &images] {
      // Lives until the job returns, so the snapshot stays held while it is unpacked and attached.
      auto held = images.holdSnapshot(image, platform);
      auto snapshot = images.unpack(image, platform).source;
      return container->attachReadOnly(ext4::layerStack(snapshot), destination);
    };
    Reply r;
    r.body["layers"] = co_await d.offload(job);
    co_return r;
  });
  d.addRoute("containerCopyIn", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    fs::path source = requireString(req.body, "source");
    auto destination = requireString(req.body, "destination");
    auto mode = require<std::uint32_t>(req.body, "mode");
    bool parents = req.body.value("createParents", false);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
    // A uid makes the gid compulsory. Without a uid `owner` stays empty and a gid sent alone is
    // not read.
    if (req.body.contains("uid")) owner.emplace(require<std::uint32_t>(req.body, "uid"), require<std::uint32_t>(req.body, "gid"));
    auto container = record->runtime;
    auto job = [container, source, destination, mode, parents, owner] {
      container->copyIn(source, destination, mode, parents, owner);
    };
    co_await d.offload(job);
    co_return Reply{};
  });
  // Measures the container's folder in an offloaded job, as walking many files would hold up the
  // event loop.
  d.addRoute("containerDiskUsage", [this, &d](Request& req) -> Task<Reply> {
    auto record = find(requireString(req.body, "id"));
    auto dir = directory(record->configuration.id);
    auto job = [dir] { return allocatedBytes(dir); };
    auto size = co_await d.offload(job);
    Reply r;
    r.body["containerSize"] = size;
    co_return r;
  });
}

}  // namespace hostservice::daemon
