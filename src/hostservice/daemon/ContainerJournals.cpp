/*
 * Brings a container's root image up to date when the service restores its records, by replaying
 * an ext4 journal that still needs recovery. It gives way to whoever else uses the image.
 */
#include "ContainerSetup.hpp"

#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ImageLock.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/LoopDevice.hpp>

#include <spdlog/spdlog.h>

#include <fcntl.h>

namespace hostservice::daemon {

void replayRootJournal(const std::string& id, const std::filesystem::path& rootfs) {
  try {
    UniqueFd fd(::open(rootfs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    auto superblock = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
    // Nothing to do for a file that cannot be opened, is no ext4 image or has a clean journal.
    if (!superblock || !superblock->needsRecovery) return;
    // A root that keelbridge rewrites meanwhile, or that a loop device still serves, has its
    // journal replayed by the next mount.
    auto lock = detail::ImageLock::tryTake(rootfs);
    // The lock stays held to the end of the block, covering the loop device check and the replay.
    if (!lock) {
      spdlog::warn("container {}: its root is being rewritten; its journal is left to the next mount", id);
      return;
    }
    if (runtime::heldByLoopDevice(rootfs)) {
      spdlog::warn("container {}: a loop device still holds its root; its journal is left to the next mount", id);
      return;
    }
    if (ext4::replayJournal(rootfs)) spdlog::warn("container {}: replayed the journal of its root", id);
  } catch (const std::exception& e) {
    // Only logged: restore calls this outside its own try blocks, so an exception would stop it
    // from restoring the remaining containers.
    spdlog::warn("container {}: {}", id, e.what());
  }
}

}  // namespace hostservice::daemon
