/*
 * One process-wide root path is kept behind a mutex. prepare() sets it once the directory is
 * restricted and emptied, and root() returns a copy of it, so prepare() has to run before the
 * first work file is made.
 */
#include "Utilities/Server/WorkFiles.hpp"

#include <mutex>

#include "Utilities/Server/UnixSocket.hpp"

namespace keelbridge::WorkFiles {

namespace fs = std::filesystem;

namespace {

std::mutex rootLock;
fs::path preparedRoot;

}  // namespace

fs::path directoryFor(const std::string& homeDirectory) { return fs::path(socketDirectoryPath(homeDirectory)) / "work"; }

void prepare(const std::string& homeDirectory) {
  auto directory = directoryFor(homeDirectory);
  // Anything else in its place, a symbolic link among them, is replaced, never followed.
  auto status = fs::symlink_status(directory);
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove(directory);
  restrictDirectoryToOwner(directory.string());
  // Emptying comes before the root is published below, so files made under the newly set root are
  // not swept up here.
  for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
  std::lock_guard guard(rootLock);
  preparedRoot = directory;
}

fs::path root() {
  std::lock_guard guard(rootLock);
  return preparedRoot.empty() ? fs::temp_directory_path() : preparedRoot;
}

}  // namespace keelbridge::WorkFiles
