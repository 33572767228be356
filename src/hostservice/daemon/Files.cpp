#include "Files.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

std::uint64_t allocatedBytes(const fs::path& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return 0;
  if (!S_ISDIR(top.st_mode)) return static_cast<std::uint64_t>(top.st_blocks) * 512;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

namespace {

constexpr std::size_t kRecordBlock = 4096;

// All of `bytes` at `offset`; false (errno set) when a write fails.
bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    auto n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// A new file beside `path` with `bytes`, renamed over it. Copy-on-write file systems are asked
// not to copy its blocks on a rewrite, so that an in-place rewrite needs none either.
void replaceRecord(const fs::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp-XXXXXX";
  std::string name = tmp.string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw HostError(ErrorCode::internalError, "cannot write " + path.string() + ": " + std::strerror(errno));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_NOCOW_FL;
    (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);  // only copy-on-write file systems have it
  }
  bool written = ::fchmod(fd.get(), 0644) == 0 && writeAllAt(fd.get(), bytes, 0);
  const int error = errno;
  if (!written || ::rename(name.c_str(), path.c_str()) != 0) {
    const int cause = written ? errno : error;
    ::unlink(name.c_str());
    throw HostError(ErrorCode::internalError, "cannot write " + path.string() + ": " + std::strerror(cause));
  }
}

// `text` over what the file at `path` holds, blank-padded to its length: no block is added.
void rewriteRecordInPlace(const fs::path& path, std::string text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + ": " + std::strerror(errno));
  const auto held = static_cast<std::size_t>(st.st_size);
  if (text.size() > held)
    throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + " in place: the record outgrew it");
  text.resize(held, ' ');
  if (!writeAllAt(fd.get(), text, 0) || ::fdatasync(fd.get()) != 0)
    throw HostError(ErrorCode::internalError, "cannot rewrite " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void writeRecordFile(const fs::path& path, std::string text) {
  text.push_back('\n');
  const auto unpadded = text.size();
  text.resize((unpadded + kRecordSlack + kRecordBlock - 1) / kRecordBlock * kRecordBlock, ' ');
  try {
    replaceRecord(path, text);
  } catch (const HostError& replacing) {
    text.resize(unpadded);
    try {
      rewriteRecordInPlace(path, std::move(text));
    } catch (const HostError& rewriting) {
      throw HostError(ErrorCode::internalError, replacing.message() + "; " + rewriting.message());
    }
  }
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
