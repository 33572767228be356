/*
 * Holds a host file descriptor that is closed when its object goes out of scope, and turns failed
 * host calls into HostError with the text of errno.
 */
#pragma once
// Image files on the host as backing and image making both open them (internal to hs_ext4).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <hostservice/Error.hpp>

namespace hostservice::ext4::detail {

class File {
 public:
  // O_CLOEXEC is added to the caller's flags, so the descriptor is not inherited by programs the
  // process executes. Mode 0644 matters only when the flags create the file.
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0)
      throw HostError(errno == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                      "cannot open " + path.string() + ": " + std::strerror(errno));
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline struct stat statOf(const File& file, const std::filesystem::path& path) {
  struct stat st{};
  if (::fstat(file.get(), &st) != 0)
    throw HostError(ErrorCode::internalError, "cannot stat " + path.string() + ": " + std::strerror(errno));
  return st;
}

// st_blocks counts units of 512 bytes whatever the filesystem's block size: a 1048576-byte file
// with 8 blocks holds 4096 bytes, so it is sparse.
inline bool sparse(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size); }

// Takes the error number as an argument, so calls that change errno in the meantime cannot alter
// the report.
[[noreturn]] inline void failErrno(const std::string& message, int error) {
  throw HostError(error == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                  message + ": " + std::strerror(error));
}

// Whether the file is marked no-copy-on-write (btrfs).
bool noCow(int fd);

// The user.hostservice.* attributes of an image file.
inline constexpr const char* kLimitAttribute = "user.hostservice.limit";
inline constexpr const char* kBalloonAttribute = "user.hostservice.balloon";
inline constexpr const char* kErrorsAttribute = "user.hostservice.errors";

}  // namespace hostservice::ext4::detail
