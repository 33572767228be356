#pragma once
// Writes a whole file by writing a uniquely named temporary beside it and renaming it over the
// target, so readers see the old or the new content, never a torn one.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "hostservice/Error.hpp"

namespace hostservice::detail {

inline void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::random_device{}());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw HostError(ErrorCode::internalError, "cannot write " + path.string());
    }
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace hostservice::detail
