#include "Files.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostservice::daemon {
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError(ErrorCode::internalError, "cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir(const fs::path& parent) {
  fs::create_directories(parent);
  std::string tmpl = (parent / "tmp.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw HostError(ErrorCode::internalError, "cannot create a directory in " + parent.string());
  path_ = tmpl;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    this->~TempDir();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace hostservice::daemon
