// Named volumes: create, list, inspect, delete, disk usage and the errors the server reads.

#include <VolumeStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using namespace hostservice;
using namespace hostservice::volumes;

using hosttest::codeOf;

namespace {

// Gives each test a fresh directory as the store's root and removes it with all images afterwards.
// mkdtemp writes the final name into its argument, so the template must be a writable array.
class VolumeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hsvolXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Feeds a string to the formatter piece by piece and returns 0 at its end. With 13 bytes and a
// buffer of 8, the reads give 8, 5 and 0.
class StringSource : public ext4::ContentSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  ssize_t read(void* buffer, std::size_t length) override {
    auto n = std::min(length, s_.size() - at_);
    std::memcpy(buffer, s_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

}  // namespace

TEST_F(VolumeStoreTest, CreateListInspectDelete) {
  std::vector<std::string> users;
  // The callback tells the store who uses a volume. It captures users by reference, so changing
  // the vector later changes the answer without a new store.
  VolumeStore store(dir_, [&](const std::string&) { return users; });
  // The empty driver name is accepted and recorded as "local", as the next check shows.
  auto v = store.create("data", "", {{"size", "64M"}}, {{"env", "test"}});
  EXPECT_EQ(v.driver, "local");
  EXPECT_EQ(v.format, "ext4");
  EXPECT_EQ(v.sizeInBytes, 64ull << 20);
  EXPECT_EQ(fs::path(v.source), dir_ / "volumes" / "data" / "volume.img");
  store.create("other", "local", {}, {});

  auto all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "data");
  // A second store over the same directory has nothing in memory, so what it returns must come
  // from disk.
  auto again = VolumeStore(dir_).inspect("data");  // the record persists
  EXPECT_EQ(again.labels.at("env"), "test");
  EXPECT_EQ(again.options.at("size"), "64M");
  EXPECT_EQ(again.createdDate, v.createdDate);
  // Allocated on the host: the 64M volume whole at its size limit (too small for a balloon), the
  // other its metadata and a little room (it grows while mounted, as much as the host has).
  const auto other = fs::path(store.inspect("other").source);
  EXPECT_FALSE(ext4::balloonOf(v.source));
  EXPECT_TRUE(ext4::balloonOf(other));
  EXPECT_GE(store.diskUsage(), (64ull << 20) + ext4::kImageRoomBytes);
  // The limited volume counts in full, 67108864 bytes. The other may take imageSizeFor(0) plus one
  // 1024th of its file length, that is 1 MiB for each GiB.
  EXPECT_LT(store.diskUsage(), (64ull << 20) + ext4::imageSizeFor(0) + fs::file_size(other) / 1024);
  {
    hostservice::UniqueFd limited(::open(v.source.c_str(), O_RDONLY | O_CLOEXEC));
    hostservice::UniqueFd unlimited(::open(store.inspect("other").source.c_str(), O_RDONLY | O_CLOEXEC));
    // The limit is read from the image itself, not the store's record. A volume made without a
    // size has no limit there, and its record shows 0.
    EXPECT_EQ(ext4::growthLimitOf(limited.get()), 64ull << 20);
    EXPECT_EQ(ext4::growthLimitOf(unlimited.get()), std::nullopt);
    EXPECT_EQ(store.inspect("other").sizeInBytes, 0u);
  }

  // The image is an ext4 file system the server's editor can use.
  {
    ext4::Formatter f(v.source, ext4::FormatterOptions{v.sizeInBytes});
    StringSource content("hello volume\n");
    ext4::EntryOptions o;
    // 0x8000 is the regular-file type in a Unix mode, and 0644 its permissions in octal.
    o.mode = 0x8000 | 0644;
    // This is a bare pointer, so content must stay alive while the formatter reads from it.
    o.content = &content;
    f.create("/greeting", o);
    // The image must be finished and closed before the Reader below opens it.
    f.close();
  }
  EXPECT_EQ(ext4::Reader(v.source).readFile("/greeting"), "hello volume\n");

  users = {"c1"};
  // A volume with a user is refused and stays in place, so the same remove succeeds once the list
  // is empty.
  EXPECT_EQ(codeOf([&] { store.remove("data"); }), ErrorCode::invalidState);
  users.clear();
  store.remove("data");
  EXPECT_FALSE(fs::exists(dir_ / "volumes" / "data"));
  try {
    store.inspect("data");
    // Reached only if inspect returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const HostError& e) {
    EXPECT_EQ(e.code(), ErrorCode::notFound);
    EXPECT_EQ(e.message(), "volume 'data' not found");
  }
}

TEST_F(VolumeStoreTest, RefusesBadInput) {
  VolumeStore store(dir_);
  store.create("taken", "", {{"size", "8M"}}, {});
  // Every call must fail with its code. "../taken" has to give invalidArgument, not notFound,
  // which shows that a name is checked as a name before it is looked up.
  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode code;
  } cases[] = {
      {"exists", [&] { store.create("taken", "", {}, {}); }, ErrorCode::exists},
      {"dots", [&] { store.create("..", "", {}, {}); }, ErrorCode::invalidArgument},
      {"slash", [&] { store.create("a/b", "", {}, {}); }, ErrorCode::invalidArgument},
      {"leading dash", [&] { store.create("-ab", "", {}, {}); }, ErrorCode::invalidArgument},
      {"driver", [&] { store.create("vol2", "nfs", {}, {}); }, ErrorCode::unsupported},
      {"option", [&] { store.create("vol2", "", {{"device", "/dev/sda"}}, {}); }, ErrorCode::invalidArgument},
      {"size", [&] { store.create("vol2", "", {{"size", "12Q"}}, {}); }, ErrorCode::invalidArgument},
      {"tiny", [&] { store.create("vol2", "", {{"size", "10"}}, {}); }, ErrorCode::invalidArgument},
      {"inspect bad name", [&] { store.inspect("../taken"); }, ErrorCode::invalidArgument},
      {"delete missing", [&] { store.remove("missing"); }, ErrorCode::notFound},
  };
  for (auto& c : cases) EXPECT_EQ(codeOf(c.call), c.code) << c.what;
  // Several refused calls share the name vol2, so one check shows that none of them left a
  // directory behind.
  EXPECT_FALSE(fs::exists(dir_ / "volumes" / "vol2"));
  EXPECT_EQ(store.list().size(), 1u);
}

// The kind and text of each volume failure, as the server's retry and not-found tests read them.
TEST_F(VolumeStoreTest, FailuresCarryTheirVolumeKind) {
  // The list keeps its one user throughout, so "taken" remains in use for the removal case.
  std::vector<std::string> users{"c1"};
  VolumeStore store(dir_, [&](const std::string&) { return users; });
  store.create("taken", "", {{"size", "8M"}}, {});
  // The texts are compared whole, so changing a message in the store means changing it here too.
  // By the quoted pattern a name needs at least two characters and must start with a letter or
  // digit, which "-x" does not.
  struct Case {
    const char* what;
    std::function<void()> call;
    VolumeErrorKind kind;
    std::string message;
  } cases[] = {
      {"missing", [&] { store.inspect("missing"); }, VolumeErrorKind::volumeNotFound, "volume 'missing' not found"},
      {"exists", [&] { store.create("taken", "", {}, {}); }, VolumeErrorKind::volumeAlreadyExists,
       "volume 'taken' already exists"},
      {"in use", [&] { store.remove("taken"); }, VolumeErrorKind::volumeInUse,
       "volume 'taken' is currently in use and cannot be accessed by another container, or deleted"},
      {"name", [&] { store.create("-x", "", {}, {}); }, VolumeErrorKind::invalidVolumeName,
       "invalid volume name '-x': must match [a-zA-Z0-9][a-zA-Z0-9_.-]+"},
      {"driver", [&] { store.create("vol2", "nfs", {}, {}); }, VolumeErrorKind::driverNotSupported,
       "volume driver 'nfs' is not supported"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what;
    } catch (const VolumeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
  }
}

// A bare number counts bytes and suffixes are powers of 1024: 512k is 524288 and 2G is 2147483648.
// Bad text gives an empty optional, not an exception. The last case is about 1.1e26 bytes, far
// beyond the 1.8e19 that 64 bits hold, and must be refused instead of wrapping to a small size.
TEST(VolumeSize, Parses) {
  EXPECT_EQ(parseSize("1048576"), 1048576u);
  EXPECT_EQ(parseSize("2G"), 2ull << 30);
  EXPECT_EQ(parseSize("512k"), 512ull << 10);
  EXPECT_FALSE(parseSize(""));
  EXPECT_FALSE(parseSize("M"));
  EXPECT_FALSE(parseSize("-1G"));
  EXPECT_FALSE(parseSize("99999999999999T"));
}
