#pragma once
// Whole-file reads, and whole-file writes that never leave a torn file: the bytes go to a
// temporary file beside the target, are flushed, and the temporary file is renamed over the
// target in one step.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace keelbridge {

struct AtomicFile {
  // Replaces `path` with `data`. The file on disk is at every moment either the old content or
  // the new one. The temporary file is removed when any step fails; failures throw
  // std::system_error.
  static void write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

  // The whole content of `path`; a file that cannot be opened or read throws std::system_error.
  static std::string read(const std::filesystem::path& path);
};

}  // namespace keelbridge
