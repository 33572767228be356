#pragma once
// Space on its way back to the host: a removed container's image holds its blocks until its
// loop device lets go of it (its file systems unmounted, which may end on a kernel thread after
// the container's last process), and some host file systems (XFS, btrfs) free a removed file's
// blocks in the background. A removal waits for its image; an allocation that meets a full host
// while a removal is under way waits for it before it answers ENOSPC.

#include <chrono>
#include <exception>
#include <filesystem>

namespace hostservice::runtime::detail {

// Counts a removal as under way while it lives.
class SpaceReturn {
 public:
  SpaceReturn();
  ~SpaceReturn();
  SpaceReturn(const SpaceReturn&) = delete;
  SpaceReturn& operator=(const SpaceReturn&) = delete;
};

// Waits, up to `bound`, until no loop device reads an image file under `directory`. False when
// one still does.
bool awaitLoopsReleased(const std::filesystem::path& directory, std::chrono::milliseconds bound);

// Whether `error` says the host had no space.
bool noSpace(const std::exception& error);

// After an allocation in `directory` met a full host: waits, up to `bound`, until no removal is
// under way, then has the host file system free what was removed. True when one was under way
// or ended within the last `bound` (the allocation may find room now).
bool awaitSpaceGivenBack(const std::filesystem::path& directory, std::chrono::milliseconds bound);

inline constexpr std::chrono::milliseconds kSpaceReturnBound{10000};

// Runs `allocate`, which makes something in `directory` and leaves nothing behind when it
// throws; when it meets a full host while a removal gives space back, runs it once more after
// that (within kSpaceReturnBound).
template <class Allocate>
void allocateAwaitingReturns(const std::filesystem::path& directory, Allocate&& allocate) {
  try {
    allocate();
    return;
  } catch (const std::exception& error) {
    if (!noSpace(error) || !awaitSpaceGivenBack(directory, kSpaceReturnBound)) throw;
  }
  allocate();
}

}  // namespace hostservice::runtime::detail
