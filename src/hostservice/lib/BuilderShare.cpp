/*
 * Paths in the share are resolved from a directory handle, starting at the one the constructor
 * opens and keeps in fd_, so later calls do not look the root up by name again. Most methods first
 * open the parent directory and then act on the last name through that handle, so a directory
 * swapped meanwhile does not redirect them. Content enters by exclusive creation or by rename, and
 * leaves by a rename followed by checks on the opened file.
 */
#include "BuilderShare.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/InTree.hpp>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hostservice {
namespace fs = std::filesystem;

namespace {

// `path` below the directory `dir`, no step a link nor out of it.
UniqueFd openBeneath(int dir, const fs::path& path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // The kernel rejects a non-zero mode with EINVAL when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT, and the parent of a single name such as "tool" is empty;
  // "." opens `dir` itself instead.
  const auto text = path.empty() ? std::string(".") : path.string();
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
    // EAGAIN means that a rename or mount running at the same time kept the kernel from vouching
    // for the walk, so it is worth another try. Other errors go back at once as an invalid handle,
    // with errno left for the caller.
    if (fd >= 0 || errno != EAGAIN || attempt >= detail::kInTreeTries) return UniqueFd(static_cast<int>(fd));
  }
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw HostError(ErrorCode::internalError,
                  "cannot " + what + " " + path.string() + " in the builder's share: " + std::strerror(error));
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies from the current offsets until end of file. Null offsets make the kernel advance both
// descriptors, so if it stops supporting the copy partway, the read loop below carries on where it
// left off.
void copyAll(int from, int to, const fs::path& path) {
  for (;;) {
    const auto n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors say that this pair of files cannot be copied inside the kernel, not that the
    // data is bad, so they lead to the plain loop.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("write", path, errno);
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const auto n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path, errno);
    if (n == 0) return;
    writeAll(to, buffer, static_cast<std::size_t>(n), path);
  }
}

}  // namespace

BuilderShare::BuilderShare(const fs::path& root) : root_(root) {
  fs::create_directories(root_);
  fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_) fail("open", ".", errno);
}

UniqueFd BuilderShare::openDirectory(const fs::path& relative) const {
  return openBeneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY);
}

UniqueFd BuilderShare::makeDirectories(const fs::path& relative) const {
  UniqueFd dir = openBeneath(fd_.get(), "", O_RDONLY | O_DIRECTORY);
  // For "a/b" this makes and opens "a", then makes and opens "b" through the handle of "a". An
  // empty `relative` gives the share's own directory.
  for (const auto& part : relative) {
    // EEXIST is also reported for a link or a plain file; the open that follows turns those down.
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) fail("make", relative, errno);
    dir = openBeneath(dir.get(), part, O_RDONLY | O_DIRECTORY);
    if (!dir) fail("open", relative, errno);
  }
  return dir;
}

void BuilderShare::writeNew(const fs::path& relative, std::string_view bytes) const {
  auto parent = openDirectory(relative.parent_path());
  if (!parent) fail("open", relative.parent_path(), errno);
  auto file = openBeneath(parent.get(), relative.filename(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) fail("create", relative, errno);
  writeAll(file.get(), bytes.data(), bytes.size(), relative);
  // Some file systems report a failed write only at close, so the result is checked. Releasing
  // first keeps the handle from closing the same descriptor twice.
  if (::close(file.release()) != 0) fail("write", relative, errno);
}

void BuilderShare::copyIn(const fs::path& source, const fs::path& relative) const {
  auto parent = openDirectory(relative.parent_path());
  if (!parent) fail("open", relative.parent_path(), errno);
  const auto name = relative.filename().string(), part = name + ".part";
  struct stat st{};
  // Without following links, even a dangling link counts as a name already there.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  // A copy that was cut short can leave its ".part" behind, and the exclusive create below would
  // fail on it.
  if (const char* call = detail::removeBeneath(parent.get(), part)) fail(call, relative.parent_path() / part, errno);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in)
    throw HostError(ErrorCode::internalError, "cannot read " + source.string() + ": " + std::strerror(errno));
  auto out = openBeneath(parent.get(), part, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) fail("create", relative.parent_path() / part, errno);
  copyAll(in.get(), out.get(), relative);
  if (::close(out.release()) != 0) fail("write", relative, errno);
  // The rename stays within one directory, so a reader sees either no file or the complete one,
  // not a half-written copy.
  if (::renameat(parent.get(), part.c_str(), parent.get(), name.c_str()) != 0) fail("rename", relative, errno);
}

void BuilderShare::bringIn(const fs::path& source, const fs::path& relative) const {
  auto parent = openDirectory(relative.parent_path());
  if (!parent) fail("open", relative.parent_path(), errno);
  // A taken name fails with EEXIST instead of being replaced. A rename cannot cross file systems,
  // so `source` has to be on the share's own.
  if (::renameat2(AT_FDCWD, source.c_str(), parent.get(), relative.filename().c_str(), RENAME_NOREPLACE) != 0)
    fail("move " + source.string() + " to", relative, errno);
}

void BuilderShare::remove(const fs::path& relative) const {
  auto parent = openDirectory(relative.parent_path());
  if (!parent) return;  // nothing of it is beneath the share
  detail::removeBeneath(parent.get(), relative.filename().string());
}

std::vector<std::string> BuilderShare::list(const fs::path& relative) const {
  std::vector<std::string> names;
  auto dir = openDirectory(relative);
  if (!dir) return names;
  DIR* listing = ::fdopendir(dir.get());
  if (!listing) return names;
  // From here the listing owns the descriptor and closedir closes it; had fdopendir failed, `dir`
  // would still close it.
  dir.release();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

UniqueFd BuilderShare::take(const fs::path& relative, const fs::path& target) const {
  auto parent = openDirectory(relative.parent_path());
  if (!parent) fail("open", relative.parent_path(), errno);
  UniqueFd into(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!into)
    throw HostError(ErrorCode::internalError, "cannot open " + target.parent_path().string() + ": " + std::strerror(errno));
  const auto name = target.filename().string();
  // The move comes before the checks: once the file is in the host's folder, its name is out of
  // the builder's reach and what is checked is what is returned.
  if (::renameat2(parent.get(), relative.filename().c_str(), into.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return UniqueFd();
    fail("take", relative, errno);
  }
  // Without O_NONBLOCK, opening a FIFO left under this name would wait for a writer.
  UniqueFd file(::openat(into.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  // A link count of 2 would mean another name, perhaps still in the share, through which the
  // content could be changed after the check.
  if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return file;
  file.reset();
  detail::removeBeneath(into.get(), name);
  throw HostError(ErrorCode::internalError, relative.string() + " in the builder's share is not a file of its own");
}

}  // namespace hostservice
