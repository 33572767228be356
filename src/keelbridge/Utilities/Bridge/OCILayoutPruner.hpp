#pragma once
// Prunes an uploaded OCI image layout in place so that it lists only content complete on
// disk: a manifest stays when its own, its configuration and every layer blob exist; a
// nested index stays when something below it stays and is written again as a new blob when
// its list changed; index.json is rewritten last, and only when its list changed.
//
// The layout comes from a client: only "sha256:" digests of 64 lower-case hex digits become
// paths, and no link is followed (a linked index.json fails the read; a linked blob, or a
// linked blobs directory, counts as missing). Synchronous; run it on the blocking pool.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace keelbridge {

struct OCILayoutPruner {
  class PruneError : public std::runtime_error {
   public:
    enum class Kind { nothingLoadable, indexNestingTooDeep };
    explicit PruneError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    static const char* description(Kind kind);

   private:
    Kind kind_;
  };

  static constexpr int maximumDepth = 32;

  // Throws the read or parse error of index.json (HostError invalidArgument for a malformed
  // document, std::system_error for a file-system failure), PruneError, or the write error.
  static void pruneManifestsWithMissingBlobs(const std::filesystem::path& layout, spdlog::logger& logger);

  static bool isWellFormedDigest(std::string_view digest);
  // Path of a well-formed digest's blob.
  static std::filesystem::path blobURL(std::string_view digest, const std::filesystem::path& layout);
  static bool blobExists(std::string_view digest, const std::filesystem::path& layout);
};

}  // namespace keelbridge
