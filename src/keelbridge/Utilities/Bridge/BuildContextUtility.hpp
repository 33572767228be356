#pragma once
// What the build route does with a build's inputs outside HTTP: the key=value lists of the
// "buildargs" and "labels" query values, the terminator appended to a received context
// archive, and the Dockerfile's place inside the context. Synchronous; the file work runs on
// the caller's blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelbridge {

struct BuildContextUtility {
  enum class Compression { none, gzip, bzip2, xz, zstd };

  // "key=value" per member of a JSON object text whose values are texts, in the parser's
  // order. Text that is not JSON, JSON that is not an object, or a member whose value is not a
  // text gives an empty list; with `skipNullMembers`, a member whose value is null is left out
  // and the others stay.
  static std::vector<std::string> keyValueEntries(const std::optional<std::string>& text, bool skipNullMembers);

  // The compression an archive's first bytes name (at least 6 bytes tell every kind).
  static Compression compression(std::string_view leadingBytes);

  // 4096 zero bytes; for a compressed archive, one member (frame) of that compression holding
  // them, so the file stays one valid stream of members.
  static std::string terminator(Compression compression);

  // Appends the terminator that fits the archive's compression. Throws std::system_error when
  // the archive cannot be read or written.
  static void appendTarTerminator(const std::filesystem::path& archive);

  // The Dockerfile `name` below `contextDir` when it resolves (".." and symbolic links
  // followed) to a regular file inside the context; none otherwise.
  static std::optional<std::filesystem::path> resolveDockerfile(const std::filesystem::path& contextDir,
                                                                const std::string& name);

  // A fresh random UUID in canonical upper-case text.
  static std::string newUUID();
};

}  // namespace keelbridge
