#pragma once
// Streaming digests and coders of layer files: the SHA-256 of a file, the SHA-256 of what a
// gzip or zstd file decompresses to (under a cap), and a gzip writer. All are synchronous and
// blocking, keep constant memory, and are safe to run at once on different files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace keelbridge {

namespace FileHashing {

struct Result {
  std::string digest;  // 64 lower-case hex digits, no "sha256:"
  std::int64_t size = 0;
};

// The digest and size of a file as it lies on disk. Throws std::system_error.
Result sha256OfFile(const std::filesystem::path& path);

}  // namespace FileHashing

// The CRC-32 of gzip (reflected, polynomial 0xEDB88320).
namespace CRC32 {
const std::array<std::uint32_t, 256>& table();
// Continues a CRC over more bytes; start from 0.
std::uint32_t update(std::uint32_t crc, std::span<const unsigned char> bytes);
}  // namespace CRC32

class GzipStreamEncoder {
 public:
  struct Error : std::runtime_error {
    Error() : std::runtime_error("encodeFailed") {}
  };
  struct Result {
    std::string digest;              // of the gzip file
    std::int64_t size = 0;           // of the gzip file
    std::string uncompressedDigest;  // of the input
  };
  // Writes `input` as a single-member gzip file at `output` (replaced when it exists). A
  // partly written output stays on failure.
  static Result compressFile(const std::filesystem::path& input, const std::filesystem::path& output);
};

class GzipStreamDecoder {
 public:
  struct Error : std::runtime_error {
    enum class Kind { invalidHeader, decodeFailed, exceedsCap };
    explicit Error(Kind kind);
    Kind kind;
  };
  // The SHA-256 (hex) of all members' content joined. Each member's CRC-32 and size are
  // checked against its content; bytes after a member must be the end or another member.
  static std::string sha256OfDecompressedContent(const std::filesystem::path& path, std::int64_t cap);
};

class ZstdStreamDecoder {
 public:
  struct Error : std::runtime_error {
    enum class Kind { decodeFailed, truncated, exceedsCap };
    explicit Error(Kind kind);
    Kind kind;
  };
  // The SHA-256 (hex) of the content of all frames joined.
  static std::string sha256OfDecompressedContent(const std::filesystem::path& path, std::int64_t cap);
};

}  // namespace keelbridge
