#pragma once
// Owning handle of one file descriptor: closed once, on close() or destruction.

#include <unistd.h>

#include <utility>

namespace hostservice {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing (the descriptor was handed on).
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor; further calls do nothing.
  void close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  void reset(int fd = -1) noexcept {
    close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace hostservice
