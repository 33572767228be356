#pragma once
// Small file and process helpers of the daemon.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hostservice/detail/AtomicFile.hpp"

namespace hostservice::daemon {

std::string readFile(const std::filesystem::path& path);
using detail::writeFileAtomic;

// A directory removed with its content when the handle goes.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hostservice::daemon
