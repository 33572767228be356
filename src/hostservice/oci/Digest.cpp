/*
 * Computes SHA-256 digests of memory and files through OpenSSL and checks digest text in the form
 * of kSha256Prefix followed by 64 lower-case hex digits. The one-shot functions create a hasher,
 * feed it with update() and read the result once with finishDigest(). The check of a stored blob
 * builds on the file digest and turns its errors into a plain "no".
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostservice::oci {

// Upper-case hex is refused, so each hash has a single spelling and digests can be compared as
// plain strings.
bool isValidDigest(std::string_view digest) {
  if (digest.size() != kSha256Prefix.size() + 64 || !digest.starts_with(kSha256Prefix)) return false;
  auto hex = digest.substr(kSha256Prefix.size());
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digestHex(std::string_view digest) {
  if (!isValidDigest(digest))
    throw HostError(ErrorCode::invalidArgument, "invalid digest \"" + std::string(digest) + "\"");
  return std::string(digest.substr(kSha256Prefix.size()));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw HostError(ErrorCode::internalError, "cannot initialise SHA-256");
}

// EVP_MD_CTX_free accepts null. The destructor has to be defined after State, since destroying
// state_ needs the complete type.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size) EVP_DigestUpdate(state_->ctx, data, size);
}

// Finalising ends the OpenSSL context and nothing starts it again, so call this once, after the
// last update().
std::string Sha256::finishDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kSha256Prefix);
  for (unsigned i = 0; i < length; ++i) {
    // High half of the byte first: 0xa7 gives 10 and 7, written "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string sha256Digest(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finishDigest();
}

std::string sha256DigestOfFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw HostError(errno == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                    "cannot open " + file.string() + ": " + std::strerror(errno));
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has moved no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      throw HostError(ErrorCode::internalError, "cannot read " + file.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hash.finishDigest();
}

bool holdsBlob(const std::filesystem::path& file, std::string_view digest, std::uint64_t size) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  // Beyond this size the matching length decides alone and the content is not read; up to and
  // including it, the file is hashed.
  if (size > kCheckedBlobBytes) return true;
  try {
    return sha256DigestOfFile(file) == digest;
  } catch (const HostError&) {
    // A file that cannot be opened or read counts as not holding the blob, so the caller gets
    // false instead of the HostError.
    return false;
  }
}

}  // namespace hostservice::oci
