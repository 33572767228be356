#pragma once
// Content digests: "sha256:" followed by 64 lower-case hexadecimal digits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hostservice::oci {

inline constexpr std::string_view kSha256Prefix = "sha256:";

// True for "sha256:" + 64 lower-case hex digits, nothing else.
bool isValidDigest(std::string_view digest);
// The 64 hex digits of a valid digest; throws HostError(invalidArgument) otherwise. Use it
// whenever a digest becomes part of a path or URL.
std::string digestHex(std::string_view digest);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // "sha256:<hex>"; the hasher cannot be updated afterwards.
  std::string finishDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Digest(std::string_view data);
// Digest of a file's content; throws HostError on a read failure.
std::string sha256DigestOfFile(const std::filesystem::path& file);

// Whether `file` is a whole copy of the blob `digest` of `size` bytes: a regular file of that
// size and, at most kCheckedBlobBytes long (documents, read whole anyway), of that digest. A
// blob that fails this is stored again, never trusted for its name.
inline constexpr std::uint64_t kCheckedBlobBytes = 1u << 20;
bool holdsBlob(const std::filesystem::path& file, std::string_view digest, std::uint64_t size);

}  // namespace hostservice::oci
