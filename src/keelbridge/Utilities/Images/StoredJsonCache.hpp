#pragma once
// Parsed JSON documents of files that rarely change (the content store's blobs), kept while the
// file's identity (device, inode, size, modification and change times) stays the same: a hit
// costs one stat instead of an open, a read and a parse. A file changed less than `settle` ago
// is read every time (a rewrite within one tick of the file system's clock keeps its times); a
// file that is missing, unreadable or not JSON is never kept. Bounded: when full, the cache
// starts over. Thread-safe.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace keelbridge {

class StoredJsonCache {
 public:
  using Document = std::shared_ptr<const nlohmann::json>;

  explicit StoredJsonCache(std::size_t capacity = 4096, std::chrono::nanoseconds settle = std::chrono::seconds(2))
      : capacity_(capacity), settle_(settle) {}

  // What tells one version of a file from another.
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const Identity&) const = default;
  };

  // The file's document, or null when it cannot be read or does not parse; `identity`, when
  // given, receives the identity of the version the document came from. Blocking.
  Document read(const std::filesystem::path& path, Identity* identity = nullptr);

  // The identity of the regular file at `path` now; none when there is none.
  static std::optional<Identity> identityOf(const std::filesystem::path& path);
  // True when a version with this identity is old enough to be kept (see `settle`).
  bool settled(const Identity& identity) const;

  std::size_t size() const;

  // The process's cache of content-store blobs.
  static StoredJsonCache& shared();

 private:
  struct Entry {
    Identity identity;
    Document document;
  };

  static bool identify(int fd, const std::filesystem::path& path, Identity& out);

  const std::size_t capacity_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace keelbridge
