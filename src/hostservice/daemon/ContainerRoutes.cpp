/*
 * Answers the container requests: list, get, create, delete, logs, stats, dial, copy-in and disk
 * usage. Handlers look the record up by id and answer with a JSON body, with open descriptors or
 * with both empty; slow work on files, images and sockets goes through offload, and the handler
 * resumes with its result. Creation is the involved one: it reserves the id in records_, prepares
 * image and folder, makes the record durable and only then sets up the runtime, undoing all of it
 * on failure.
 */
#include "Containers.hpp"

#include "ContainerSetup.hpp"
#include "Files.hpp"
#include "ImageStore.hpp"
#include "Transport.hpp"

#include <VolumeStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <fcntl.h>

namespace hostservice::daemon {
namespace fs = std::filesystem;
namespace rt = hostservice::runtime;

Task<Reply> ContainerService::containerList(Request& req) {
  std::vector<ContainerSnapshot> snapshots;
  snapshots.reserve(records_.size());
  // A container under removal stays in records_ until its files and networks are gone, but is no
  // longer listed.
  for (const auto& [_, rec] : records_)
    if (!rec->removed) snapshots.push_back(snapshot(*rec));
  Reply r;
  r.body = listEncoder_.encode(std::move(snapshots), req.body);
  co_return r;
}

Task<Reply> ContainerService::containerGet(Request& req) {
  Reply r;
  r.body["container"] = snapshot(*findRecord(requireString(req.body, "id")));
  co_return r;
}

Task<Reply> ContainerService::containerCreate(Request& req) {
  auto& d = daemon_;
  auto record = std::make_shared<Record>();
  record->configuration = require<ContainerConfiguration>(req.body, "configuration");
  if (req.body.contains("options")) record->options = require<ContainerCreateOptions>(req.body, "options");
  if (req.body.contains("kernel")) record->kernel = require<Kernel>(req.body, "kernel");
  const auto id = record->configuration.id;
  // Validated before the id is used in any path.
  ContainerName::validate(id);
  if (records_.count(id)) throw HostError(ErrorCode::exists, "container with id " + id + " already exists");
  // What is on disk of a container whose record could not be read is never replaced.
  for (const char* kept : {"config.json", "rootfs.ext4"})
    if (fs::exists(fs::symlink_status(directory(id) / kept)))
      throw HostError(ErrorCode::exists, "container with id " + id + " already exists: its files are kept in " +
                                             directory(id).string());
  record->created = std::chrono::system_clock::now();
  // No co_await lies between the check of records_ and this line, so another create on the event
  // loop cannot take the same id in between.
  records_[id] = record;  // holds the name while the image is prepared
  std::vector<std::string> warnings;
  try {
    // A volume mount is the named volume's own image, whatever path the request gave.
    auto& volumes = d.volumes();
    // Edits the record's own mounts through the reference, so the configuration persisted below
    // already names the volume's image and format.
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
    // Collects the folder syncs that writing the files puts off; they are carried out together in
    // `named`.
    detail::FolderSyncs folders;  // the container's folder and its own, once the record is written
    auto job = [dir, imageRecord, platform, override, &images, &folders] {
      fs::create_directories(dir);
      if (override) {
        writeRuntimeConfiguration(dir, *override, folders);
        // An overridden root involves no image, so there is nothing to hold and the pointer is
        // null.
        return std::pair{*override, std::shared_ptr<void>()};
      }
      // The snapshot is only read from: the container's root is an overlay over it from the
      // first bootstrap on. The image is held until the record names it.
      auto held = images.holdSnapshot(imageRecord, platform);
      auto src = images.unpack(imageRecord, platform).source;
      writeRuntimeConfiguration(dir, src, folders);
      return std::pair{src, held};
    };
    auto made = co_await d.offload(job);
    // Set before persist, which writes it into config.json; from then on the record names the
    // snapshot.
    record->rootfsSource = made.first;
    persist(*record, &folders);
    // Both levels are needed: syncing the container's folder keeps the names inside it, syncing
    // root_ keeps the name of the folder itself. The reply is sent only after both, so an
    // acknowledged container survives a power cut.
    auto named = [this, &folders] {  // the names in the container's folder, then the folder's own
      folders.sync();
      detail::syncFolder(root_);
    };
    co_await d.offload(named);
    auto release = [&made] { made.second.reset(); };  // off the event loop: it waits for a sweep under way
    // Only now, with the record durable, may the temporary hold go.
    if (made.second) co_await d.offload(release);
    record->runtime = makeRuntimeContainer(*record);
    warnings = runtime_->discardedLimits(limitsOf(record->configuration.resources, true));
    watchRun(record);
  } catch (...) {
    // Reached from any step since the id was reserved. Neither config.json nor rootfs.ext4 was
    // there when the create began, so remove_all takes no kept record or root. Its error is
    // ignored so that the caller gets the original exception. A handler cannot co_await, hence no
    // offload here.
    records_.erase(id);
    std::error_code ec;
    fs::remove_all(directory(id), ec);
    throw;
  }
  Reply reply;
  if (!warnings.empty()) reply.body["warnings"] = warnings;
  co_return reply;
}

Task<Reply> ContainerService::containerDelete(Request& req) {
  auto record = findRecord(requireString(req.body, "id"));
  bool force = req.body.value("force", false);
  // The runtime is null for a dead container, which can then be deleted without force. A running
  // one needs force.
  if (!force && record->runtime && record->runtime->state() == rt::Container::State::running)
    throw HostError(ErrorCode::invalidState, "container " + record->configuration.id + " is running and cannot be deleted");
  co_await removeContainer(record);
  co_return Reply{};
}

Task<Reply> ContainerService::containerLogs(Request& req) {
  auto record = find(requireString(req.body, "id"));
  auto path = record->runtime->outputLogPath();
  // A container that has written nothing yet may have no log. An empty one is made so the caller
  // still gets a descriptor to read from. Without O_TRUNC, output that arrives between the check
  // and the open is kept; a failed creation shows at the open below.
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    UniqueFd create(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw HostError(ErrorCode::internalError, "cannot open the log of " + record->configuration.id);
  Reply r;
  r.fds.push_back(std::move(fd));
  co_return r;
}

Task<Reply> ContainerService::containerStats(Request& req) {
  auto record = find(requireString(req.body, "id"));
  // Read directly on the event loop, without offload; the values are passed on in the units the
  // runtime gives.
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
}

Task<Reply> ContainerService::containerDial(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "id"));
  auto port = require<std::uint16_t>(req.body, "port");
  auto container = record->runtime;
  // release() gives up ownership so the descriptor outlives the job and crosses back as a plain
  // int; the reply's list takes it over below. The captured pointer keeps the runtime alive while
  // it connects, even if the container is removed meanwhile.
  auto job = [container, port] { return container->dial(port).release(); };
  int fd = co_await d.offload(job);
  Reply r;
  r.fds.emplace_back(fd);
  co_return r;
}

Task<Reply> ContainerService::containerCopyIn(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "id"));
  fs::path source = requireString(req.body, "source");
  auto destination = requireString(req.body, "destination");
  // A plain JSON number, so mode 0644 arrives as decimal 420.
  auto mode = require<std::uint32_t>(req.body, "mode");
  bool parents = req.body.value("createParents", false);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
  // A uid makes the gid required; a gid alone is ignored, and owner then stays empty.
  if (req.body.contains("uid")) owner.emplace(require<std::uint32_t>(req.body, "uid"), require<std::uint32_t>(req.body, "gid"));
  auto container = record->runtime;
  auto job = [container, source, destination, mode, parents, owner] {
    container->copyIn(source, destination, mode, parents, owner);
  };
  co_await d.offload(job);
  co_return Reply{};
}

Task<Reply> ContainerService::containerDiskUsage(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "id"));
  auto dir = directory(record->configuration.id);
  // Counts the container's own directory only, not the image snapshot it shares with other
  // containers. Walking the tree can take long, so it runs off the event loop.
  auto job = [dir] { return allocatedBytes(dir); };
  auto size = co_await d.offload(job);
  Reply r;
  r.body["containerSize"] = size;
  co_return r;
}

void ContainerService::addContainerRoutes() {
  // The strings are the names requests arrive under. containerAttachImage is not among them:
  // addAttachImageRoute registers it.
  daemon_.addRoutes(*this, {
      {"containerList", &ContainerService::containerList},
      {"containerGet", &ContainerService::containerGet},
      {"containerCreate", &ContainerService::containerCreate},
      {"containerDelete", &ContainerService::containerDelete},
      {"containerLogs", &ContainerService::containerLogs},
      {"containerStats", &ContainerService::containerStats},
      {"containerDial", &ContainerService::containerDial},
      {"containerCopyIn", &ContainerService::containerCopyIn},
      {"containerDiskUsage", &ContainerService::containerDiskUsage},
  });
}

}  // namespace hostservice::daemon
