#include "hostservice/runtime/Fd.hpp"

#include <unistd.h>

namespace hostservice::runtime {

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

}  // namespace hostservice::runtime
