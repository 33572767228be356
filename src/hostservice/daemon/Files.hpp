#pragma once
// Small file and process helpers of the daemon.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hostservice/detail/AtomicFile.hpp"

namespace hostservice::daemon {

std::string readFile(const std::filesystem::path& path);
using detail::writeFileAtomic;
// Bytes the host has allocated to the files below `dir` (or to `dir` itself, a file).
std::uint64_t allocatedBytes(const std::filesystem::path& dir);

// Writes a JSON record so that it can be rewritten later without a new block of the host: the
// text is padded with blanks (which a JSON reader skips) to whole 4 KiB blocks, at least
// `kRecordSlack` of them spare. Where the host has room the file is replaced whole (a temporary
// renamed over it); where it has none, the text is written in place over what the file already
// holds (pwrite, then fdatasync) when it fits. Throws when neither can be done.
inline constexpr std::size_t kRecordSlack = 1024;
void writeRecordFile(const std::filesystem::path& path, std::string text);

// A directory removed with its content when the handle goes.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hostservice::daemon
