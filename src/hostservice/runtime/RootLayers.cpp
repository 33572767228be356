#include "RootLayers.hpp"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Host.hpp"
#include "ImageGrowth.hpp"
#include "hostservice/runtime/LoopDevice.hpp"
#include "hostservice/runtime/Runtime.hpp"
#include "hostservice/runtime/MountNamespace.hpp"
#include "hostservice/ext4/Ext4.hpp"
#include "hostservice/detail/InTree.hpp"
#include "hostservice/detail/Whiteouts.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

namespace {

// The overlay's own options: none that stores what the image reader does not read (redirects,
// metadata-only copies, an index).
constexpr const char* kOverlayOptions[][2] = {
    {"redirect_dir", "off"}, {"metacopy", "off"}, {"index", "off"}, {"xino", "off"}};

// What the kernel logged on a file system context, where it logged anything: "; kernel: …".
std::string kernelSays(int context) {
  std::string said;
  char line[512];
  for (ssize_t n; (n = ::read(context, line, sizeof line - 1)) > 0;) {
    line[n] = '\0';
    said += said.empty() ? "; kernel: " : "; ";
    said += line;
  }
  return said;
}

// The overlay's lower layers as its option names them: the images of `stack` (top first) are
// mounted at "0", "1", …; each but the last is an upper image, its layer in its upper directory.
// Short, for the kernels that take at most 256 bytes for an option.
std::string lowerDirs(std::size_t stack) {
  std::string dirs;
  for (std::size_t i = 0; i < stack; ++i) {
    if (i > 0) dirs += ':';
    dirs += std::to_string(i);
    if (i + 1 < stack) dirs += std::string("/") + ext4::kUpperDirectory;
  }
  return dirs;
}

// The overlay of the upper directory `upper` and work directory `work` of one mounted image
// over the layers `lowers` (lowerDirs), all named from the caller's working directory.
Fd createOverlay(const std::string& lowers, const std::string& upper, const std::string& work, const std::string& what) {
  Fd context(::fsopen("overlay", FSOPEN_CLOEXEC));
  if (!context) failErrno(ErrorCode::internalError, "cannot mount " + what, errno);
  auto refused = [&](const std::string& step) {
    int error = errno;
    throw HostError(ErrorCode::internalError,
                    "cannot mount " + what + step + ": " + std::strerror(error) + kernelSays(context.get()));
  };
  auto set = [&](const char* key, const char* value) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key, value, 0) != 0) refused(std::string(" (") + key + ")");
  };
  set("lowerdir", lowers.c_str());
  set("upperdir", upper.c_str());
  set("workdir", work.c_str());
  for (const auto& [key, value] : kOverlayOptions) set(key, value);
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) refused("");
  Fd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
  if (!mount) refused("");
  return mount;
}

// The images of `stack`, mounted read-only.
std::vector<Fd> mountLowers(const std::vector<fs::path>& stack) {
  std::vector<Fd> lowers;
  for (const auto& image : stack) lowers.push_back(mountSnapshot(image));
  return lowers;
}

// Attaches `lowers` at "0", "1", … of the directory `at` (a descriptor).
void attachLowers(std::vector<Fd> lowers, int at, const std::string& what) {
  for (std::size_t i = 0; i < lowers.size(); ++i) {
    const auto name = std::to_string(i);
    if (::mkdirat(at, name.c_str(), 0700) != 0 ||
        ::move_mount(lowers[i].get(), "", at, name.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      failErrno(ErrorCode::internalError, "cannot attach the layers of " + what, errno);
  }
}

bool mountedReadOnly(int mount) {
  struct statvfs mounted{};
  return ::fstatvfs(mount, &mounted) == 0 && (mounted.f_flag & ST_RDONLY);
}

// Blocks of the upper image, beside its layer directories, that the overlay's work directory
// may take when the image is full.
constexpr const char* kKeptRoom = "kept-room";
constexpr off_t kKeptRoomBytes = 64 << 10;

void keepRoom(int image) {
  Fd room(::openat(image, kKeptRoom, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!room) return;
  if (struct stat st{}; ::fstat(room.get(), &st) == 0 && st.st_blocks * 512 >= kKeptRoomBytes) return;
  if (::fallocate(room.get(), 0, 0, kKeptRoomBytes) != 0) ::unlinkat(image, kKeptRoom, 0);
}

// The overlay of the upper image mounted at `image` over the snapshot stack `lowers` (top
// first). Older kernels (6.1 among them) take an overlay's layers only from mounts attached in
// the caller's mount namespace, never from detached ones: they are attached for the overlay's
// making alone, on a scratch tmpfs over the container's folder, in a mount namespace of its own
// that goes with it. The overlay keeps private clones of them.
Fd mountOverlay(const std::vector<fs::path>& lowers, int image, const fs::path& rootfs) {
  Fd mount;
  const std::string what = "the root of " + rootfs.string();
  const auto upper = std::string("image/") + ext4::kUpperDirectory;
  const auto work = std::string("image/") + ext4::kWorkDirectory;
  auto mounted = mountLowers(lowers);
  inPrivateMountNamespace([&] {
    Fd scratch = mountTmpfs({});
    const auto folder = rootfs.parent_path();
    if (::move_mount(scratch.get(), "", AT_FDCWD, folder.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        ::fchdir(scratch.get()) != 0 || ::mkdirat(scratch.get(), "image", 0700) != 0)
      failErrno(ErrorCode::internalError, "cannot make the mount folder of " + what, errno);
    attachLowers(std::move(mounted), scratch.get(), what);
    if (::move_mount(image, "", scratch.get(), "image", MOVE_MOUNT_F_EMPTY_PATH) != 0)
      failErrno(ErrorCode::internalError, "cannot attach the layers of " + what, errno);
    mount = createOverlay(lowerDirs(lowers.size()), upper, work, what);
    // The overlay makes its work directory anew at each mount: in a full upper image it has no
    // block for it and mounts read-only. The blocks kept aside for it are given up then (free
    // once committed), and kept aside again where there is room.
    if (mountedReadOnly(mount.get())) {
      ::unlinkat(image, kKeptRoom, 0);
      ::syncfs(image);
      mount = createOverlay(lowerDirs(lowers.size()), upper, work, what);
    }
  });
  return mount;
}

}  // namespace

RootMount mountRoot(const fs::path& rootfs) try {
  RootMount root;
  auto lower = ext4::lowerOf(rootfs);
  if (!lower) {
    root.mount = mountImage(rootfs, {});
    root.image = containerImageOf(root.mount.get(), rootfs.string());
    return root;
  }
  Fd image = mountImage(rootfs, {});
  Fd upper(::openat(image.get(), ext4::kUpperDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd work(::openat(image.get(), ext4::kWorkDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto top = std::make_shared<Fd>(::openat(image.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!upper || !work || !*top)
    failErrno(ErrorCode::internalError, "cannot open the layer directories of " + rootfs.string(), errno);
  root.mount = mountOverlay(ext4::layerStack(*lower), image.get(), rootfs);
  keepRoom(image.get());
  root.image = containerImageOf(image.get(), rootfs.string());
  if (root.image) {
    // Files of the overlay show its device, or one of their layer's: they are told by its mount.
    struct statx sx{};
    if (::statx(root.mount.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
      root.image->mountId = sx.stx_mnt_id;
    struct stat st{};
    if (::fstat(root.mount.get(), &st) == 0) root.image->overlayDevice = st.st_dev;
    root.image->upper = top;
  }
  root.upper = std::move(top);
  return root;
} catch (const std::exception& e) {
  spdlog::error("{}", e.what());
  throw;
}

namespace {

std::mutex overlayCheckMutex;
// Once checked: why the kernel refuses a container's root as an overlay, if it does.
std::optional<std::optional<std::string>> overlayRefusal;

// A small image of the tree `tree`, as the image store and the upper images make them.
fs::path smallImage(const fs::path& scratch, const std::string& name, const fs::path& tree) {
  constexpr std::uint64_t kBlocks = 2048;
  auto image = scratch / (name + ".ext4");
  ext4::createImageFile(image, kBlocks * ext4::kBlockSize);
  ext4::FormatterOptions options;
  options.journal = true;
  ext4::makeFileSystem(image, options, kBlocks, tree);
  return image;
}

}  // namespace

std::optional<std::string> rootOverlayRefusal(const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::optional<std::string> refusal;
  try {
    fs::create_directories(scratch / "lower");
    fs::create_directories(scratch / "upper" / ext4::kUpperDirectory);
    fs::create_directories(scratch / "upper" / ext4::kWorkDirectory);
    std::ofstream(scratch / "lower" / "below") << "below";
    auto lower = smallImage(scratch, "lower", scratch / "lower");
    auto upper = smallImage(scratch, "upper", scratch / "upper");
    ext4::allocateWhole(upper);
    Fd image = mountImage(upper, {});
    Fd overlay = mountOverlay({lower}, image.get(), upper);
    // The lower layer shows through, and a write lands in the upper one.
    Fd below(::openat(overlay.get(), "below", O_RDONLY | O_CLOEXEC));
    Fd written(::openat(overlay.get(), "written", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    Fd landed(::openat(image.get(), (std::string(ext4::kUpperDirectory) + "/written").c_str(), O_RDONLY | O_CLOEXEC));
    if (!below || !written || !landed) failErrno(ErrorCode::internalError, "the overlay does not show its layers", errno);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  fs::remove_all(scratch, ec);
  return refusal;
}

bool overlaySupported(const fs::path& scratch) {
  std::lock_guard lock(overlayCheckMutex);
  if (!overlayRefusal) {
    overlayRefusal = rootOverlayRefusal(scratch);
    if (*overlayRefusal)
      spdlog::warn("each container's root is a copy of its image: this kernel refuses an overlay root: {}", **overlayRefusal);
  }
  return !*overlayRefusal;
}

std::optional<std::optional<std::string>> setRootOverlayRefusalForTesting(std::optional<std::optional<std::string>> refusal) {
  std::lock_guard lock(overlayCheckMutex);
  return std::exchange(overlayRefusal, std::move(refusal));
}

namespace {

// A whole image at `to` of what the stack of `from` shows, for a root that cannot stand on it.
void flattenStack(const fs::path& from, const fs::path& to) {
  std::uint64_t content = 0;
  for (const auto& layer : ext4::layerStack(from)) content += ext4::heldOnHost(layer);
  try {
    ext4::Formatter formatter(to, ext4::fittedImageOptions(content, to));
    formatter.copyFrom(from);
    formatter.close();
  } catch (...) {
    std::error_code ignored;
    fs::remove(to, ignored);
    throw;
  }
}

}  // namespace

void makeRoot(const fs::path& rootfs, const fs::path& source, bool layered) {
  // Templates beside the containers' directories, as the removed ones are (never a container's).
  const auto containers = rootfs.parent_path().parent_path();
  if (layered && overlaySupported(containers / kOverlayCheckFolder))
    // Small at first where its mounts may be resized: it grows past its span as it is written.
    ext4::makeUpperImage(rootfs, source, containers / ".templates", onlineGrowth());
  else if (ext4::lowerOf(source)) flattenStack(source, rootfs);
  else ext4::copyImage(source, rootfs);
  // Backed whole on the host, at its content and a little room (a copy of a large sparse
  // snapshot is shrunk first); it grows while it runs. One that cannot be backed holds nothing
  // yet: it goes, with what the host gave it.
  try {
    ext4::fitImage(rootfs);
  } catch (...) {
    std::error_code ignored;
    fs::remove(rootfs, ignored);
    throw;
  }
}

}  // namespace hostservice::runtime::detail

namespace hostservice::runtime {

namespace {

// Marks each directory below `upper` that the overlay made opaque ("trusted.overlay.opaque") with
// "user.overlay.opaque" too, which an overlay mounted with userxattr reads instead. The walk
// holds the directory it is in, goes down by a name (no link followed, no mount crossed) and up
// by "..", which must be the directory it came from; a level keeps the names left to visit in it.
void markOpaqueForUserxattr(int upper, const std::string& what) {
  const auto trusted = hostservice::detail::kOverlayOpaque[0], user = hostservice::detail::kOverlayOpaque[1];
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> pending;  // subdirectories not visited yet
  };
  auto fail = [&](const std::string& doing) { detail::failErrno(ErrorCode::internalError, doing + " in " + what, errno); };
  // Marks `dir` where it is opaque; gives it as a level.
  auto visit = [&](int dir) {
    struct stat st{};
    if (::fstat(dir, &st) != 0) fail("cannot read a directory");
    char value[2];
    if (::fgetxattr(dir, trusted, value, sizeof value) == 1 && value[0] == 'y' && ::fsetxattr(dir, user, "y", 1, 0) != 0)
      fail("cannot mark a directory opaque");
    Level level{st.st_dev, st.st_ino, {}};
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) fail("cannot list a directory");
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (entry->d_type == DT_DIR && name != "." && name != "..") level.pending.emplace_back(name);
    }
    ::closedir(listing);
    return level;
  };
  Fd here(::openat(upper, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here) fail("cannot open the upper directory");
  std::vector<Level> levels{visit(here.get())};
  while (!levels.empty()) {
    auto& level = levels.back();
    if (!level.pending.empty()) {
      const auto name = std::move(level.pending.back());
      level.pending.pop_back();
      Fd below(hostservice::detail::openInTree(here.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                               RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS));
      if (!below) fail("cannot open " + name);
      levels.push_back(visit(below.get()));
      here = std::move(below);
      continue;
    }
    levels.pop_back();
    if (levels.empty()) break;
    Fd above(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!above || ::fstat(above.get(), &st) != 0) fail("cannot go up a directory");
    if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
      errno = ESTALE;  // moved while it was walked
      fail("cannot go up a directory");
    }
    here = std::move(above);
  }
}

}  // namespace

bool rootOverlaySupported(const std::filesystem::path& containers) {
  return detail::overlaySupported(containers / detail::kOverlayCheckFolder);
}

void writeThroughOverlay(const std::filesystem::path& image, const std::filesystem::path& folder,
                         const std::function<void(const std::filesystem::path&)>& job) {
  namespace fs = std::filesystem;
  auto stack = ext4::layerStack(image);
  if (stack.size() < 2) throw HostError(ErrorCode::invalidArgument, image.string() + " is no upper image");
  stack.erase(stack.begin());
  const std::string what = "the layers of " + image.string();
  std::error_code ignored;
  fs::remove_all(folder, ignored);  // what a cut-short making left
  fs::create_directories(folder);
  // The mounts are made in a mount namespace of their own, and end with it.
  inPrivateMountNamespace([&] {
    Fd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) detail::failErrno(ErrorCode::internalError, "cannot open " + image.string(), errno);
    Fd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at || ::fchdir(at.get()) != 0) detail::failErrno(ErrorCode::internalError, "cannot enter " + folder.string(), errno);
    ::mkdirat(at.get(), "image", 0700);
    ::mkdirat(at.get(), "root", 0700);
    std::string devicePath;
    Fd device = attachLoop(backing.get(), devicePath);
    if (::mount(devicePath.c_str(), "image", "ext4", MS_NOATIME, nullptr) != 0)
      detail::failErrno(ErrorCode::internalError, "cannot mount " + image.string(), errno);
    device = Fd();
    try {
      detail::attachLowers(detail::mountLowers(stack), at.get(), what);
      {
        // Closed once attached: an open one would keep the overlay from its unmount.
        Fd overlay = detail::createOverlay(detail::lowerDirs(stack.size()), std::string("image/") + ext4::kUpperDirectory,
                                           std::string("image/") + ext4::kWorkDirectory, what);
        if (::move_mount(overlay.get(), "", at.get(), "root", MOVE_MOUNT_F_EMPTY_PATH) != 0)
          detail::failErrno(ErrorCode::internalError, "cannot attach " + what, errno);
      }
      job(folder / "root");
      if (::umount2("root", 0) != 0) detail::failErrno(ErrorCode::internalError, "cannot unmount " + what, errno);
      {
        Fd upper(::open((std::string("image/") + ext4::kUpperDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!upper) detail::failErrno(ErrorCode::internalError, "cannot open the upper directory of " + image.string(), errno);
        markOpaqueForUserxattr(upper.get(), image.string());
      }
      if (::umount2("image", 0) != 0)
        detail::failErrno(ErrorCode::internalError, "cannot unmount " + image.string(), errno);
    } catch (...) {
      ::umount2("root", MNT_DETACH);
      ::umount2("image", MNT_DETACH);
      throw;
    }
  });
  // Its file system was closed by the unmount; anything else is no image to hand out.
  Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto sb = fd ? ext4::readSuperblock(fd.get()) : std::nullopt;
  if (!sb || sb->errors || sb->needsRecovery)
    throw HostError(ErrorCode::internalError, image.string() + " was not left clean by its unmount");
  fs::remove_all(folder, ignored);
}

}  // namespace hostservice::runtime
