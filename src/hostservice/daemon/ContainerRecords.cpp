#include "Containers.hpp"

#include "ContainerSetup.hpp"
#include "Files.hpp"

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <csignal>

namespace hostservice::daemon {
namespace fs = std::filesystem;

namespace {

std::int64_t millis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ContainerService::persist(const Record& r, detail::FolderSyncs* later) const {
  nlohmann::json j{{"configuration", r.configuration},
                   {"options", r.options},
                   {"kernel", r.kernel},
                   {"createdDate", millis(r.created)}};
  if (r.started) j["startedDate"] = millis(*r.started);
  if (r.lastExitStatus) j["lastExitStatus"] = *r.lastExitStatus;
  if (r.finished) j["finishedDate"] = millis(*r.finished);
  if (r.oomKilled) j["oomKilled"] = true;
  j["rootfsSource"] = storedDataPath(root_.parent_path(), r.rootfsSource);
  writeRecordFile(directory(r.configuration.id) / "config.json", j.dump(2), later);
}

void ContainerService::recordLater(const RecordPtr& r) {
  try {
    persist(*r);
    r->unrecorded = false;
  } catch (const std::exception& e) {
    if (!r->unrecorded)
      spdlog::warn("cannot record container {} now: {}; it is recorded once there is room", r->configuration.id, e.what());
    r->unrecorded = true;
    retryRecords();
  }
}

// Every few seconds while some record is not on disk as it is: writes those again.
void ContainerService::retryRecords() {
  if (recordRetryArmed_) return;
  recordRetryArmed_ = true;
  recordRetry_.expires_after(kRecordRetry);
  recordRetry_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the service may be gone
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

void ContainerService::restore() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    auto file = entry.path() / "config.json";
    if (!fs::exists(file)) continue;
    auto record = std::make_shared<Record>();
    try {
      auto j = nlohmann::json::parse(readRecordFile(file));
      j.at("configuration").get_to(record->configuration);
      if (j.contains("options")) j["options"].get_to(record->options);
      if (j.contains("kernel")) j["kernel"].get_to(record->kernel);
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
    if (auto rootfs = entry.path() / "rootfs.ext4"; fs::is_regular_file(rootfs, ec)) replayRootJournal(id, rootfs);
    if (record->started && !record->lastExitStatus) {
      record->lastExitStatus = 128 + SIGKILL;
      record->finished = std::chrono::system_clock::now();
      recordLater(record);
      try {
        daemon_.networks().detach(id);
      } catch (const std::exception& e) {
        spdlog::warn("container {}: cannot release its network attachments: {}", id, e.what());
      }
    }
    // Listed from here on; one that cannot be set up is dead: it can only be removed.
    records_[id] = record;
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

}  // namespace hostservice::daemon
