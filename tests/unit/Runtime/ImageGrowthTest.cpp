// Images that grow on demand while mounted, backed whole on the host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "BusyboxImage.hpp"
#include "Host.hpp"
#include "ImageGrowth.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;
using namespace hostservice::runtime::detail;
using hostservice::runtime::Fd;

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
}  // namespace

TEST(ImageGrowth, WhenAndHowMuchAnImageGrows) {
  struct Case {
    const char* what;
    ImageState image;
    std::uint64_t hostAvailable;
    std::uint64_t expected;
  };
  const std::uint64_t roomy = 100 * GiB;
  const Case cases[] = {
      {"room enough: no growth", {200 * MiB, 100 * MiB, 0}, roomy, 0},
      {"below the low water: to twice it", {200 * MiB, 40 * MiB, 0}, roomy, 128 * MiB - 40 * MiB},
      {"nearly full: at least the low water", {200 * MiB, 0, 0}, roomy, 128 * MiB},
      {"a large image keeps a sixteenth free", {16 * GiB, 512 * MiB, 0}, roomy, 2 * GiB - 512 * MiB},
      {"a fast writer: half a second ahead", {1 * GiB, 600 * MiB, 2 * GiB}, roomy, 2 * GiB - 600 * MiB},
      {"the low water has a ceiling", {1 * GiB, 0, 64 * GiB}, roomy, 8 * GiB},
      {"the host keeps its floor", {200 * MiB, 10 * MiB, 0}, kHostFloorBytes + 50 * MiB, 50 * MiB},
      {"whole MiB only", {200 * MiB, 10 * MiB, 0}, kHostFloorBytes + 50 * MiB + 4095, 50 * MiB},
      {"a host at its floor gives nothing", {200 * MiB, 10 * MiB, 0}, kHostFloorBytes, 0},
      {"a host below its floor gives nothing", {200 * MiB, 10 * MiB, 0}, 10 * MiB, 0},
      {"up to its limit", {200 * MiB, 10 * MiB, 0, 220 * MiB}, roomy, 20 * MiB},
      {"at its limit: no growth", {220 * MiB, 10 * MiB, 0, 220 * MiB}, roomy, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(growthFor(c.image, c.hostAvailable, kHostFloorBytes), c.expected);
  }
}

TEST(ImageGrowth, RoomBeforeAMount) {
  struct Case {
    const char* what;
    std::uint64_t hostAvailable;
    std::uint64_t hostSize;
    bool online;
    std::uint64_t expected;
  };
  const std::uint64_t big = 250 * GiB;
  const Case cases[] = {
      {"growing while mounted: a little room", 100 * GiB, big, true, ext4::kImageRoomBytes},
      {"else a sixteenth of what the host has beyond its floor", kHostFloorBytes + 32 * GiB, big, false, 2 * GiB},
      {"no more than 4 GiB", 100 * GiB, big, false, 4 * GiB},
      {"a large host nearly full keeps giving a sixteenth", kHostFloorBytes + 3 * GiB, big, false, 192 * MiB},
      {"1 GiB on a small host", kHostFloorBytes + 3 * GiB, 4 * GiB, false, 1 * GiB},
      {"two thirds of a small host's spare", kHostFloorBytes + 600 * MiB, 1 * GiB, false, 400 * MiB},
      {"a little room at the least", kHostFloorBytes + 100 * MiB, big, false, ext4::kImageRoomBytes},
      {"a full host: a little room still asked for", 0, 1 * GiB, false, ext4::kImageRoomBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(startRoomFor(c.hostAvailable, c.hostSize, c.online), c.expected);
  }
}

TEST(ImageGrowth, LooksComeSoonerNearTheLowWater) {
  using std::chrono::milliseconds;
  const milliseconds longest(250);
  // The fastest writer takes 1 ms for each 4 MiB above half the low water.
  EXPECT_EQ(pollDelayFor(10 * GiB, 64 * MiB, longest), longest);
  EXPECT_EQ(pollDelayFor(32 * MiB + 400 * MiB, 64 * MiB, longest), milliseconds(97));
  EXPECT_EQ(pollDelayFor(40 * MiB, 64 * MiB, longest), milliseconds(1));
  EXPECT_EQ(pollDelayFor(0, 64 * MiB, longest), milliseconds(1));
}

TEST(ImageGrowth, WhenAndHowMuchAnImageGivesBack) {
  struct Case {
    const char* what;
    ImageState image;  // held on the host, free, rate
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a new image's room: nothing", {190 * MiB, 128 * MiB, 0}, 0},
      {"free within the slack beyond what it keeps: nothing", {400 * MiB, 128 * MiB + 256 * MiB, 0}, 0},
      {"just beyond the slack: down to its room", {401 * MiB, 128 * MiB + 257 * MiB, 0}, 257 * MiB},
      {"2 GiB written and removed: all but its room", {2700 * MiB, 2640 * MiB, 0}, 2640 * MiB - 128 * MiB},
      {"a large image keeps a seventh of what it uses", {14 * GiB + 4 * GiB + MiB, 4 * GiB + MiB, 0}, 2 * GiB + MiB},
      {"a large image with twice what it keeps: nothing", {14 * GiB + 4 * GiB, 4 * GiB, 0}, 0},
      {"a writer keeps twice its half second", {3 * GiB, 2900 * MiB, 1 * GiB}, 2900 * MiB - 1 * GiB},
      {"a fast writer keeps all its room", {3 * GiB, 2900 * MiB, 3 * GiB}, 0},
      {"what it keeps has a ceiling", {40 * GiB, 30 * GiB, 64 * GiB}, 30 * GiB - 8 * GiB},
      {"whole MiB only", {2700 * MiB + 4095, 2640 * MiB + 4095, 0}, 2640 * MiB - 128 * MiB},
      {"more free than held (a torn read): by what is free", {100 * MiB, 2 * GiB, 0}, 2 * GiB - 128 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(giveBackFor(c.image), c.expected);
  }
}

// Growth stops where give-back would not start, and give-back where growth would not: an image
// left alone neither grows nor gives back in turn.
TEST(ImageGrowth, GrowthAndGiveBackDoNotUndoEachOther) {
  const std::uint64_t roomy = 1000 * GiB;
  for (std::uint64_t used : {10 * MiB, 200 * MiB, 1 * GiB, 5 * GiB, 40 * GiB, 200 * GiB})
    for (std::uint64_t rate : {std::uint64_t{0}, 100 * MiB, 1 * GiB, 6 * GiB})
      for (std::uint64_t free : {std::uint64_t{0}, 32 * MiB, 100 * MiB, 1 * GiB, 20 * GiB}) {
        SCOPED_TRACE(testing::Message() << "used " << (used >> 20) << " MiB, rate " << (rate >> 20)
                                        << " MiB/s, free " << (free >> 20) << " MiB");
        const ImageState start{used + free, free, rate};
        ImageState grown = start;
        const auto growth = growthFor(start, roomy, kHostFloorBytes);
        grown.sizeBytes += growth;
        grown.freeBytes += growth;
        if (growth > 0) EXPECT_EQ(giveBackFor(grown), 0u) << "gives back what it grew by";
        ImageState given = grown;
        const auto back = giveBackFor(grown);
        given.sizeBytes -= back;
        given.freeBytes -= back;
        if (back > 0) {
          EXPECT_EQ(growthFor(given, roomy, kHostFloorBytes), 0u) << "grows again at once";
          EXPECT_GE(given.freeBytes, ext4::kImageRoomBytes);
        }
        EXPECT_EQ(giveBackFor(given), 0u);
      }
}

TEST(ImageGrowth, AnImageThatCannotGrowIsLookedAtLessAndLessOften) {
  using std::chrono::milliseconds;
  const milliseconds longest(250);
  std::vector<milliseconds> waits;
  for (milliseconds wait{0}; waits.size() < 10;) waits.push_back(wait = backOffAfter(wait, longest));
  const std::vector<milliseconds> expected{milliseconds(2),  milliseconds(4),   milliseconds(8),  milliseconds(16),
                                           milliseconds(32), milliseconds(64),  milliseconds(128), longest,
                                           longest,          longest};
  EXPECT_EQ(waits, expected);
  // Ten seconds of a stuck image: a few dozen looks, not thousands.
  milliseconds total{0}, wait{0};
  int looks = 0;
  for (; total < std::chrono::seconds(10); ++looks) total += wait = backOffAfter(wait, longest);
  EXPECT_LE(looks, 48);
}

// A preallocation takes its room once: what it allocated is no writer's rate.
TEST(ImageGrowth, WhatAPreallocationTookIsNoWritersRate) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::uint64_t taken, preallocated;
    microseconds elapsed;
    std::uint64_t lastRate, expected;
  };
  const Case cases[] = {
      {"a writer: what it took in the time", 512 * MiB, 0, microseconds(500'000), 0, 1 * GiB},
      {"a 2 GiB preallocation between two looks: no rate", 2 * GiB, 2 * GiB, microseconds(20'000), 0, 0},
      {"a preallocation beside a writer: the writer's rate", 2 * GiB + 100 * MiB, 2 * GiB, microseconds(100'000), 0,
       1000 * MiB},
      {"noted more than was taken yet: no rate", 100 * MiB, 2 * GiB, microseconds(10'000), 0, 0},
      {"a pause: half the last rate", 0, 0, microseconds(10'000), 1 * GiB, 512 * MiB},
      {"a preallocation after a writer: half its last rate", 2 * GiB, 2 * GiB, microseconds(10'000), 1 * GiB,
       512 * MiB},
      {"no time passed", 1 * GiB, 0, microseconds(0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(writeRateFor(c.taken, c.preallocated, c.elapsed, c.lastRate), c.expected);
  }
}

TEST(ImageGrowth, FailureNamesEveryFileSystemWithErrors) {
  EXPECT_EQ(failureText({}), "");
  EXPECT_EQ(failureText({"/"}),
            "the file system at / reported errors: writes to it may have been lost and it may have turned read-only");
  EXPECT_EQ(failureText({"/", "/data", "/cache"}),
            "the file systems at /, /data, /cache reported errors: writes to them may have been lost and they may have "
            "turned read-only");
}

namespace {

bool runShell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::uint64_t freeOf(int fd) {
  struct statvfs st{};
  EXPECT_EQ(::fstatvfs(fd, &st), 0);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A chunk of data that can be made again from its number.
std::vector<char> chunk(std::uint32_t number, std::size_t size) {
  std::mt19937_64 random(number);
  std::vector<char> data(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto word = random();
    std::memcpy(data.data() + i, &word, 8);
  }
  return data;
}

// Waits until no loop device holds `image` any more (its last mount let go; a loaded machine
// takes seconds).
void waitForRelease(const fs::path& image) {
  for (int i = 0; i < 800; ++i) {
    bool held = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
      std::ifstream in(entry.path() / "loop" / "backing_file");
      std::string line;
      if (in && std::getline(in, line) && line == image.string()) held = true;
    }
    if (!held) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << image << " is still attached";
}

// A small tmpfs as the host's disk.
class GrowthOnAHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices";
    char pattern[] = "/tmp/kbgrowXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    host_ = pattern;
    if (!tmpfs_) return;
    ASSERT_EQ(::mount("tmpfs", host_.c_str(), "tmpfs", 0, "size=512m"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(host_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (mounted_) ::rmdir(host_.c_str());
    else if (!host_.empty()) fs::remove_all(host_, ec);
  }
  // A new growable image on the host (up to `limit`, 0: the host's size), backed whole.
  fs::path newImage(const std::string& name, std::uint64_t limit = 0) {
    const auto image = host_ / name;
    ext4::Formatter formatter(image, ext4::fittedImageOptions(0, image, limit));
    formatter.close();
    ext4::allocateWhole(image);
    return image;
  }
  // One that spans 160 MiB at first and grows past that by resize, up to the host's size.
  fs::path newResizingImage(const std::string& name) {
    const auto image = host_ / name;
    ext4::Formatter formatter(image, ext4::fittedImageOptions(0, image, 0, true, 128 * MiB));
    formatter.close();
    ext4::allocateWhole(image);
    return image;
  }
  fs::path host_;
  bool tmpfs_ = true;  // else a directory on the machine's own disk
  bool mounted_ = false;
};

// The machine's disk as the host: room for more than a small tmpfs holds.
class GiveBackOnADisk : public GrowthOnAHost {
 protected:
  GiveBackOnADisk() { tmpfs_ = false; }
};

// Writes `count` chunks from number `first` to `file`, growing the image mounted at `root` after
// each; gives how many went in.
std::uint32_t writeGrowing(int root, int file, std::uint32_t first, std::uint32_t count, std::size_t size) {
  std::uint32_t n = 0;
  for (; n < count; ++n) {
    auto data = chunk(first + n, size);
    if (::write(file, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
    growMounted(root, ImageState{}, kHostFloorBytes);
  }
  EXPECT_EQ(::fsync(file), 0);
  return n;
}

// Reads `count` chunks from number `first` back from `file` at `offset` and compares them.
void expectChunks(int file, off_t offset, std::uint32_t first, std::uint32_t count, std::size_t size) {
  std::vector<char> read(size);
  for (std::uint32_t n = 0; n < count; ++n) {
    ASSERT_EQ(::pread(file, read.data(), size, offset + static_cast<off_t>(n * size)), static_cast<ssize_t>(size));
    ASSERT_TRUE(read == chunk(first + n, size)) << "chunk " << first + n;
  }
}

}  // namespace

// Written at once and grown from its balloon after each write, an image takes what the host has
// beyond its floor; past that its writes fail with ENOSPC and everything accepted before reads
// back, its file system sound. One that spans less than the host grows past its span once its
// balloon is empty, its new tail allocated on the host before the file system has it.
TEST_F(GrowthOnAHost, GrowsUntilTheHostFloorThenRefusesWritesAndLosesNothing) {
  struct Case {
    const char* what;
    bool resizes;
  };
  std::string skipped;
  for (const auto& c : {Case{"spanning the host", false}, Case{"spanning 160 MiB, resized past it", true}}) {
  SCOPED_TRACE(c.what);
  // The kernel resizes a mounted file system only for a caller with CAP_SYS_RESOURCE.
  if (c.resizes && !onlineGrowth()) {
    skipped = std::string("the case ") + c.what + " needs a kernel that resizes a mounted image for this caller";
    continue;
  }
  const auto image = host_ / "volume.img";
  {
    ext4::Formatter formatter(image, ext4::fittedImageOptions(0, image, 0, c.resizes, 128 * MiB));
    formatter.close();
  }
  ASSERT_TRUE(ext4::balloonOf(image));
  ext4::allocateWhole(image);
  EXPECT_FALSE(ext4::hasHoles(image));
  const auto startHeld = ext4::heldOnHost(image);
  EXPECT_LT(startHeld, ext4::kImageRoomBytes + 64 * MiB);
  const auto startSpan = fs::file_size(image);
  if (c.resizes) {
    EXPECT_EQ(startSpan, ext4::imageSizeFor(0));
    Fd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ext4::growthLimitOf(file.get()), 512 * MiB);
  }

  constexpr std::size_t kChunk = 8 * MiB;
  std::uint32_t accepted = 0;
  int failure = 0;
  {
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd file(::openat(root.get(), "data", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    for (std::uint32_t n = 0; n < 200 && failure == 0; ++n) {
      auto data = chunk(n, kChunk);
      ssize_t written = ::write(file.get(), data.data(), data.size());
      if (written != static_cast<ssize_t>(data.size())) {
        failure = written < 0 ? errno : ENOSPC;
        // What part of the chunk went in stays; the file is cut back to whole chunks.
        ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(accepted) * kChunk), 0);
        break;
      }
      ++accepted;
      growMounted(root.get(), ImageState{}, kHostFloorBytes);
    }
    ASSERT_EQ(::fsync(file.get()), 0);
    EXPECT_FALSE(ext4::hasHoles(image));
    Fd hostDir(::open(host_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_GE(freeOf(hostDir.get()) + MiB, kHostFloorBytes);
    // The file system spans its whole file.
    Fd imageFile(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    const auto sb = ext4::readSuperblock(imageFile.get());
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->blockCount * sb->blockSize, fs::file_size(image));
    if (c.resizes) {
      // Its balloon given whole, then grown past its span: the host holds every block of it.
      EXPECT_GT(fs::file_size(image), startSpan + 150 * MiB);
      EXPECT_GE(ext4::heldOnHost(image), fs::file_size(image));
    }
  }
  EXPECT_EQ(failure, ENOSPC);
  EXPECT_GT(ext4::heldOnHost(image), startHeld + 150 * MiB);
  // 512 MiB less the floor, the journal and metadata.
  EXPECT_GE(accepted * kChunk, 300 * MiB);

  waitForRelease(image);
  std::string checked;
  EXPECT_TRUE(ext4::checkedSound(image, checked)) << checked;
  {
    Fd mount = mountImage(image, {"ro"});
    Fd file(::openat(mount.get(), "data", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    std::vector<char> read(kChunk);
    for (std::uint32_t n = 0; n < accepted; ++n) {
      ASSERT_EQ(::pread(file.get(), read.data(), kChunk, static_cast<off_t>(n) * kChunk), static_cast<ssize_t>(kChunk));
      ASSERT_TRUE(read == chunk(n, kChunk)) << "chunk " << n;
    }
  }
  waitForRelease(image);
  fs::remove(image);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// An image that grows past its span by resize, its balloon all but given, mounted where mounts
// cannot be resized: it gets its room before the mount, within its limit, every new block
// allocated on the host. Where they can be, it grows while mounted and is left as it is.
TEST_F(GrowthOnAHost, AnImageThatResizesGetsItsRoomBeforeAMountWhereItsMountsCannotBe) {
  const auto image = newResizingImage("root.img");
  ASSERT_TRUE(ext4::balloonOf(image));
  const auto start = fs::file_size(image);
  ASSERT_LT(start, 512 * MiB);
  {
    // Its room written, not grown.
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    Fd file(::openat(mount.get(), "data", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const auto room = freeOf(mount.get());
    for (std::uint32_t n = 0; (n + 1) * 8 * MiB + 16 * MiB < room; ++n) {
      auto data = chunk(n, 8 * MiB);
      ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(::fsync(file.get()), 0);
  }
  waitForRelease(image);
  ASSERT_EQ(fs::file_size(image), start);
  const auto held = ext4::heldOnHost(image);
  backImage(image.string(), false);  // read-only: nothing to give
  EXPECT_EQ(fs::file_size(image), start);
  backImage(image.string(), true);
  if (onlineGrowth()) {
    EXPECT_EQ(fs::file_size(image), start);
  } else {
    EXPECT_GE(fs::file_size(image), start + 96 * MiB);
    EXPECT_LE(fs::file_size(image), 512 * MiB);
  }
  // Its new tail allocated whole; the holes are its balloon's.
  EXPECT_EQ(ext4::heldOnHost(image) - held, fs::file_size(image) - start);
  Fd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(runtime_test::soundButForItsBalloon(image));
  const auto sb = ext4::readSuperblock(file.get());
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->blockCount * sb->blockSize, fs::file_size(image));
}

// A balloon that gave every block to its file system is sound; a repair, which clears it, leaves
// the image naming none, within its limit still.
TEST_F(GrowthOnAHost, ABalloonThatGaveEverythingIsSoundAndARepairLeavesTheImageWithoutIt) {
  const auto image = newResizingImage("root.img");
  ASSERT_TRUE(ext4::balloonOf(image));
  {
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    growMountedBy(root.get(), 1024 * MiB);  // all its balloon has (and past its span where it may)
    ASSERT_EQ(::syncfs(root.get()), 0);
  }
  waitForRelease(image);
  std::string out;
  EXPECT_TRUE(ext4::checkedSound(image, out)) << out;
  ext4::markErrors(image, true);
  repairIfDamaged(image.string(), image.string());
  EXPECT_FALSE(ext4::balloonOf(image));
  EXPECT_FALSE(ext4::errorsMarked(image));
  out.clear();
  EXPECT_TRUE(ext4::checkedSound(image, out)) << out;
  Fd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ext4::growthLimitOf(file.get()), 512 * MiB);
}

// A copy larger than an image's room, into an image no growth check watches: the image takes
// the room for it at once, then the copy goes in whole; one the host cannot hold is refused up
// front and takes nothing.
TEST_F(GrowthOnAHost, MakesRoomForALargeCopyAtOnceOrSaysTheHostCannotHoldIt) {
  const auto image = newImage("root.img");
  Fd mount = mountImage(image, {});
  ASSERT_TRUE(mount);
  Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  constexpr std::size_t kChunk = 8 * MiB, kCopy = 200 * MiB;
  ASSERT_LT(freeOf(root.get()), kCopy);
  const auto held = ext4::heldOnHost(image);
  {
    // A copy that fits in the image's own free space is taken as it is, on a host at its floor.
    const auto filler = host_ / "filler";
    Fd hostDir(::open(host_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd fill(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::fallocate(fill.get(), 0, 0, static_cast<off_t>(freeOf(hostDir.get()) - kHostFloorBytes)), 0);
    const auto fits = freeOf(root.get()) - 16 * MiB;
    EXPECT_TRUE(makeRoom(root.get(), fits));
    EXPECT_FALSE(makeRoom(root.get(), freeOf(root.get()) + MiB));
    EXPECT_LT(ext4::heldOnHost(image), held + MiB);
    fs::remove(filler);
  }
  EXPECT_FALSE(makeRoom(root.get(), 1024 * MiB));  // more than the 512 MiB host
  EXPECT_LT(ext4::heldOnHost(image), held + MiB);
  ASSERT_TRUE(makeRoom(root.get(), kCopy));
  EXPECT_GE(freeOf(root.get()), kCopy);
  Fd file(::openat(root.get(), "copy", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  for (std::uint32_t n = 0; n < kCopy / kChunk; ++n) {
    auto data = chunk(n, kChunk);
    ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(kChunk)) << "chunk " << n;
  }
  EXPECT_EQ(::fsync(file.get()), 0);
  EXPECT_FALSE(ext4::hasHoles(image));
}

// What an allocation of a range takes anew is what no extent of the file maps there: data,
// preallocated (unwritten) blocks, data not yet written back and preallocations beyond its end
// are the file's already. A host that cannot map the file says so.
TEST_F(GrowthOnAHost, AnAllocationTakesOnlyTheHolesOfItsRange) {
  const auto image = newImage("holes.img");
  Fd mount = mountImage(image, {});
  ASSERT_TRUE(mount);
  Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd file(::openat(root.get(), "f", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  const auto data = chunk(1, MiB);
  // 0-1 MiB data, 4-5 MiB preallocated, 6-7 MiB data not yet written back, 9-10 MiB
  // preallocated beyond the end (7 MiB); holes between.
  ASSERT_EQ(::pwrite(file.get(), data.data(), MiB, 0), static_cast<ssize_t>(MiB));
  ASSERT_EQ(::fallocate(file.get(), 0, 4 * MiB, MiB), 0);
  ASSERT_EQ(::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 9 * MiB, MiB), 0);
  ASSERT_EQ(::fsync(file.get()), 0);
  ASSERT_EQ(::pwrite(file.get(), data.data(), MiB, 6 * MiB), static_cast<ssize_t>(MiB));
  struct Case {
    const char* what;
    std::uint64_t from, length, expected;
  };
  const Case cases[] = {
      {"data", 0, MiB, 0},
      {"preallocated", 4 * MiB, MiB, 0},
      {"not yet written back", 6 * MiB, MiB, 0},
      {"preallocated beyond the end", 9 * MiB, MiB, 0},
      {"a hole", 2 * MiB, MiB, MiB},
      {"part data, a hole, part preallocated", MiB / 2, 4 * MiB, 3 * MiB},
      {"beyond all of it", 12 * MiB, 2 * MiB, 2 * MiB},
      {"the whole file and past it", 0, 12 * MiB, 8 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ext4::unmappedBytes(file.get(), c.from, c.length), c.expected);
  }
  Fd onHost(::open((host_ / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(onHost);
  EXPECT_EQ(ext4::unmappedBytes(onHost.get(), 0, MiB), std::nullopt) << "tmpfs maps no extents";
}

// An image whose file system recorded errors is checked before it is mounted: e2fsck links the
// balloon into /lost+found, and it is taken out again before the container sees it; the image
// still grows from it.
TEST_F(GrowthOnAHost, ACheckedImageKeepsItsBalloonOutOfSight) {
  const auto image = newImage("checked.img");
  ASSERT_TRUE(runShell("debugfs -w -R 'ssv error_count 1' " + image.string() + " >/dev/null 2>&1"));
  {
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(root.get()) + "/lost+found", ec))
      found.push_back(entry.path().filename().string());
    EXPECT_TRUE(found.empty()) << found.front();
    const auto before = ext4::heldOnHost(image);
    ImageState busy;
    busy.bytesPerSecond = 1 * GiB;
    EXPECT_GT(growMounted(root.get(), busy, kHostFloorBytes), 0u);
    EXPECT_GT(ext4::heldOnHost(image), before);
  }
  waitForRelease(image);
  EXPECT_TRUE(runtime_test::soundButForItsBalloon(image));
}

// A volume an older version made (512 GiB, sparse) is fitted to its content and a step of room
// and backed whole when it is mounted, its content intact.
TEST_F(GrowthOnAHost, OldSparseVolumeIsFittedAndBackedWhenMounted) {
  const auto image = host_ / "old.img";
  std::string output;
  ASSERT_EQ(ext4::runTool("mke2fs", {"-q", "-F", "-t", "ext4", "-b", "4096", "-O", "^64bit,^metadata_csum,^uninit_bg",
                                     "-E", "lazy_itable_init=0,nodiscard,assume_storage_prezeroed=1", image.string(), "512G"},
                          output),
            0)
      << output;
  ASSERT_TRUE(runShell("head -c 3145728 /dev/urandom > " + (host_ / "payload").string() + " && debugfs -w -R 'write " +
                       (host_ / "payload").string() + " payload' " + image.string() + " >/dev/null 2>&1"));
  ASSERT_TRUE(ext4::hasHoles(image));

  Fd mount = mountImage(image, {});
  ASSERT_TRUE(mount);
  EXPECT_FALSE(ext4::hasHoles(image));
  EXPECT_LE(fs::file_size(image), 512 * MiB);
  Fd file(::openat(mount.get(), "payload", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  std::string inImage(3145728, '\0');
  ASSERT_EQ(::read(file.get(), inImage.data(), inImage.size()), static_cast<ssize_t>(inImage.size()));
  std::ifstream original(host_ / "payload", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(original)), {});
  EXPECT_TRUE(inImage == expected);
}

// An image without a balloon grows while mounted nowhere: the host allocates first, then the
// file system takes the room;
// not while its file system has recorded errors (its check comes first, at the mount), and
// never past its size limit.
TEST_F(GrowthOnAHost, GrowsBetweenMountsWithinItsLimitAndNotWithErrors) {
  const auto image = host_ / "volume.img";
  {
    // As an older version made them: no balloon.
    ext4::Formatter formatter(image, ext4::FormatterOptions{ext4::imageSizeFor(0), ext4::kBlockSize, true});
    formatter.close();
  }
  ext4::allocateWhole(image);
  const auto start = fs::file_size(image);
  ASSERT_TRUE(runShell("debugfs -w -R 'ssv error_count 1' " + image.string() + " >/dev/null 2>&1"));
  EXPECT_EQ(ext4::growImage(image, 256 * MiB), 0u);
  EXPECT_EQ(fs::file_size(image), start);
  ASSERT_TRUE(runShell("e2fsck -fy " + image.string() + " >/dev/null 2>&1"));

  ext4::setGrowthLimit(image, start + 64 * MiB);
  EXPECT_EQ(ext4::growImage(image, 256 * MiB), 64 * MiB);
  EXPECT_EQ(fs::file_size(image), start + 64 * MiB);
  EXPECT_FALSE(ext4::hasHoles(image));
  EXPECT_TRUE(runShell("e2fsck -fn " + image.string() + " >/dev/null 2>&1"));
  EXPECT_EQ(ext4::growImage(image, 256 * MiB), 0u);  // at its limit
}

// Space freed in an image goes back to the host: 512 MiB written and removed, then given back,
// and the image holds on the host about what it held before, its room kept. A file it kept and
// what is written after the give-back read back the same once it is mounted again, the file
// system sound and every block outside its balloon allocated on the host.
TEST_F(GiveBackOnADisk, FreedSpaceGoesBackAndNothingKeptOrWrittenAfterIsLost) {
  const auto image = newImage("volume.img");
  const auto startHeld = ext4::heldOnHost(image);
  constexpr std::size_t kChunk = 8 * MiB;
  constexpr std::uint32_t kKept = 8, kFreed = 64, kAfter = 64;
  {
    Fd mount = mountImage(image, {});
    ASSERT_TRUE(mount);
    Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd kept(::openat(root.get(), "kept", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd freed(::openat(root.get(), "freed", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(kept && freed);
    // Interleaved, so that the freed runs lie between kept ones.
    for (std::uint32_t n = 0; n < kFreed; ++n) {
      if (n < kKept) ASSERT_EQ(writeGrowing(root.get(), kept.get(), n, 1, kChunk), 1u);
      ASSERT_EQ(writeGrowing(root.get(), freed.get(), 1000 + n, 1, kChunk), 1u);
    }
    EXPECT_GT(ext4::heldOnHost(image), startHeld + kFreed * kChunk - 64 * MiB);
    freed.reset();
    ASSERT_EQ(::unlinkat(root.get(), "freed", 0), 0);
    ASSERT_EQ(::syncfs(root.get()), 0);  // its blocks are free once the journal has committed that

    const auto given = giveBackMounted(root.get(), ImageState{});
    EXPECT_GE(given, kFreed * kChunk - 128 * MiB);
    EXPECT_LE(ext4::heldOnHost(image), startHeld + kKept * kChunk + 32 * MiB);
    EXPECT_GE(freeOf(root.get()), ext4::kImageRoomBytes - 16 * MiB);  // its room stays
    EXPECT_EQ(giveBackMounted(root.get(), ImageState{}), 0u);
    EXPECT_EQ(growMounted(root.get(), ImageState{}, kHostFloorBytes), 0u);

    Fd after(::openat(root.get(), "after", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(after);
    ASSERT_EQ(writeGrowing(root.get(), after.get(), 2000, kAfter, kChunk), kAfter);
    expectChunks(kept.get(), 0, 0, kKept, kChunk);
  }
  waitForRelease(image);
  EXPECT_TRUE(runtime_test::soundButForItsBalloon(image));
  EXPECT_FALSE(ext4::hasHoles(image));
  Fd mount = mountImage(image, {"ro"});
  ASSERT_TRUE(mount);
  Fd kept(::openat(mount.get(), "kept", O_RDONLY | O_CLOEXEC));
  Fd after(::openat(mount.get(), "after", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept && after);
  expectChunks(kept.get(), 0, 0, kKept, kChunk);
  expectChunks(after.get(), 0, 2000, kAfter, kChunk);
}

// A preallocation takes its room once: the growth checks, looking while it is made, do not read
// it as a writer and grow the image on towards its limit.
TEST_F(GiveBackOnADisk, APreallocationIsNoWriterToTheGrowthChecks) {
  const auto image = newImage("prealloc.img", 4 * GiB);
  Fd mount = mountImage(image, {});
  ASSERT_TRUE(mount);
  Fd root(::openat(mount.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<ImageGrowth::Container> containers(1);
  containers[0].images.push_back({mount.get(), "/"});
  ImageGrowth growth;
  auto looks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      growth.check(containers, false, std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  looks(3);
  const auto before = ext4::heldOnHost(image);
  // As a trapped fallocate of 1 GiB is answered: noted, the image grown, then the kernel's call.
  Fd file(::openat(root.get(), "pre", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  notePreallocation(st, 1 * GiB);
  ASSERT_GE(growMountedBy(file.get(), 1 * GiB), 1 * GiB);
  ASSERT_EQ(::fallocate(file.get(), 0, 0, static_cast<off_t>(1 * GiB)), 0);
  looks(50);
  const auto grown = ext4::heldOnHost(image) - before;
  EXPECT_GE(grown, 1 * GiB);
  EXPECT_LE(grown, 1 * GiB + keptRoomFor(before + 1 * GiB, 0)) << (grown >> 20) << " MiB";
}

// An image mounted when the host lost power holds its last commits in its journal alone: a
// reader other than the kernel sees them only once the journal is replayed. A clean image is
// left as it is.
TEST_F(GrowthOnAHost, AJournalAPowerCutLeftIsReplayedForReadersOtherThanTheKernel) {
  const auto image = host_ / "rootfs.ext4";
  {
    ext4::Formatter formatter(image, ext4::FormatterOptions{ext4::imageSizeFor(0), ext4::kBlockSize, true});
    formatter.close();
  }
  EXPECT_FALSE(ext4::replayJournal(image));
  const auto root = host_ / "root";
  const auto cut = host_ / "cut.ext4";
  fs::create_directories(root);
  ASSERT_TRUE(runShell("mount -o loop " + image.string() + " " + root.string()));
  const auto data = chunk(7, 1 << 20);
  {
    Fd file(::open((root / "synced.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::fsync(file.get()), 0);
  }
  // What the host's disk holds at the cut: the image as it is while still mounted.
  const bool copied = runShell("cp --sparse=always " + image.string() + " " + cut.string());
  ASSERT_TRUE(runShell("umount " + root.string()));
  waitForRelease(image);
  ASSERT_TRUE(copied);

  auto superblock = [](const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ext4::readSuperblock(fd.get());
  };
  ASSERT_TRUE(superblock(cut)->needsRecovery);
  EXPECT_TRUE(ext4::replayJournal(cut));
  EXPECT_FALSE(superblock(cut)->needsRecovery);
  EXPECT_TRUE(ext4::Reader(cut).readFile("/synced.bin") == std::string(data.begin(), data.end()));
  EXPECT_TRUE(runShell("e2fsck -fn " + cut.string() + " >/dev/null 2>&1"));
  EXPECT_FALSE(ext4::replayJournal(cut));
}
