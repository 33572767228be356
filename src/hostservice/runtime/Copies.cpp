// Copies into a container: into its running root or mounts, or before its start into the image
// or volume the start will mount there.

#include "RuntimeImpl.hpp"
#include "RootLayers.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ImageGrowth.hpp"

namespace hostservice::runtime {

namespace fs = std::filesystem;
using detail::fail;
using detail::failErrno;

namespace {

// Copies the rest of `in` to `out` in the kernel, as copy_file_range does within one file
// system; false when sendfile cannot copy between these files (nothing was copied then).
bool copyBySendfile(int in, int out, const fs::path& target) {
  for (bool first = true;; first = false) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) return false;
    if (n < 0) failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
  }
}

fs::path withoutTrailingSlash(const std::string& path) {
  auto normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The destination's mount of a booted container: the innermost mount of its spec whose
// destination holds `target`, else none (the root).
const Mount* mountHolding(const ContainerSpec& spec, const fs::path& target) {
  const Mount* found = nullptr;
  std::size_t depth = 0;
  for (const auto& m : spec.mounts) {
    auto destination = withoutTrailingSlash(m.destination);
    auto rest = target.lexically_relative(destination);
    if (rest.empty() || *rest.begin() == "..") continue;
    if (!found || destination.string().size() > depth) {
      found = &m;
      depth = destination.string().size();
    }
  }
  return found;
}

// The file `name` in `dir` that a copy writes, never opened as anything the container may
// have put there instead: an existing regular file is truncated, a directory refused (EISDIR),
// and anything else (a symbolic link, a device, a FIFO) replaced by a new file. No descriptor,
// with errno set, when it cannot be had.
Fd openCopyTarget(int dir, const std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd created(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (created || errno != EEXIST) return created;
    Fd existing(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!existing && errno == ENOENT) continue;  // removed meanwhile
    if (!existing || ::fstat(existing.get(), &st) != 0) return Fd();
    if (S_ISREG(st.st_mode)) return detail::reopen(existing.get(), O_WRONLY | O_TRUNC);
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Fd();
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Fd();
  }
  errno = EEXIST;  // the container keeps making the name anew
  return Fd();
}

}  // namespace

void Container::copyIn(const fs::path& hostFile, const std::string& containerPath, std::uint32_t mode,
                       bool createParents, std::optional<std::pair<std::uint32_t, std::uint32_t>> owner) {
  fs::path target = fs::path("/") / containerPath;
  target = target.lexically_normal();
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    fail(ErrorCode::invalidArgument, "invalid destination " + containerPath);

  Fd root;
  std::shared_ptr<const Fd> upper;  // the root's upper image, for a copy into an overlay root
  bool booted = false;
  bool image = true;  // a booted container's target is in an image (else a shared directory)
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->destroyed) fail(ErrorCode::notFound, "container " + impl_->spec.id + " not found");
    booted = impl_->state == State::booted;
    if (!booted) {
      impl_->requireRunning(lock);
      root = impl_->dupLocked(impl_->root);
    }
  }
  if (booted) {
    // Not started yet: the file goes where the start will mount it, into the root image or
    // into the volume over that path.
    if (const Mount* m = mountHolding(impl_->spec, target)) {
      auto destination = withoutTrailingSlash(m->destination);
      if (target == destination)
        fail(ErrorCode::invalidArgument, "cannot copy a file onto the mount point " + m->destination);
      if (m->kind == MountKind::tmpfs)
        fail(ErrorCode::invalidArgument, m->destination + " is a tmpfs mount, which starts empty: cannot copy " +
                                             target.string() + " before the start");
      bool file = false;
      image = m->kind == MountKind::image;
      root = image ? detail::mountImage(m->source, m->options) : detail::mountBind(m->source, m->options, file);
      if (file) fail(ErrorCode::invalidArgument, "cannot copy " + target.string() + " onto the mounted file " + m->destination);
      target = fs::path("/") / target.lexically_relative(destination);
    } else {
      auto made = detail::mountRoot(impl_->rootfsPath());
      root = std::move(made.mount);
      upper = std::move(made.upper);
    }
  }
  std::string parent = target.parent_path().string();

  if (createParents) {
    std::string prefix;
    for (const auto& part : target.parent_path().relative_path()) {
      std::string parentPrefix = prefix.empty() ? "/" : prefix;
      prefix += "/" + part.string();
      if (detail::openInRoot(root.get(), prefix, O_PATH | O_DIRECTORY)) continue;
      Fd dir = detail::openInRoot(root.get(), parentPrefix, O_PATH | O_DIRECTORY);
      if (!dir || (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST))
        failErrno(ErrorCode::internalError, "cannot create " + prefix + " in container " + impl_->spec.id, errno);
    }
  }
  Fd dir = detail::openInRoot(root.get(), parent, O_PATH | O_DIRECTORY);
  if (!dir) failErrno(ErrorCode::notFound, "cannot open " + parent + " in container " + impl_->spec.id, errno);
  Fd in(::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) failErrno(ErrorCode::notFound, "cannot open " + hostFile.string(), errno);
  // An image mounted for the copy alone grows by what it takes first: no growth check sees it.
  if (struct stat source{}; booted && image && ::fstat(in.get(), &source) == 0)
    if (Fd writable(::openat(upper ? upper->get() : root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        writable && !detail::makeRoom(writable.get(), static_cast<std::uint64_t>(source.st_size)))
      fail(ErrorCode::internalError, "cannot write " + target.string() + " in container " + impl_->spec.id +
                                         ": the host has no room for its " + std::to_string(source.st_size >> 20) + " MiB");
  Fd out = openCopyTarget(dir.get(), name, mode & 07777);
  if (!out) failErrno(ErrorCode::internalError, "cannot write " + target.string() + " in container " + impl_->spec.id, errno);
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copyBySendfile(in.get(), out.get(), target)) break;
    if (n < 0) {
      // Neither in-kernel copy applies: plain copy.
      char buffer[1 << 16];
      for (;;) {
        ssize_t r = ::read(in.get(), buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failErrno(ErrorCode::internalError, "cannot read " + hostFile.string(), errno);
        if (r == 0) break;
        for (ssize_t done = 0; done < r;) {
          ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(r - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
          done += w;
        }
      }
      break;
    }
  }
  auto [uid, gid] = owner.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  if (::fchown(out.get(), uid, gid) != 0 || ::fchmod(out.get(), mode & 07777) != 0)
    failErrno(ErrorCode::internalError, "cannot set owner and mode of " + target.string(), errno);
  // A booted container's mounts go away with `root`: its data is on disk before the start.
  if (booted && ::fsync(out.get()) != 0)
    failErrno(ErrorCode::internalError, "cannot write " + target.string(), errno);
}

}  // namespace hostservice::runtime
