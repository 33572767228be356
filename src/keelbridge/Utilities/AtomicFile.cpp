/*
 * Replaces and reads whole files. write fills a randomly named temporary file in the target's own
 * folder, so the closing rename stays within one file system and swaps the content in one step;
 * install does that swap for a file already made. Failures throw std::system_error carrying the
 * errno of the failing step.
 */
#include "Utilities/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <system_error>

namespace keelbridge {

namespace fs = std::filesystem;

namespace {

std::string randomSuffix() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  auto value = rng();
  for (int i = 0; i < 16; ++i, value >>= 4) out += digits[value & 0xf];
  return out;
}

[[noreturn]] void fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

}  // namespace

void AtomicFile::syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open", folder);
  const bool synced = ::fsync(fd) == 0;
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!synced) fail(err, "cannot sync", folder);
}

namespace {

fs::path folderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

void AtomicFile::install(const fs::path& made, const fs::path& path) {
  int fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  // A failed sync short-circuits the rename, so unsynced content never replaces the target.
  if (!synced || ::rename(made.c_str(), path.c_str()) != 0) {
    const int cause = synced ? errno : err;
    ::unlink(made.c_str());
    fail(cause, synced ? "cannot replace" : "cannot sync", synced ? path : made);
  }
  syncFolder(folderOf(path));
}

void AtomicFile::write(const fs::path& path, std::string_view data, mode_t mode, Sync sync) {
  fs::path temp = path;
  temp += ".tmp-" + randomSuffix();
  // O_EXCL makes a name already in use fail instead of overwriting that file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "cannot create", temp);
  auto abandon = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(err, what, temp);
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno, "cannot write");
    }
    // A short write is continued: if 4 of 10 bytes were taken, the next round sends 6 from p + 4.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The creation mode was filtered by the umask; give the file exactly the mode asked for.
  if (::fchmod(fd, mode) != 0) abandon(errno, "cannot set the mode of");
  if (sync == Sync::durable && ::fsync(fd) != 0) abandon(errno, "cannot flush");
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail(err, "cannot close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail(err, "cannot replace", path);
  }
  // The rename lasts through a crash only once the folder is synced; a throw here leaves the new
  // content in place.
  if (sync == Sync::durable) syncFolder(folderOf(path));
}

std::string AtomicFile::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno, "cannot open", path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) fail(EIO, "cannot read", path);
  return out.str();
}

}  // namespace keelbridge
