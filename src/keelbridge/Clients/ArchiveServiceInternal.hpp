#pragma once
// Helpers shared by the archive service's source files.

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <string>

namespace keelbridge::archive_detail {

// Pool for the archive service's image, tar and file work.
boost::asio::thread_pool& blockingPool();
// A fresh random UUID in canonical text, upper or lower case.
std::string newUUID(bool upperCase);
// Removes a file or a tree; failures are ignored.
void removeQuietly(const std::filesystem::path& path);
// Takes `path` away under its name at once (renamed to a hidden sibling) and removes it on the
// pool, so that freeing a large tree does not hold up the caller; failures are ignored.
void removeInBackground(const std::filesystem::path& path);

// Removes `path` when it goes out of scope: at once, or (`inBackground`) under its name at once
// and its blocks later on the pool.
struct RemoveOnExit {
  std::filesystem::path path;
  bool inBackground = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    if (inBackground) removeInBackground(path);
    else removeQuietly(path);
  }
};

}  // namespace keelbridge::archive_detail
