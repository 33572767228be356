#include <fcntl.h>
#include <unistd.h>
// Copy-up of a root file system image's directory into a volume image.

#include "ImageFixture.hpp"
#include "../HostCommon/OnSmallStack.hpp"

#include "Utilities/Volumes/VolumeCopyUp.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

using keelbridge::VolumeCopyUp;
using namespace volumetest;
namespace ext4 = hostservice::ext4;

namespace {

// Serves a string as file content in pieces of the size asked for. at_ keeps the position, and
// once the text is used up read returns 0 as the end of the content. A source is therefore good
// for one pass, and since the options hold only a pointer to it, it must outlive the Formatter's
// use of it.
class TextSource final : public ext4::ContentSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  ssize_t read(void* buffer, std::size_t length) override {
    auto n = std::min(length, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The group is always the owner plus one, so a copy that swapped the two ids would be noticed: 999
// gives 1000.
ext4::EntryOptions entry(std::uint16_t mode, std::uint32_t uid = 0, std::uint32_t mtime = 1700000000) {
  ext4::EntryOptions options;
  options.mode = mode;
  options.uid = uid;
  options.gid = uid + 1;
  options.times.modification = ext4::Timestamp{mtime, 0};
  options.times.access = ext4::Timestamp{mtime, 0};
  return options;
}

class VolumeCopyUpTest : public ImageTest {
 protected:
  // The base SetUp must come first because it creates dir_, under which both images are placed.
  void SetUp() override {
    ImageTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    logger_ = std::make_shared<spdlog::logger>("copyup", sink_);
    rootfs_ = dir_ / "rootfs.ext4";
    ext4::Formatter f(rootfs_, ext4::FormatterOptions{16 << 20, 4096, false});
    // Mode, owner and time differ from the defaults so that they can be recognised on the volume's
    // root after the copy.
    f.create("/data", entry(040750, 999, 1600000000));
    TextSource conf("listen 5432\n");
    auto file = entry(0100640, 999);
    file.content = &conf;
    f.create("/data/conf", file);
    f.create("/data/empty", entry(0100600));
    TextSource big(std::string(300000, 'q'));
    file.content = &big;
    // /data/sub gets no create call of its own; the Formatter makes the missing parent. The
    // options are reused from conf, with only the content exchanged.
    f.create("/data/sub/big", file);
    f.link("/data/sub/big2", "/data/sub/big");
    // A second link from another directory, so the copy must recognise the inode across
    // directories and not only among siblings.
    f.link("/data/big3", "/data/sub/big");
    auto link = entry(0120777);
    link.linkTarget = std::string(59, 's');
    f.create("/data/short", link);
    link.linkTarget = std::string(60, 'l');
    f.create("/data/long", link);
    // These two bytes are not valid UTF-8. The copy is expected to skip this link with a log line
    // and go on.
    link.linkTarget = std::string("\xff\xfe");
    f.create("/data/binary", link);
    // Mode 010644 is a FIFO, a type the copy leaves out.
    f.create("/data/fifo", entry(010644));
    link.linkTarget = "data";
    // A relative target, to be resolved from the root directory where the link lies.
    f.create("/alias", link);
    f.create("/file", entry(0100644));
    f.close();

    volume_ = dir_ / "volume.img";
    ext4::Formatter v(volume_, ext4::FormatterOptions{1 << 20, 4096, false});
    v.close();
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  fs::path rootfs_, volume_;
};

}  // namespace

TEST_F(VolumeCopyUpTest, CopiesTheTreeWithLinksOwnersAndTimes) {
  ASSERT_TRUE(VolumeCopyUp::isEmpty(volume_));
  // The limit is set on the volume before the copy, and the finished image must have both that
  // size and that limit.
  ext4::setGrowthLimit(volume_, 1ull << 30);
  VolumeCopyUp::populate(volume_, rootfs_, "data", *logger_);
  expectClean(volume_);
  // As large as its limit; its content and a little room allocated on the host, the rest in its
  // balloon; with a journal.
  EXPECT_EQ(fs::file_size(volume_), 1ull << 30);
  EXPECT_TRUE(ext4::balloonOf(volume_));
  EXPECT_GT(ext4::heldOnHost(volume_), ext4::kImageRoomBytes);
  EXPECT_LT(ext4::heldOnHost(volume_), ext4::kImageRoomBytes + (48ull << 20));  // its metadata within 48 MiB
  EXPECT_FALSE(ext4::hasHoles(volume_));
  {
    int fd = ::open(volume_.c_str(), O_RDONLY | O_CLOEXEC);
    auto sb = ext4::readSuperblock(fd);
    ::close(fd);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->journalBytes, (4u << 20) + (1u << 20));  // the least journal (its content is small) and its fast commits
    int again = ::open(volume_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(ext4::growthLimitOf(again), 1ull << 30);  // the volume's size limit carries over
    ::close(again);
  }
  // No working file whose name starts with "copyup-" may stay beside the volume.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().filename().string().starts_with("copyup-"));

  ext4::Reader r(volume_);
  EXPECT_FALSE(r.exists("/lost+found"));
  auto root = r.stat("/").inode;
  EXPECT_EQ(root.mode, 040750);
  EXPECT_EQ(root.uid, 999u);
  EXPECT_EQ(root.gid, 1000u);
  EXPECT_EQ(root.mtime, 1600000000u);
  EXPECT_EQ(r.readFile("/conf"), "listen 5432\n");
  EXPECT_EQ(r.stat("/conf").inode.mode, 0100640);
  EXPECT_EQ(r.readFile("/empty"), "");
  EXPECT_EQ(r.readFile("/sub/big"), std::string(300000, 'q'));
  EXPECT_EQ(r.stat("/sub/big").inodeNumber, r.stat("/sub/big2").inodeNumber);
  EXPECT_EQ(r.stat("/big3").inodeNumber, r.stat("/sub/big").inodeNumber);
  // Three names share the inode: /sub/big, /sub/big2 and /big3. A lower count would mean that one
  // of them became a separate copy.
  EXPECT_EQ(r.stat("/big3").inode.linksCount, 3);
  EXPECT_EQ(r.readLink("/short"), std::string(59, 's'));
  EXPECT_EQ(r.readLink("/long"), std::string(60, 'l'));
  EXPECT_FALSE(r.exists("/binary"));
  EXPECT_FALSE(r.exists("/fifo"));
  // The log names the path in the source image, not the one it would have had on the volume.
  EXPECT_NE(log_.str().find("[volume-copyup] unreadable symlink skipped: /data/binary"), std::string::npos);
  EXPECT_NE(log_.str().find("[volume-copyup] unsupported file type not copied: /data/fifo"), std::string::npos);
  EXPECT_FALSE(VolumeCopyUp::isEmpty(volume_));
}

// A directory far deeper than a stack holds frames for is copied whole.
TEST_F(VolumeCopyUpTest, ADeepTreeIsCopiedWithoutRecursion) {
  // Each level adds "/d", so the path ends as 5 + 400 * 2 = 805 characters. Formatting rootfs_
  // again replaces the tree made in SetUp.
  constexpr int kDepth = 400;
  std::string deep = "/data";
  {
    ext4::Formatter f(rootfs_, ext4::FormatterOptions{32 << 20, 4096, false});
    for (int i = 0; i < kDepth; ++i) f.create(deep += "/d", entry(040755));
    TextSource content("bottom");
    auto file = entry(0100644);
    file.content = &content;
    f.create(deep + "/f", file);
    f.close();
  }
  hosttest::onSmallStack([&] { VolumeCopyUp::populate(volume_, rootfs_, "/data", *logger_); }, 128 << 10);
  expectClean(volume_);
  // Dropping the 5 characters of "/data" turns the source path into the path on the volume.
  EXPECT_EQ(ext4::Reader(volume_).readFile(deep.substr(5) + "/f"), "bottom");
}

TEST_F(VolumeCopyUpTest, SourceThroughASymbolicLink) {
  VolumeCopyUp::populate(volume_, rootfs_, "/alias", *logger_);
  ext4::Reader r(volume_);
  EXPECT_EQ(r.stat("/").inode.mode, 040750);
  EXPECT_EQ(r.readFile("/conf"), "listen 5432\n");
}

// A source that is absent or is no directory is not an error: the volume becomes an empty file
// system. The second round runs on the volume the first one already filled in.
TEST_F(VolumeCopyUpTest, MissingOrFileSourceGivesAnEmptyImage) {
  for (const char* source : {"/nowhere", "/file"}) {
    VolumeCopyUp::populate(volume_, rootfs_, source, *logger_);
    ext4::Reader r(volume_);
    EXPECT_TRUE(r.listNames("/").empty()) << source;
    // A little room on the host; its metadata grows with the host's size.
    EXPECT_TRUE(ext4::balloonOf(volume_));
    EXPECT_LT(ext4::heldOnHost(volume_), ext4::imageSizeFor(0) + fs::file_size(volume_) / 1024);
  }
}

// Fails once for a missing source image and once for a missing volume. Unlike a missing directory
// inside a good image, both throw, and the existing volume must keep its size and stay empty.
TEST_F(VolumeCopyUpTest, FailureLeavesTheVolumeAlone) {
  const auto before = fs::file_size(volume_);
  EXPECT_ANY_THROW(VolumeCopyUp::populate(volume_, dir_ / "no-rootfs.ext4", "/data", *logger_));
  EXPECT_ANY_THROW(VolumeCopyUp::populate(dir_ / "missing.img", rootfs_, "/data", *logger_));
  EXPECT_EQ(fs::file_size(volume_), before);
  EXPECT_TRUE(VolumeCopyUp::isEmpty(volume_));
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().filename().string().starts_with("copyup-"));
}

TEST_F(VolumeCopyUpTest, EmptinessAndRootFilesystemLookup) {
  std::ofstream(dir_ / "junk.img") << "not ext4";
  // A file that cannot be read as ext4 counts as not empty, so a caller that asks first does not
  // mistake it for a fresh volume.
  EXPECT_FALSE(VolumeCopyUp::isEmpty(dir_ / "junk.img"));
  EXPECT_FALSE(VolumeCopyUp::isEmpty(rootfs_));

  const auto support = dir_ / "support";
  auto write = [&](const std::string& id, const std::string& json) {
    fs::create_directories(support / "containers" / id);
    std::ofstream(support / "containers" / id / "runtime-configuration.json") << json;
  };
  // The expected lookup reads containerRootFilesystem.source and ignores other keys such as "x".
  write("good", R"({"containerRootFilesystem":{"source":")" + rootfs_.string() + R"(","type":"block"},"x":1})");
  write("gone", R"({"containerRootFilesystem":{"source":"/nonexistent/rootfs.ext4"}})");
  write("broken", R"({"containerRootFilesystem":{}})");
  // The host service names a snapshot relative to its data directory.
  fs::create_directories(support / "snapshots" / "s");
  fs::copy_file(rootfs_, support / "snapshots" / "s" / "snapshot");
  write("relative", R"({"containerRootFilesystem":{"source":"snapshots/s/snapshot"}})");
  EXPECT_EQ(VolumeCopyUp::imageFilesystem("good", support), rootfs_);
  EXPECT_EQ(VolumeCopyUp::imageFilesystem("relative", support), support / "snapshots" / "s" / "snapshot");
  // A source file that does not exist, a missing source key and a missing container directory all
  // give an empty result instead of an exception.
  for (const char* id : {"gone", "broken", "absent"}) EXPECT_FALSE(VolumeCopyUp::imageFilesystem(id, support)) << id;
}

TEST_F(VolumeCopyUpTest, AttachedImagesAreSeenThroughTheirLoopDevices) {
  const auto sys = dir_ / "sys-block";
  // Imitates the sysfs layout, including the newline that ends backing_file; the lookup has to
  // drop it before comparing paths.
  auto device = [&](const std::string& name, const std::string& backing) {
    fs::create_directories(sys / name / "loop");
    std::ofstream(sys / name / "loop" / "backing_file") << backing << "\n";
  };
  fs::create_directories(sys / "loop0");  // detached: no loop/ directory
  device("loop1", (dir_ / "other.img").string());
  // This device carries the right backing path under a name that does not start with "loop", and
  // must not count.
  device("ram0", volume_.string());
  EXPECT_FALSE(VolumeCopyUp::isAttached(volume_, sys));
  device("loop7", volume_.string());
  EXPECT_TRUE(VolumeCopyUp::isAttached(volume_, sys));
  // The same file spelled with a "." component still matches, so a plain comparison of the two
  // strings would not be enough.
  EXPECT_TRUE(VolumeCopyUp::isAttached(dir_ / "." / "volume.img", sys));
  EXPECT_FALSE(VolumeCopyUp::isAttached(rootfs_, sys));
}
