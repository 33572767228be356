#pragma once
// What the snapshot makers share with the unpack that picks among them.

#include <hostservice/ext4/Ext4.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::daemon {

// The superblock of `image` when its file system is clean: no errors kept, no journal to replay.
std::optional<ext4::SuperblockSummary> cleanSuperblock(const std::filesystem::path& image);

// Whether `image` and every image below it hold a whole, clean file system.
bool wholeStack(const std::filesystem::path& image);

}  // namespace hostservice::daemon
