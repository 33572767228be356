// What a container is told of its image file systems, and the daemon's side of the calls it
// traps: paths resolved as the calling process would, and calls left to the kernel where they
// are not the daemon's to answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <poll.h>

#include "BusyboxImage.hpp"
#include "Child.hpp"
#include "FileSystemCalls.hpp"
#include "FreeSpace.hpp"
#include "Host.hpp"

namespace fs = std::filesystem;
using namespace hostservice::runtime::detail;
using hostservice::runtime::Fd;

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kFloor = 128 * MiB;

// An image of `spanMiB` with `heldMiB` of it on the host, whose files take `filesMiB`, with
// `reserveMiB` kept for root, on a host with `hostMiB` free.
ImageSpace image(std::uint64_t spanMiB, std::uint64_t heldMiB, std::uint64_t filesMiB, std::uint64_t reserveMiB,
                 std::uint64_t hostMiB) {
  const auto blocks = spanMiB * MiB / kBlock;
  const auto free = blocks - (spanMiB - heldMiB + filesMiB) * MiB / kBlock;
  return {{blocks, free, free - reserveMiB * MiB / kBlock}, kBlock, spanMiB * MiB, heldMiB * MiB, hostMiB * MiB, kFloor};
}
}  // namespace

TEST(FreeSpace, AContainerSeesWhatItCanGetAndItsFilesAsUsed) {
  struct Case {
    const char* what;
    ImageSpace image;
    std::uint64_t sizeMiB, freeMiB, availableMiB;
  };
  const Case cases[] = {
      // 100 GiB span, 1 GiB held: 524 MiB free in the file system itself.
      {"a roomy host: its own free space and the host's beyond the floor", image(102400, 1024, 500, 0, 51200),
       500 + 524 + 51200 - 128, 524 + 51200 - 128, 524 + 51200 - 128},
      {"the root reserve stays out of available", image(102400, 1024, 500, 24, 51200), 500 + 524 + 51072,
       524 + 51072, 500 + 51072},
      {"a size-limited volume shows its limit", image(200, 150, 10, 0, 51200), 200, 190, 190},
      {"a host at its floor gives nothing more", image(102400, 1024, 500, 0, 100), 1024, 524, 524},
      {"a host just above its floor gives what is beyond it", image(102400, 1024, 500, 0, 128 + 40), 1064, 564, 564},
      {"an image allocated whole is what the kernel says", image(2048, 2048, 300, 0, 51200), 2048, 1748, 1748},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto counts = containerCounts(c.image);
    EXPECT_EQ(counts.blocks * kBlock / MiB, c.sizeMiB);
    EXPECT_EQ(counts.free * kBlock / MiB, c.freeMiB);
    EXPECT_EQ(counts.available * kBlock / MiB, c.availableMiB);
    EXPECT_LE(counts.blocks, c.image.kernel.blocks);
  }
}

TEST(FreeSpace, CountsThatDoNotAddUpAreNeverMadeLarger) {
  // The host holding more than the file's size (preallocation past its end), counts off by a
  // racing writer, no block size: nothing underflows, nothing exceeds the kernel's own size.
  ImageSpace odd{{1000, 1200, 1300}, kBlock, 4 * MiB, 8 * MiB, 100 * GiB, kFloor};
  auto counts = containerCounts(odd);
  EXPECT_LE(counts.blocks, 1000u);
  EXPECT_LE(counts.available, counts.free);
  EXPECT_LE(counts.free, counts.blocks);
  odd.blockSize = 0;
  counts = containerCounts(odd);
  EXPECT_EQ(counts.blocks, 1000u);
  EXPECT_EQ(counts.free, 1200u);
}

TEST(FreeSpace, APreallocationGrowsTheImageByWhatItLacksOrFailsWhole) {
  struct Case {
    const char* what;
    std::uint64_t length;
    ImageSpace image;
    std::optional<std::uint64_t> expected;
  };
  const auto margin = 2 * GiB / 1024 + kAllocationMarginBytes;
  const Case cases[] = {
      {"room enough: no growth", 256 * MiB, image(102400, 4096, 500, 0, 51200), 0},
      {"2 GiB on a roomy host: what it lacks and the margin", 2 * GiB, image(102400, 1024, 500, 0, 51200),
       2 * GiB + margin - 524 * MiB},
      {"the root reserve is not room", 2 * GiB, image(102400, 1024, 500, 24, 51200), 2 * GiB + margin - 500 * MiB},
      {"the host has the call but not the margin: what it has", 2 * GiB, image(102400, 1024, 500, 0, 128 + 1560),
       1560 * MiB},
      {"the host cannot give it: nothing", 2 * GiB, image(102400, 1024, 500, 0, 1024), std::nullopt},
      {"beyond a volume's limit: nothing", 2 * GiB, image(1024, 512, 10, 0, 51200), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(growthForAllocation(c.length, c.image), c.expected);
  }
}

// An image that grows past its span by resize: what the host can give it beyond its span shows
// as size and room, within its limit, and a preallocation grows it past its span.
TEST(FreeSpace, AnImageThatGrowsPastItsSpanShowsTheHostsRoomUpToItsLimit) {
  struct Case {
    const char* what;
    ImageSpace image;
    std::uint64_t limitMiB;
    std::uint64_t sizeMiB, freeMiB;
    std::optional<std::uint64_t> growthFor2GiB;
  };
  const auto margin = 2 * GiB / 1024 + kAllocationMarginBytes;
  // 16 GiB span, 1 GiB held: 524 MiB free in the file system itself, 15 GiB in its balloon.
  const Case cases[] = {
      {"a roomy host: its balloon and past its span", image(16384, 1024, 500, 0, 51200), 256000,
       500 + 524 + 51200 - 128, 524 + 51200 - 128, 2 * GiB + margin - 524 * MiB},
      {"its limit below the host's room", image(16384, 1024, 500, 0, 51200), 20480, 20480, 20480 - 500,
       2 * GiB + margin - 524 * MiB},
      {"a host at its floor gives nothing more", image(16384, 1024, 500, 0, 100), 256000, 1024, 524, std::nullopt},
      {"its balloon empty, the host roomy: past its span", image(16384, 16384, 15500, 0, 51200), 256000,
       16384 + 51200 - 128, 884 + 51200 - 128, 2 * GiB + margin - 884 * MiB},
      {"no limit past its span: its span", image(16384, 16384, 15500, 0, 51200), 0, 16384, 884, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto space = c.image;
    space.limitBytes = c.limitMiB * MiB;
    const auto counts = containerCounts(space);
    EXPECT_EQ(counts.blocks * kBlock / MiB, c.sizeMiB);
    EXPECT_EQ(counts.free * kBlock / MiB, c.freeMiB);
    EXPECT_EQ(counts.available, counts.free);
    EXPECT_EQ(growthForAllocation(2 * GiB, space), c.growthFor2GiB);
  }
}

class ResolveForProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fsc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root/a/b");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink("/a", dir_ / "root/absolute");
    fs::create_directory_symlink("/a", dir_ / "root/a/up");
    fs::create_directory_symlink("b", dir_ / "root/a/down");
    root_.reset(::open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    cwd_.reset(::open((dir_ / "root/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  void TearDown() override { fs::remove_all(dir_); }
  static struct stat stat(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st;
  }
  fs::path dir_;
  Fd root_, cwd_;
};

TEST_F(ResolveForProcess, PathsResolveInTheRootAndBelowTheWorkingDirectoryOnly) {
  struct Case {
    const char* path;
    const char* target;  // below the root; null: left to the kernel
    int error = 0;
  };
  const Case cases[] = {
      {"/a/b", "a/b"},
      {"/absolute/b", "a/b"},      // an absolute link stays in the root
      {"/../../a", "a"},           // ".." stops at the root
      {"/", "."},
      {"b", "a/b"},                // relative: from the working directory
      {"down", "a/b"},             // a relative link below it
      {"./b/..", "a"},
      {"..", nullptr, EXDEV},      // above the working directory: left to the kernel
      {"up/b", nullptr, EXDEV},    // an absolute link met on a relative path
      {"/missing", nullptr, ENOENT},
      {"missing/b", nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolveForProcess(root_.get(), cwd_.get(), c.path);
    if (!c.target) {
      EXPECT_FALSE(resolved.fd);
      EXPECT_EQ(resolved.error, c.error);
      continue;
    }
    ASSERT_TRUE(resolved.fd) << std::strerror(resolved.error);
    struct stat got{};
    ASSERT_EQ(::fstat(resolved.fd.get(), &got), 0);
    EXPECT_EQ(got.st_ino, stat(dir_ / "root" / c.target).st_ino);
  }
  // A magic link would resolve as the daemon, not as the caller.
  Fd hostRoot(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(resolveForProcess(hostRoot.get(), hostRoot.get(), "/proc/self/cwd").error, ELOOP);
}

// Renames elsewhere on the host spoil a ".." step of a look-up in the root (EAGAIN); the look-up
// is made again rather than left to the kernel, and gives the root every time. Look-ups go on
// until the kernel's own call was seen raced often enough, however busy the machine is (within
// a bounded number of rounds).
TEST_F(ResolveForProcess, ALookUpUpwardsHoldsWhileTheHostRenames) {
  constexpr int kRacesWanted = 2000;
  constexpr long kMostRounds = 4'000'000;
  std::atomic<bool> stop{false}, started{false};
  std::thread renamer([&] {
    const auto from = dir_ / "outside/x", to = dir_ / "outside/y";
    std::ofstream(from).put('x');
    started = true;
    for (long i = 0; !stop.load(std::memory_order_relaxed); ++i)
      ::rename(i % 2 ? to.c_str() : from.c_str(), i % 2 ? from.c_str() : to.c_str());
  });
  while (!started) std::this_thread::yield();
  const auto root = stat(dir_ / "root");
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_IN_ROOT;
  int races = 0, wrong = 0;
  long rounds = 0;
  for (; rounds < kMostRounds && races < kRacesWanted && wrong == 0; ++rounds) {
    // Whether a single call of the kernel is raced now.
    Fd raw(static_cast<int>(::syscall(SYS_openat2, root_.get(), "/a/b/../..", &how, sizeof how)));
    if (!raw && errno == EAGAIN) ++races;
    auto resolved = resolveForProcess(root_.get(), cwd_.get(), "/a/b/../..");
    struct stat got{};
    if (!resolved.fd || ::fstat(resolved.fd.get(), &got) != 0 || got.st_ino != root.st_ino) {
      ++wrong;
      ADD_FAILURE() << "round " << rounds << ": " << std::strerror(resolved.error);
    }
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(races, kRacesWanted) << "renames raced only " << races << " of " << rounds << " look-ups: the look-ups proved little";
}

namespace {

// The filter of a container with the default capabilities.
const sock_fprog* containerFilter() { return trappedCallsFilter(capabilitySet({}, {})); }

// A child that runs `setUp` (0: it may go on), installs the filter as a container process does,
// sends its listener, then runs `calls` and exits with 0 when each gave what it should.
template <class SetUp, class Calls>
pid_t trappedChildAfter(Fd& listener, SetUp setUp, Calls calls) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  Fd mine(pair[0]), theirs(pair[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (const int failed = setUp()) ::_exit(failed);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, containerFilter());
    if (fd < 0) ::_exit(100);
    const int raw = static_cast<int>(fd);
    if (sendDescriptor(theirs.get(), raw) != 0) ::_exit(101);
    ::close(raw);
    ::_exit(calls());
  }
  theirs.reset();
  listener.reset(receiveDescriptor(mine.get(), 0));
  return pid;
}

template <class Calls>
pid_t trappedChild(Fd& listener, Calls calls) {
  return trappedChildAfter(listener, [] { return 0; }, calls);
}

// The test directory's file system stands for an image: its "image file" is a sparse file of
// 64 GiB of which the host holds nothing, so the container is told of 64 GiB more (within what
// the host has).
struct StandInImage {
  fs::path dir;
  struct statfs kernel{};  // the kernel's own figures
  std::shared_ptr<const ContainerImages> images;

  static StandInImage make(const std::string& prefix) {
    StandInImage image;
    image.dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::remove_all(image.dir);
    fs::create_directories(image.dir);
    const auto imageFile = image.dir / "image";
    std::ofstream(imageFile).put('x');
    fs::resize_file(imageFile, 64 * GiB);
    struct stat st{};
    if (::stat(image.dir.c_str(), &st) != 0 || ::statfs(image.dir.c_str(), &image.kernel) != 0)
      throw std::runtime_error("cannot look at " + image.dir.string());
    image.images = std::make_shared<const ContainerImages>(ContainerImages{{st.st_dev, imageFile.string(), true}});
    return image;
  }
  StandInImage() = default;
  StandInImage(StandInImage&&) = default;
  ~StandInImage() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

int exitOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(FileSystemCalls, AnImageIsAnsweredWithItsFiguresAndEverythingElseByTheKernel) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  const auto image = StandInImage::make("fsc-calls-");
  const auto& dir = image.dir;
  const auto& kernel = image.kernel;
  const auto& images = image.images;
  fs::create_directories(dir / "d");

  const std::string inside = (dir / "d").string();
  const std::string file = (dir / "f").string();
  Fd listener;
  pid_t pid = trappedChild(listener, [&]() -> int {
    struct statfs sf{};
    // A path on the "image": more available than the kernel says, its size to match.
    if (::statfs(inside.c_str(), &sf) != 0) return 1;
    if (sf.f_bavail <= kernel.f_bavail || sf.f_blocks - sf.f_bfree > kernel.f_blocks - kernel.f_bfree) return 2;
    // The kernel's own errors.
    if (::statfs((inside + "/missing").c_str(), &sf) == 0 || errno != ENOENT) return 3;
    // Bad pointers through the system call itself: a sanitizer's wrapper would read them first.
    if (::syscall(SYS_statfs, reinterpret_cast<const char*>(8), &sf) == 0 || errno != EFAULT) return 4;
    if (::fstatfs(9999, &sf) == 0 || errno != EBADF) return 5;
    if (::syscall(SYS_statfs, inside.c_str(), reinterpret_cast<struct statfs*>(8)) == 0 || errno != EFAULT) return 11;
    // Another file system: the kernel's figures.
    struct statfs proc{};
    if (::statfs("/proc", &proc) != 0 || proc.f_type != 0x9fa0) return 6;
    // A descriptor on the "image".
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fstatfs(fd, &sf) != 0 || sf.f_bavail <= kernel.f_bavail) return 7;
    // A preallocation that does not allocate (a punch) and one on a read-only descriptor go on
    // in the kernel.
    if (::fallocate(fd, 0, 0, 4096) != 0) return 8;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) != 0) return 9;
    if (::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 8192) != 0) return 12;
    int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (::fallocate(reader, 0, 0, 4096) == 0 || errno != EBADF) return 10;
    return 0;
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(listener);
  // Made after the fork: the child then inherits no thread of ours, nor a lock one held.
  FileSystemCalls calls(kFloor);
  calls.serve(std::move(listener), images);
  EXPECT_EQ(exitOf(pid), 0);
  fs::remove_all(dir);
}

TEST(FileSystemCalls, CallsOfAProcessNoOneServesGoOnOnceItsListenerIsServed) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  // The listener reaches the daemon after the process has already made its call: it waits.
  Fd listener;
  pid_t pid = trappedChild(listener, [] {
    struct statfs sf{};
    return ::statfs("/", &sf) == 0 ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(listener);
  // Made after the fork: the child then inherits no thread of ours, nor a lock one held.
  FileSystemCalls calls(kFloor);
  ::usleep(50'000);
  calls.serve(std::move(listener), std::make_shared<const ContainerImages>());
  EXPECT_EQ(exitOf(pid), 0);
}

TEST(FileSystemCalls, ACallFromAnotherThreadIsAnsweredAsOneFromTheMainThread) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  const auto image = StandInImage::make("fsc-thread-");
  const auto& kernel = image.kernel;
  const std::string path = image.dir.string();
  Fd listener;
  pid_t pid = trappedChild(listener, [&]() -> int {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct Seen {
      int pathResult = -1, fdResult = -1;
      struct statfs byPath{}, byFd{};
    };
    auto look = [&](Seen& seen) {
      seen.pathResult = ::statfs(path.c_str(), &seen.byPath);
      seen.fdResult = ::fstatfs(fd, &seen.byFd);
    };
    Seen main, other;
    look(main);
    std::thread([&] { look(other); }).join();
    for (const auto* seen : {&main, &other}) {
      if (seen->pathResult != 0 || seen->fdResult != 0) return 1;
      if (seen->byPath.f_bavail <= kernel.f_bavail || seen->byFd.f_bavail <= kernel.f_bavail) return 2;
    }
    return 0;
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(listener);
  // Made after the fork: the child then inherits no thread of ours, nor a lock one held.
  FileSystemCalls calls(kFloor);
  ASSERT_EQ(calls.serve(std::move(listener), image.images), 0);
  EXPECT_EQ(exitOf(pid), 0);
}

TEST(FileSystemCalls, WritesIntoACallerHonourItsPageProtections) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_READ), 0);  // the second page is read-only
  const std::string text(64, 'k');
  struct Case {
    const char* what;
    std::size_t at;
    int error;
  };
  const Case cases[] = {
      {"a writable page", 0, 0},
      {"a read-only page", page, EFAULT},
      {"across into the read-only page", page - text.size() / 2, EFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(writeToThread(::gettid(), reinterpret_cast<std::uint64_t>(pages + c.at), text.data(), text.size()), c.error);
  }
  EXPECT_EQ(std::string(pages, text.size()), text);
  EXPECT_EQ(pages[page], '\0');  // the read-only page is as it was
  ::munmap(pages, 2 * page);
}

TEST(FileSystemCalls, TrimIsAnsweredInTheFilterAndOtherIoctlsGoOn) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs root and loop devices";
  // A small image of its own: what a trim that got past the filter would reach.
  const auto dir = runtime_test::makeTempDir("fsc-trim-");
  ASSERT_FALSE(dir.empty());
  const auto image = dir / "image", mounted = dir / "mnt";
  fs::create_directories(mounted);
  ASSERT_TRUE(runtime_test::makeEmptyImage(image));
  ASSERT_TRUE(runtime_test::runCommand("mount -o loop " + image.string() + " " + mounted.string()));
  struct Unmount {
    fs::path dir, mounted;
    ~Unmount() {
      ::umount2(mounted.c_str(), MNT_DETACH);
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } unmount{dir, mounted};
  const Fd root(::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  // Callers without CAP_SYS_ADMIN: the kernel answers EPERM (and trims nothing), the filter
  // EOPNOTSUPP.
  auto withoutSysAdmin = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
  };
  pid_t kernel = ::fork();
  if (kernel == 0) {
    fstrim_range range{0, ~0ull, 0};
    ::_exit(!withoutSysAdmin() ? 100 : ::ioctl(root.get(), FITRIM, &range) == 0 ? 101 : errno);
  }
  ASSERT_EQ(exitOf(kernel), EPERM) << "the kernel's own answer";

  Fd listener;
  pid_t pid = trappedChild(listener, [&]() -> int {
    if (!withoutSysAdmin()) return 100;
    fstrim_range range{0, ~0ull, 0};
    if (::ioctl(root.get(), FITRIM, &range) == 0 || errno != EOPNOTSUPP) return 1;
    // The kernel takes the request as 32 bits: bits above change nothing.
    if (::syscall(SYS_ioctl, root.get(), (1ul << 32) | FITRIM, &range) == 0 || errno != EOPNOTSUPP) return 2;
    int pipe[2];
    int queued = -1;
    if (::pipe(pipe) != 0 || ::ioctl(pipe[0], FIONREAD, &queued) != 0 || queued != 0) return 3;
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exitOf(pid), 0);
}

TEST(FileSystemCalls, AProcessWhoseListenerIsNotServedDoesNotGoOn) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  enum class Daemon { serves, endsWithoutAnswer, answersAnError };
  struct Case {
    const char* what;
    Daemon daemon;
    int error;  // what the process's install gives
  };
  const Case cases[] = {
      {"served: it goes on and its calls are answered", Daemon::serves, 0},
      {"no answer: it does not go on", Daemon::endsWithoutAnswer, EPIPE},
      {"refused: it fails with the daemon's reason", Daemon::answersAnError, EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Fd mine(pair[0]), theirs(pair[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
      mine.reset();
      const int error = installTrappedCalls(containerFilter(), theirs.get());
      struct statfs sf{};
      if (error == 0 && ::statfs("/", &sf) != 0) ::_exit(200);
      ::_exit(error);
    }
    ASSERT_GT(pid, 0);
    theirs.reset();
    switch (c.daemon) {
      case Daemon::serves: {
        // Made after the fork: the child then inherits no thread of ours, nor a lock one held.
        FileSystemCalls calls(kFloor);
        EXPECT_EQ(calls.acceptListener(mine.get(), std::make_shared<const ContainerImages>()), 0);
        EXPECT_EQ(exitOf(pid), c.error);
        continue;
      }
      case Daemon::endsWithoutAnswer:
        EXPECT_TRUE(Fd(receiveDescriptor(mine.get(), 0)));
        mine.reset();
        break;
      case Daemon::answersAnError: {
        EXPECT_TRUE(Fd(receiveDescriptor(mine.get(), 0)));
        const int error = EMFILE;
        EXPECT_EQ(::send(mine.get(), &error, sizeof error, 0), static_cast<ssize_t>(sizeof error));
        break;
      }
    }
    EXPECT_EQ(exitOf(pid), c.error);
  }
  // A descriptor epoll cannot watch is refused.
  FileSystemCalls calls(kFloor);
  EXPECT_NE(calls.serve(Fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)), std::make_shared<const ContainerImages>()), 0);
}

namespace {
constexpr std::uint64_t capability(int cap) { return 1ull << cap; }
}  // namespace

TEST_F(ResolveForProcess, ALookUpHasTheCallersCredentialsAndCapabilitiesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // A directory of uid 1000 that only it may search, and one its group 3000 may search too.
  fs::create_directories(dir_ / "root/locked/inner");
  fs::create_directories(dir_ / "root/shared/inner");
  ASSERT_EQ(::chown((dir_ / "root/locked").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((dir_ / "root/locked").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir_ / "root/shared").c_str(), 1000, 3000), 0);
  ASSERT_EQ(::chmod((dir_ / "root/shared").c_str(), 0710), 0);
  struct Case {
    const char* what;
    const char* path;
    Caller caller;
    int error;
  };
  const Case cases[] = {
      {"root without DAC capabilities", "/locked/inner", {1, 0, 0, {}, 0}, EACCES},
      {"root with CAP_DAC_OVERRIDE", "/locked/inner", {1, 0, 0, {}, capability(CAP_DAC_OVERRIDE)}, 0},
      {"root with CAP_DAC_READ_SEARCH", "/locked/inner", {1, 0, 0, {}, capability(CAP_DAC_READ_SEARCH)}, 0},
      {"the owner", "/locked/inner", {1, 1000, 1000, {}, 0}, 0},
      {"another user", "/locked/inner", {1, 2000, 2000, {}, 0}, EACCES},
      {"another user with CAP_DAC_OVERRIDE", "/locked/inner", {1, 2000, 2000, {}, capability(CAP_DAC_OVERRIDE)}, 0},
      {"another user in the directory's group", "/shared/inner", {1, 2000, 2000, {3000}, 0}, 0},
      {"another user outside it", "/shared/inner", {1, 2000, 2000, {4000}, 0}, EACCES},
      {"a path that is not there, under a directory it may not search", "/locked/missing", {1, 0, 0, {}, 0}, EACCES},
  };
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct before[2]{}, after[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, before), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto resolved = resolveAsCaller(c.caller, root_.get(), root_.get(), c.path);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(static_cast<bool>(resolved.fd), c.error == 0);
  }
  // This thread has its own credentials back.
  ASSERT_EQ(::syscall(SYS_capget, &header, after), 0);
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
  EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
  EXPECT_EQ(::syscall(SYS_setfsgid, -1), 0);
}

TEST(FileSystemCalls, ACallerIsReadFromItsStatus) {
  const std::string status =
      "Name:\tsh\nTgid:\t41\nPid:\t42\nUid:\t1\t2\t3\t4\nGid:\t5\t6\t7\t8\nFDSize:\t64\nGroups:\t10 11 \n"
      "CapInh:\t0000000000000000\nCapEff:\t00000000a80425fb\nCapBnd:\t00000000a80425fb\n";
  auto caller = callerFromStatus(status);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->tgid, 41);
  EXPECT_EQ(caller->fsuid, 4u);
  EXPECT_EQ(caller->fsgid, 8u);
  EXPECT_EQ(caller->groups, (std::vector<gid_t>{10, 11}));
  EXPECT_EQ(caller->capabilities, 0xa80425fbull);
  EXPECT_FALSE(callerFromStatus("Name:\tsh\nUid:\t1\t2\n"));
}

TEST(FileSystemCalls, ACallHeldUpHoldsUpNoOtherProcesssCall) {
  if (!containerFilter()) GTEST_SKIP() << "no filter for this architecture";
  // The first process's path lies on a page that userfaultfd never fills: reading it holds the
  // daemon's thread up for as long as that process lives, as a hung mount would. The process
  // tells when the daemon has taken its call: the read of the page faults.
  const long page = ::sysconf(_SC_PAGESIZE);
  int ready[2], taken[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Fd readyRead(ready[0]), readyWrite(ready[1]);
  ASSERT_EQ(::pipe2(taken, O_CLOEXEC), 0);
  Fd takenRead(taken[0]), takenWrite(taken[1]);
  Fd heldListener;
  // The userfaultfd is made before the filter, which refuses it.
  int uffd = -1;
  void* area = nullptr;
  auto makeFault = [&]() -> int {
    uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    area = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_api api{UFFD_API, 0, 0};
    uffdio_register registration{{reinterpret_cast<std::uint64_t>(area), static_cast<std::uint64_t>(page)},
                                 UFFDIO_REGISTER_MODE_MISSING, 0};
    const char ok = uffd >= 0 && ::ioctl(uffd, UFFDIO_API, &api) == 0 && ::ioctl(uffd, UFFDIO_REGISTER, &registration) == 0;
    return ::write(readyWrite.get(), &ok, 1) == 1 && ok ? 0 : 1;
  };
  pid_t held = trappedChildAfter(heldListener, makeFault, [&]() -> int {
    std::thread([&] {
      uffd_msg message{};
      if (::read(uffd, &message, sizeof message) == sizeof message && message.event == UFFD_EVENT_PAGEFAULT)
        (void)!::write(takenWrite.get(), "t", 1);
    }).detach();
    struct statfs sf{};
    ::syscall(SYS_statfs, area, &sf);
    return 0;
  });
  ASSERT_GT(held, 0);
  readyWrite.reset();
  takenWrite.reset();
  char ok = 0;
  ASSERT_EQ(::read(readyRead.get(), &ok, 1), 1);
  if (!ok) {
    ::kill(held, SIGKILL);
    exitOf(held);
    GTEST_SKIP() << "no userfaultfd here";
  }
  Fd listener;
  pid_t other = trappedChild(listener, [] {
    struct statfs sf{};
    return ::statfs("/", &sf) == 0 ? 0 : 1;
  });
  ASSERT_GT(other, 0);

  // Made after the forks: the children then inherit no thread of ours, nor a lock one held.
  FileSystemCalls calls(kFloor);
  ASSERT_EQ(calls.serve(std::move(heldListener), std::make_shared<const ContainerImages>()), 0);
  // Bounded only so that a call never taken fails the test rather than hanging it.
  pollfd wait{takenRead.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 30'000), 1) << "the first process's call was not taken";
  ASSERT_EQ(calls.serve(std::move(listener), std::make_shared<const ContainerImages>()), 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(other, &status, WNOHANG);
    if (done == 0) ::usleep(50'000);
  }
  EXPECT_EQ(done, other) << "the second process's call waited behind the first's";
  if (done == other) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  else ::kill(other, SIGKILL), exitOf(other);
  ::kill(held, SIGKILL);
  exitOf(held);
}

TEST(FileSystemCalls, ASyncOfAContainerWritesOutItsWritableFileSystemsOnly) {
  // A container's table: its overlay root, a shared file (the name has a space), a read-only
  // share, a volume below an optional field, and what is in memory or the kernel's own.
  const std::string table =
      "91 71 0:45 / / rw,relatime - overlay none rw,lowerdir=0,upperdir=image/upper\n"
      "54 91 254:0 /d/hosts /etc/my\\040hosts rw,relatime - ext4 /dev/vda rw\n"
      "59 91 254:0 /d/resolv.conf /etc/resolv.conf ro,relatime - ext4 /dev/vda rw\n"
      "60 91 7:4 / /data rw,noatime shared:7 master:2 - ext4 /dev/loop4 rw\n"
      "61 107 0:39 /c /sys/fs/cgroup/blkio ro,nosuid - cgroup cgroup rw,blkio\n"
      "62 107 0:40 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
      "69 104 0:44 / /dev/pts rw,nosuid - devpts none rw\n"
      "103 91 0:51 / /proc rw,nosuid - proc proc rw\n"
      "104 91 0:52 / /dev rw,nosuid - tmpfs tmpfs rw\n"
      "106 91 0:54 / /sys ro,nosuid - sysfs sysfs ro\n"
      "108 91 0:60 / /mq rw - mqueue mqueue rw\n"
      "truncated line\n";
  EXPECT_EQ(syncedMountPoints(table), (std::vector<std::string>{"/", "/etc/my hosts", "/data"}));
  EXPECT_TRUE(syncedMountPoints("").empty());
}
