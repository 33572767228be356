#pragma once
// Whole-file reads, and whole-file writes that never leave a torn file: the bytes go to a
// temporary file beside the target, are synced, the temporary file is renamed over the target
// in one step and the folder is synced (the host service's durable writer, hostservice/detail/
// AtomicFile.hpp, with failures as std::system_error). Every stored document of the server is
// written here.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace keelbridge {

struct AtomicFile {
  // durable: synced before it is named and its folder synced after, so that a stored document
  // survives a power cut once the call returns. scratch: content made again whenever it is
  // needed, or read once and removed (a layout for an export): replaced whole, never synced.
  enum class Sync { durable, scratch };

  // Replaces `path` with `data`. The file on disk is at every moment either the old content or
  // the new one. The temporary file is removed when any step fails; failures throw
  // std::system_error.
  static void write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                    Sync sync = Sync::durable);

  // Makes `made`, a whole file written beside `path`, the content of `path` durably: synced,
  // renamed over it, the folder synced. `made` is removed when a step before the rename fails.
  static void install(const std::filesystem::path& made, const std::filesystem::path& path);

  // Syncs a folder, so that the names made or removed in it stay.
  static void syncFolder(const std::filesystem::path& folder);

  // The whole content of `path`; a file that cannot be opened or read throws std::system_error.
  static std::string read(const std::filesystem::path& path);
};

}  // namespace keelbridge
