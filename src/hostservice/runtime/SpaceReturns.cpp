/*
 * Counts the removals in progress, process-wide, and lets an allocation wait for them. The
 * lifetime of a SpaceReturn raises and lowers the counter under returnsMutex, and the last step
 * wakes the waiters in awaitSpaceGivenBack. awaitLoopsReleased uses none of that state: it polls
 * the loop devices in sysfs.
 */
#include "SpaceReturns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LoopDevices.hpp"
#include "hostservice/runtime/Fd.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex returnsMutex;
std::condition_variable returnsDone;
int underWay = 0;
std::optional<Clock::time_point> lastEnded;

// Whether a bound loop device reads a file under `directory` (a path ending in '/').
bool readByLoop(const std::string& directory) {
  std::error_code ec;
  // With `ec` set, an unreadable /sys/block gives an empty loop, and the answer is false.
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("loop")) continue;
    auto backing = backingFileOf(name);
    if (backing && backing->starts_with(directory)) return true;
  }
  return false;
}

}  // namespace

SpaceReturn::SpaceReturn() {
  std::lock_guard lock(returnsMutex);
  ++underWay;
}

SpaceReturn::~SpaceReturn() {
  {
    std::lock_guard lock(returnsMutex);
    --underWay;
    lastEnded = Clock::now();
  }
  returnsDone.notify_all();
}

bool awaitLoopsReleased(const fs::path& directory, std::chrono::milliseconds bound) {
  std::error_code ec;
  const auto path = fs::canonical(directory, ec);
  // A directory that cannot be resolved, for instance because it is gone, counts as released.
  if (ec) return true;
  const auto deadline = Clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  // The added slash keeps "/a/b" from matching an image under "/a/bc".
  while (readByLoop(path.string() + "/")) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pause doubles from 200 µs to 12.8 ms, then stays at 20 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

bool noSpace(const std::exception& error) { return std::strstr(error.what(), std::strerror(ENOSPC)) != nullptr; }

bool awaitSpaceGivenBack(const fs::path& directory, std::chrono::milliseconds bound) {
  bool worth;
  {
    std::unique_lock lock(returnsMutex);
    // Decided before the wait, while a running removal still shows in the counter. The wait's own
    // result is ignored: after a timeout the sync still runs.
    worth = underWay > 0 || (lastEnded && Clock::now() - *lastEnded < bound);
    returnsDone.wait_for(lock, bound, [] { return underWay == 0; });
  }
  if (!worth) return false;
  // XFS and btrfs free a removed file's blocks in the background; a sync has them freed.
  if (Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::syncfs(dir.get());
  return true;
}

}  // namespace hostservice::runtime::detail
