#include "ContainerParts.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <spdlog/spdlog.h>

namespace hostservice::daemon {

void replayRootJournal(const std::string& id, const std::filesystem::path& rootfs) {
  try {
    if (ext4::replayJournal(rootfs)) spdlog::warn("container {}: replayed the journal of its root", id);
  } catch (const std::exception& e) {
    spdlog::warn("container {}: {}", id, e.what());
  }
}

}  // namespace hostservice::daemon
