// Growable images on each file system a data directory may lie on: backed on the host but for
// their balloon, sharing no block with another file, overwritten in place, grown while mounted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BusyboxImage.hpp"
#include "Host.hpp"
#include "ImageGrowth.hpp"
#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;
using namespace hostservice::runtime::detail;
using hostservice::runtime::Fd;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// Bytes of `path` that share their blocks with another file (0 where the host cannot tell).
std::uint64_t sharedBytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> buffer(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 512;
  if (!fd || ::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return 0;
  std::uint64_t shared = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) shared += map->fm_extents[i].fe_length;
  return shared;
}

// A setting of the loop device that backs `image` ("" when none does).
std::string loopSetting(const fs::path& image, const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string line;
    if (backing && std::getline(backing, line) && line == image.string()) {
      std::ifstream setting(entry.path() / "loop" / name);
      std::getline(setting, line);
      return line;
    }
  }
  return {};
}

// Whether the host of `path` can do direct I/O on it.
bool directIo(const fs::path& path) {
  return static_cast<bool>(Fd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)));
}

bool noCow(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL);
}

// A small host file system of each kind, 700 MiB: XFS and btrfs loop-mounted from a sparse file,
// overlayfs as inside a container (its upper layer on a tmpfs).
class ImagesOnAHost : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices";
    base_ = runtime_test::makeTempDir("kbhostfs");
    ASSERT_FALSE(base_.empty());
    host_ = base_ / "host";
    fs::create_directories(host_);
    const auto& kind = GetParam();
    if (kind == "xfs" || kind == "btrfs") {
      const auto disk = base_ / "disk.img";
      ASSERT_TRUE(runtime_test::runCommand("truncate -s 700M " + disk.string() + " && mkfs." + kind + " -q " +
                                           (kind == "xfs" ? "-f " : "") + disk.string() + " >/dev/null 2>&1"))
          << "mkfs." << kind;
      ASSERT_TRUE(runtime_test::runCommand("mount -o loop " + disk.string() + " " + host_.string()));
      mounts_.push_back(host_);
    } else {
      const auto memory = kind == "overlay" ? base_ / "memory" : host_;
      fs::create_directories(memory);
      ASSERT_EQ(::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=700m"), 0) << std::strerror(errno);
      mounts_.push_back(memory);
      if (kind == "overlay") {
        for (const char* dir : {"lower", "upper", "work"}) fs::create_directories(memory / dir);
        const auto options = "lowerdir=" + (memory / "lower").string() + ",upperdir=" + (memory / "upper").string() +
                             ",workdir=" + (memory / "work").string();
        ASSERT_EQ(::mount("overlay", host_.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
        mounts_.push_back(host_);
      }
    }
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // A new growable image as volumes and rewritten roots are made, backed on the host.
  fs::path makeImage(const fs::path& image) {
    {
      ext4::Formatter formatter(image, ext4::fittedImageOptions(0, image));
      formatter.close();
    }
    ext4::allocateWhole(image);
    return image;
  }

  bool copiesOnWrite() const { return GetParam() == "btrfs"; }

  fs::path base_, host_;
  std::vector<fs::path> mounts_;
};

}  // namespace

// A new image and its copy each hold on the host only what lies outside their balloon, in
// blocks of their own, which a copy-on-write host overwrites in place; mounted, they grow from
// their balloon.
TEST_P(ImagesOnAHost, AreBackedOutsideTheirBalloonInBlocksOfTheirOwn) {
  const auto image = makeImage(host_ / "volume.img");
  ASSERT_TRUE(ext4::balloonOf(image));
  EXPECT_FALSE(ext4::hasHoles(image));
  const auto held = ext4::heldOnHost(image);
  EXPECT_LT(held, ext4::kImageRoomBytes + 64 * MiB);
  EXPECT_GT(fs::file_size(image), held + 256 * MiB);  // the balloon holds the rest
  if (copiesOnWrite()) EXPECT_TRUE(noCow(image));

  const auto copy = host_ / "copy.img";
  ext4::copyImage(image, copy);
  ext4::allocateWhole(copy);
  EXPECT_FALSE(ext4::hasHoles(copy));
  EXPECT_LT(ext4::heldOnHost(copy), held + 4 * MiB);
  EXPECT_EQ(sharedBytes(copy), 0u);
  EXPECT_EQ(sharedBytes(image), 0u);
  if (copiesOnWrite()) EXPECT_TRUE(noCow(copy));
  EXPECT_TRUE(runtime_test::soundButForItsBalloon(copy));

  {
    Fd mount = mountImage(copy, {});
    ASSERT_TRUE(mount);
    Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto before = ext4::heldOnHost(copy);
    ImageState busy;
    busy.bytesPerSecond = 1ull << 30;
    EXPECT_GT(growMounted(root.get(), busy, ext4::kHostFloorBytes), 0u);
    EXPECT_GT(ext4::heldOnHost(copy), before);
    EXPECT_FALSE(ext4::hasHoles(copy));
    // btrfs makes a buffered write wait for free space it does not need once the host is full.
    if (copiesOnWrite()) EXPECT_EQ(loopSetting(copy, "dio"), "1");
    // The host caches no second copy of what the container's file system caches.
    EXPECT_EQ(loopSetting(copy, "dio"), directIo(copy) ? "1" : "0");
  }
}

// A copy an older version reflinked shares the blocks of its original: XFS unshares just those
// (not the balloon's holes); on btrfs, where the copy would also be copied on write, it is
// refused until rewritten as a file of its own.
TEST_P(ImagesOnAHost, AReflinkedCopyGetsBlocksOfItsOwnAndNoMore) {
  const auto image = makeImage(host_ / "snapshot.img");
  const auto copy = host_ / "rootfs.img";
  {
    Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(in && out);
    if (copiesOnWrite()) {
      int flags = FS_NOCOW_FL;  // as the original, or the host refuses the reflink
      ASSERT_EQ(::ioctl(out.get(), FS_IOC_SETFLAGS, &flags), 0);
    }
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) GTEST_SKIP() << GetParam() << " makes no reflinks";
    auto balloon = ext4::balloonOf(image);
    const auto text = std::to_string(balloon->inode) + " " + std::to_string(balloon->generation);
    ASSERT_EQ(::fsetxattr(out.get(), "user.hostservice.balloon", text.data(), text.size(), 0), 0);
  }
  ASSERT_GT(sharedBytes(copy), 0u);
  const auto held = ext4::heldOnHost(image);
  if (copiesOnWrite()) {
    try {
      ext4::allocateWhole(copy);
      ADD_FAILURE() << "a copy sharing its blocks on btrfs was taken";
    } catch (const hostservice::HostError& e) {
      EXPECT_NE(std::string(e.what()).find("btrfs"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ext4::rewriteForOverwritesInPlace(copy));
    EXPECT_TRUE(noCow(copy));
  }
  ext4::allocateWhole(copy);
  EXPECT_EQ(sharedBytes(copy), 0u);
  EXPECT_FALSE(ext4::hasHoles(copy));
  EXPECT_LT(ext4::heldOnHost(copy), held + 4 * MiB);
  EXPECT_FALSE(ext4::rewriteForOverwritesInPlace(copy));
  EXPECT_TRUE(runtime_test::soundButForItsBalloon(copy));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ImagesOnAHost, ::testing::Values("tmpfs", "xfs", "btrfs", "overlay"),
                         [](const auto& info) { return info.param; });

// An image in the lower layer of an overlay is copied up when it is opened for its mount, never
// under it: what the container writes lands in the upper layer's copy, the lower one unchanged.
TEST(ImagesOnAnOverlay, AreCopiedUpBeforeTheyAreMounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices";
  const auto base = runtime_test::makeTempDir("kboverlay");
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=700m"), 0) << std::strerror(errno);
  for (const char* dir : {"lower", "upper", "work", "merged"}) fs::create_directories(base / dir);
  const auto lower = base / "lower" / "volume.img";
  {
    ext4::Formatter formatter(lower, ext4::fittedImageOptions(0, lower));
    formatter.close();
  }
  ext4::allocateWhole(lower);
  const auto options = "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
                       ",workdir=" + (base / "work").string();
  ASSERT_EQ(::mount("overlay", (base / "merged").c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
  const auto image = base / "merged" / "volume.img";
  {
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    EXPECT_TRUE(fs::exists(base / "upper" / "volume.img"));
    Fd file(::openat(mount.get(), "written", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "data", 4), 4);
    ASSERT_EQ(::fsync(file.get()), 0);
  }
  // Once its mount let go, the journal is written back.
  std::string output;
  for (int i = 0; i < 200 && output.find("Inode:") == std::string::npos; ++i) {
    if (i > 0) ::usleep(25000);
    output.clear();
    ext4::runTool("debugfs", {"-R", "stat /written", image.string()}, output);
  }
  EXPECT_NE(output.find("Inode:"), std::string::npos) << output;
  output.clear();
  ext4::runTool("debugfs", {"-R", "stat /written", lower.string()}, output);
  EXPECT_EQ(output.find("Inode:"), std::string::npos) << output;
  ::umount2((base / "merged").c_str(), MNT_DETACH);
  ::umount2(base.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(base, ec);
}

// A host that cannot do direct I/O (ramfs; tmpfs before 6.6) still mounts images, from a buffered
// device; one that can, writable ones from a direct device. Images made with fast commits, as this
// version makes them, and without, as older ones did, take synced writes and stay sound; a
// read-only snapshot's device stays buffered, so that the host keeps it cached for the next start.
TEST(ImagesOnAnyHost, MountFromADirectDeviceWhereTheHostCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices";
  for (const char* kind : {"ramfs", "tmpfs"}) {
    SCOPED_TRACE(kind);
    const auto base = runtime_test::makeTempDir("kbdirect");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(::mount(kind, base.c_str(), kind, 0, nullptr), 0) << std::strerror(errno);
    const auto made = base / "made.img", older = base / "older.img";
    {
      ext4::FormatterOptions options;
      options.minimumSize = 64 * MiB;
      options.journal = true;
      ext4::Formatter formatter(made, options);
      formatter.close();
    }
    std::string output;
    ASSERT_EQ(ext4::runTool("mke2fs", {"-q", "-F", "-t", "ext4", "-b", "4096", "-O", "^64bit,^metadata_csum,^fast_commit",
                                       older.string(), "16384"}, output), 0) << output;
    for (const auto& [image, fastCommit] : {std::pair{made, true}, std::pair{older, false}}) {
      SCOPED_TRACE(image.filename().string());
      {
        // Written whole: ramfs cannot allocate a file's holes.
        const auto whole = base / "whole.img";
        std::ifstream in(image, std::ios::binary);
        std::ofstream(whole, std::ios::binary) << in.rdbuf();
        fs::rename(whole, image);
      }
      output.clear();
      ext4::runTool("dumpe2fs", {"-h", image.string()}, output);
      EXPECT_EQ(output.find("fast_commit") != std::string::npos, fastCommit) << output;
      {
        Fd mount = mountImage(image, {});
        ASSERT_TRUE(mount);
        EXPECT_EQ(loopSetting(image, "dio"), directIo(image) ? "1" : "0");
        Fd file(::openat(mount.get(), "synced", O_WRONLY | O_CREAT | O_DSYNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        const std::string block(8192, 'x');
        for (int i = 0; i < 16; ++i) ASSERT_EQ(::write(file.get(), block.data(), block.size()), 8192);
      }
      // The device detaches once its file system is unmounted.
      for (int i = 0; i < 200 && !loopSetting(image, "dio").empty(); ++i) ::usleep(25000);
      output.clear();
      EXPECT_EQ(ext4::runTool("e2fsck", {"-fn", image.string()}, output), 0) << output;
      {
        Fd mount = mountSnapshot(image);
        ASSERT_TRUE(mount);
        Fd synced(::openat(mount.get(), "synced", O_RDONLY | O_CLOEXEC));
        struct stat st{};
        ASSERT_EQ(::fstat(synced.get(), &st), 0);
        EXPECT_EQ(st.st_size, 16 * 8192);
        EXPECT_EQ(loopSetting(image, "dio"), "0");
      }
    }
    ::umount2(base.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
}
