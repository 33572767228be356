/*
 * Removes containers and retries what could not be deleted. removeContainer ends the runtime,
 * deletes the files, releases the image snapshot and detaches the networks, then forgets the
 * record. Files that resist are moved to the removed_ folder or, failing that, remembered in
 * leftovers_; a timer sweeps both until nothing is left. The deleting runs off the event loop, so
 * leftovers_ is guarded by a mutex.
 */
#include "Containers.hpp"

#include "Files.hpp"
#include "ImageStore.hpp"

#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

namespace hostservice::daemon {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using hostservice::detail::msSince;

Task<void> ContainerService::removeContainer(RecordPtr record) {
  if (record->removed) co_return;
  // Set before the first co_await, so a second removal returns at once, and containerList and the
  // record retry skip the container meanwhile.
  record->removed = true;
  record->forwarding.reset();
  auto container = record->runtime;
  const auto start = std::chrono::steady_clock::now();
  auto job = [this, container, dir = directory(record->configuration.id), source = record->rootfsSource] {
    // Null for a dead container, whose runtime could not be set up.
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
  // The record kept its id taken until here. Comparing pointers spares a different record that now
  // stands under the same id.
  auto it = records_.find(record->configuration.id);
  if (it != records_.end() && it->second == record) records_.erase(it);
  if (leftBehind()) sweepLater();
}

bool ContainerService::leftBehind() {
  std::error_code ec;
  std::lock_guard lock(leftoversMutex_);
  // A folder that exists but cannot be read makes is_empty return false, so it counts as something
  // left.
  return !leftovers_.empty() || (fs::exists(removed_, ec) && !fs::is_empty(removed_, ec));
}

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
  // What counts is whether the name is gone, not the error of remove_all. symlink_status also sees
  // a dangling link, which still occupies the name.
  if (!fs::exists(fs::symlink_status(dir, ec))) return syncRemoval();
  // Moved aside, it no longer holds the name.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The stamp keeps apart leftovers of containers that had the same id, as in "web.1000" and
  // "web.2000".
  auto aside = removed_ / (dir.filename().string() + "." + std::to_string(stamp));
  fs::create_directories(removed_, ec);
  fs::rename(dir, aside, ec);
  if (ec) {
    spdlog::warn("cannot remove {} ({}); it is removed again later", dir.string(), ec.message());
    std::lock_guard lock(leftoversMutex_);
    leftovers_.insert(dir);
    return;
  }
  syncRemoval();
  spdlog::warn("cannot remove all of {} now; it is removed later from {}", dir.string(), aside.string());
}

Task<void> ContainerService::sweepOnce() {
  auto job = [this] {
    std::set<fs::path> inPlace;
    {
      std::lock_guard lock(leftoversMutex_);
      // Taken out in one step, so the mutex is free when removeFiles locks it to put a directory
      // back that fails again.
      inPlace.swap(leftovers_);
    }
    for (const auto& dir : inPlace) removeFiles(dir);
    std::error_code ec;
    // Comes after the loop above, so a directory just moved aside gets another try in this pass. A
    // missing folder yields no entries.
    for (const auto& entry : fs::directory_iterator(removed_, ec)) {
      std::error_code removing;
      fs::remove_all(entry.path(), removing);
      if (!removing) spdlog::info("removed {}, which a removal left", entry.path().string());
    }
  };
  co_await daemon_.offload(job);
  // Must precede sweepLater, which does nothing while the flag is set.
  sweepArmed_ = false;
  if (leftBehind()) sweepLater();
}

// Every kSweepRetry while something of a removed container is left: deletes it again.
void ContainerService::sweepLater(std::chrono::seconds after) {
  // The flag stays set from arming the timer until the sweep is over, so two sweeps never overlap.
  if (sweepArmed_) return;
  sweepArmed_ = true;
  sweep_.expires_after(after);
  sweep_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the service may be gone
    asio::co_spawn(daemon_.io(), sweepOnce(), [this](std::exception_ptr e) {
      if (!e) return;
      sweepArmed_ = false;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::warn("cannot remove what removals left: {}", ex.what());
      }
    });
  });
}

}  // namespace hostservice::daemon
