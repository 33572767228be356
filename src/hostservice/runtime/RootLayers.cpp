#include "RootLayers.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "Host.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The overlay's own options: none that stores what the image reader does not read (redirects,
// metadata-only copies, an index).
constexpr const char* kOverlayOptions[][2] = {
    {"redirect_dir", "off"}, {"metacopy", "off"}, {"index", "off"}, {"xino", "off"}};

Fd mountOverlay(int lower, int upper, int work, const fs::path& rootfs) {
  Fd context(::fsopen("overlay", FSOPEN_CLOEXEC));
  auto set = [&](const char* key, const std::string& value) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key, value.c_str(), 0) != 0)
      failErrno(ErrorCode::internalError, "cannot mount the root of " + rootfs.string() + " (" + key + ")", errno);
  };
  if (!context) failErrno(ErrorCode::internalError, "cannot mount the root of " + rootfs.string(), errno);
  set("lowerdir", fdPath(lower));
  set("upperdir", fdPath(upper));
  set("workdir", fdPath(work));
  for (const auto& [key, value] : kOverlayOptions) set(key, value);
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    failErrno(ErrorCode::internalError, "cannot mount the root of " + rootfs.string(), errno);
  Fd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
  if (!mount) failErrno(ErrorCode::internalError, "cannot mount the root of " + rootfs.string(), errno);
  return mount;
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

}  // namespace

RootMount mountRoot(const fs::path& rootfs) {
  RootMount root;
  auto lower = ext4::lowerOf(rootfs);
  if (!lower) {
    root.mount = mountImage(rootfs, {});
    root.image = containerImageOf(root.mount.get(), rootfs.string());
    return root;
  }
  Fd below = mountSnapshot(*lower);
  Fd image = mountImage(rootfs, {});
  Fd upper(::openat(image.get(), ext4::kUpperDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd work(::openat(image.get(), ext4::kWorkDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto top = std::make_shared<Fd>(::openat(image.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!upper || !work || !*top)
    failErrno(ErrorCode::internalError, "cannot open the layer directories of " + rootfs.string(), errno);
  root.mount = mountOverlay(below.get(), upper.get(), work.get(), rootfs);
  // The overlay makes its work directory anew at each mount: in a full upper image it has no
  // block for it and mounts read-only. The blocks kept aside for it are given up then (free once
  // committed), and kept aside again where there is room.
  if (struct statvfs mounted{}; ::fstatvfs(root.mount.get(), &mounted) == 0 && (mounted.f_flag & ST_RDONLY)) {
    ::unlinkat(image.get(), kKeptRoom, 0);
    ::syncfs(image.get());
    root.mount = mountOverlay(below.get(), upper.get(), work.get(), rootfs);
  }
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
}

bool overlaySupported() {
  static const bool supported = [] {
    Fd context(::fsopen("overlay", FSOPEN_CLOEXEC));
    if (!context) spdlog::warn("no overlay file system: each container's root is a copy of its image");
    return static_cast<bool>(context);
  }();
  return supported;
}

void makeRoot(const fs::path& rootfs, const fs::path& source, bool layered) {
  // Templates beside the containers' directories, as the removed ones are (never a container's).
  if (layered && overlaySupported()) ext4::makeUpperImage(rootfs, source, rootfs.parent_path().parent_path() / ".templates");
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
