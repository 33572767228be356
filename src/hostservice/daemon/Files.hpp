#pragma once
// Small file and process helpers of the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostservice/detail/AtomicFile.hpp"

namespace hostservice::daemon {

std::string readFile(const std::filesystem::path& path);
using detail::writeFileAtomic;
// Bytes the host has allocated to the files below `dir` (or to `dir` itself, a file).
std::uint64_t allocatedBytes(const std::filesystem::path& dir);

// A path a record of the data directory names, as it is stored: relative to the directory when
// it is inside it, so that the directory may be reached by another path; else as it is.
std::string storedDataPath(const std::filesystem::path& dataDirectory, const std::filesystem::path& path);
// A stored path as it is used: a relative one below the data directory. An absolute one that
// older versions wrote of a snapshot (".../snapshots/<hex>/<file>") is that file of this
// directory's snapshot, wherever the directory was reached from then.
std::filesystem::path resolvedDataPath(const std::filesystem::path& dataDirectory, const std::string& stored);

// Writes a JSON record so that it can be rewritten later without a new block of the host. Where
// the host has room the file is replaced whole (a temporary renamed over it): the text, padded
// with blanks (which a JSON reader skips) to two halves of whole 4 KiB blocks, each with at
// least `kRecordSlack` spare. Where it has none, the text goes in place into the half that does
// not hold the current record, behind a line with its generation, length and checksum (pwrite,
// then fdatasync), so that a rewrite torn by a crash leaves the record before it whole. Throws
// when neither can be done (a file of an older version with no room for a second copy). The
// folder of a whole replacement is synced now, or by `later`.
inline constexpr std::size_t kRecordSlack = 1024;
void writeRecordFile(const std::filesystem::path& path, std::string text, detail::FolderSyncs* later = nullptr);

// The last whole record of a file `writeRecordFile` wrote (or a plain JSON file); throws when
// it holds none.
std::string readRecordFile(const std::filesystem::path& path);

// The same on the file's bytes: the record's text, or nothing when none is whole.
std::optional<std::string> lastWholeRecord(std::string_view bytes);

// What an in-place rewrite of a file holding `bytes` writes, and where; throws when the file
// has no room for `text` beside the record it holds.
struct RecordWrite {
  std::size_t offset = 0;
  std::string bytes;
};
RecordWrite inPlaceRecordWrite(std::string_view bytes, std::string_view text);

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
