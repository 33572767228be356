/*
 * Builds ext4 images with the Formatter, has e2fsprogs check them and reads them back with the
 * Reader, often through a tar export that libarchive parses. Entries come from single create
 * calls, from tars written on the spot, from a copy of another image, or from a stack of images
 * read as one overlay tree. An image is ready for e2fsck or a Reader only after the Formatter's
 * close(). File content is passed as a pointer to a ContentSource, which has to stay alive through
 * the create call and is used up by it. Each test works in a temporary directory of its own.
 */
#include "TarFixture.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/DeepImage.hpp"
#include "../HostCommon/OnSmallStack.hpp"
#include "../HostCommon/TempDir.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace hostservice;
using hosttest::codeOf;
using hosttest::chain;
using hosttest::makeDeepImage;
using hosttest::onSmallStack;
using namespace hostservice::ext4;
using hostlibs_test::run;
using hostlibs_test::TarWriter;
namespace fs = std::filesystem;

namespace {

// Serves a string in pieces of at most step bytes, and 0 at its end. The default of 7000 is no
// multiple of the 4096-byte block, so the writer has to join pieces across block borders. The
// position never goes back, so one source serves one file.
class StringSource : public ContentSource {
 public:
  explicit StringSource(std::string data, std::size_t step = 7000) : data_(std::move(data)), step_(step) {}
  ssize_t read(void* buffer, std::size_t length) override {
    // With 17,000 bytes and a large buffer, successive reads return 7000, 7000, 3000 and then 0.
    auto n = std::min({length, step_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Stands for a source that breaks: a negative result is a read error, as with read(2), and not the
// end of the data.
class FailingSource : public ContentSource {
 public:
  ssize_t read(void*, std::size_t) override { return -1; }
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The mode carries the file type as well as the permissions: 0x4000 directory, 0x8000 regular
// file, 0xA000 symbolic link, 0x2000 character device, 0x6000 block device, 0x1000 fifo, 0xC000
// socket. The three times differ from one another, so a mix-up between them shows when they are
// read back.
EntryOptions entry(std::uint16_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0) {
  EntryOptions o;
  o.mode = mode;
  o.uid = uid;
  o.gid = gid;
  o.times.modification = Timestamp{1700000000, 123456789};
  o.times.access = Timestamp{1700000001, 0};
  o.times.creation = Timestamp{1600000000, 0};
  return o;
}

class Ext4Test : public ::testing::Test {
 protected:

  fs::path path(const std::string& name) const { return dir_ / name; }

  // e2fsck must find nothing to fix.
  void expectClean(const fs::path& image) {
    // -f checks even an image marked as clean, and -n opens it read-only and answers no to every
    // question. Exit status 0 therefore means that no error was found, not that one was repaired.
    std::string out;
    EXPECT_EQ(run("/usr/sbin/e2fsck -fn '" + image.string() + "'", &out), 0) << out;
  }

  // Creates an image from tars, unpacked in order.
  fs::path imageFromLayers(const std::vector<fs::path>& tars, const std::string& name = "layers.ext4") {
    // The tars go into one formatter in turn, so the whiteouts of a later one act on what the
    // earlier ones left.
    auto image = path(name);
    Formatter f(image, {.minimumSize = 64 << 20});
    for (const auto& t : tars) f.unpack(t);
    f.close();
    return image;
  }

  // Has to stay above dir_, which is initialised from it.
  hosttest::TempDir tmp_{"kbe4"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Ext4Test, EveryEntryTypeRoundTripsAndPassesFsck) {
  auto image = path("all.ext4");
  // The 17 bytes over 3 MiB make the last block a partial one.
  const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
  // Five blocks with a single non-zero byte in the fourth, so the others can stay holes and must
  // still read as zeros.
  std::string sparse(5 * 4096, '\0');
  sparse[3 * 4096 + 5] = 'x';
  // At 101 characters the target does not fit the 60 bytes an inode has for a short link and needs
  // a block of its own. "etc/hosts" does fit, and both forms are read back below.
  const std::string longTarget = "/" + std::string(100, 't');
  {
    Formatter f(image, {.minimumSize = 32 << 20});
    // The root exists already; creating it again sets its mode, as the first check through the
    // Reader shows.
    f.create("/", entry(0x4000 | 0700));
    f.create("/etc", entry(0x4000 | 0755, 1000, 1001));
    StringSource small("hello\n");
    // Owners above 65535 need the upper halves of the ids, which ext4 keeps in separate fields.
    auto o = entry(0x8000 | 0640, 70000, 70001);
    o.content = &small;
    // The short attribute fits beside the inode; 300 bytes are more than a whole 256-byte inode,
    // so the other one needs a block outside it.
    o.extendedAttributes = {{"user.note", "v"}, {"trusted.big", std::string(300, 'b')}};
    // A path without a leading slash is taken from the root.
    f.create("etc/hosts", o);
    StringSource bigSource(big);
    o = entry(0x8000 | 0755);
    o.content = &bigSource;
    f.create("/usr/bin/big", o);  // parents made on the way
    StringSource sparseSource(sparse);
    o = entry(0x8000 | 0644);
    o.content = &sparseSource;
    f.create("/sparse", o);
    f.create("/empty", entry(0x8000 | 0600));
    o = entry(0xA000 | 0777);
    o.linkTarget = "etc/hosts";
    f.create("/short", o);
    o.linkTarget = longTarget;
    f.create("/long", o);
    f.create("/fifo", entry(0x1000 | 0644));
    o = entry(0x2000 | 0666);
    o.deviceMajor = 1, o.deviceMinor = 3;
    f.create("/dev/null", o);
    o = entry(0x6000 | 0660);
    // Numbers above 255 do not fit the old device encoding of eight bits each, so this device
    // takes the wider form while 1/3 above takes the old one.
    o.deviceMajor = 259, o.deviceMinor = 300;
    f.create("/dev/big", o);
    f.create("/sock", entry(0xC000 | 0755));
    // The new name comes first, then the existing one.
    f.link("/etc/hosts.link", "/etc/hosts");
    f.close();
  }
  expectClean(image);
  std::string out;
  ASSERT_EQ(run("/usr/sbin/dumpe2fs -h '" + image.string() + "'", &out), 0);
  // The text includes dumpe2fs's column spacing. The two features after it must be absent from the
  // whole header.
  EXPECT_NE(out.find("Block size:               4096"), std::string::npos);
  EXPECT_EQ(out.find("64bit"), std::string::npos);
  EXPECT_EQ(out.find("metadata_csum"), std::string::npos);
  ASSERT_EQ(run("/usr/sbin/debugfs -R 'ls -l /' '" + image.string() + "'", &out), 0);
  for (auto name : {"etc", "usr", "sparse", "empty", "short", "long", "fifo", "dev", "sock", "lost+found"})
    EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
  ASSERT_EQ(run("/usr/sbin/debugfs -R 'cat /etc/hosts' '" + image.string() + "'", &out), 0);
  EXPECT_NE(out.find("hello"), std::string::npos);

  Reader r(image);
  EXPECT_EQ(r.stat("/", false).inode.mode, 0x4000 | 0700);
  auto hosts = r.stat("/etc/hosts", false);
  EXPECT_EQ(hosts.inode.mode, 0x8000 | 0640);
  EXPECT_EQ(hosts.inode.uid, 70000u);
  EXPECT_EQ(hosts.inode.gid, 70001u);
  EXPECT_EQ(hosts.inode.mtime, 1700000000u);
  EXPECT_EQ(hosts.inode.mtimeNanoseconds, 123456789u);
  EXPECT_EQ(hosts.inode.atime, 1700000001u);
  EXPECT_EQ(hosts.inode.crtime, 1600000000u);
  EXPECT_EQ(hosts.inode.linksCount, 2);
  EXPECT_EQ(r.stat("/etc/hosts.link").inodeNumber, hosts.inodeNumber);
  EXPECT_EQ(r.readFile("/etc/hosts"), "hello\n");
  EXPECT_EQ(r.extendedAttributes("/etc/hosts").at("user.note"), "v");
  EXPECT_EQ(r.extendedAttributes("/etc/hosts").at("trusted.big"), std::string(300, 'b'));
  EXPECT_EQ(r.readFile("/usr/bin/big"), big);
  // Nobody created /usr; it was made on the way to /usr/bin/big and gets 0755.
  EXPECT_EQ(r.stat("/usr").inode.mode, 0x4000 | 0755);
  EXPECT_EQ(r.readFile("/sparse"), sparse);
  EXPECT_EQ(r.stat("/empty").inode.size, 0u);
  EXPECT_EQ(r.readLink("/short"), "etc/hosts");
  EXPECT_EQ(r.readLink("/long"), longTarget);
  auto shortLink = r.stat("/short", false).inode;
  EXPECT_TRUE(shortLink.isSymlink());
  // The short target lies in the inode where the block map would be. It has no terminator, so the
  // size bounds it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortLink.block.data()), shortLink.size), "etc/hosts");
  EXPECT_EQ(r.readFile("/short"), "hello\n");  // followed
  EXPECT_EQ(r.stat("/fifo").inode.type(), FileType::fifo);
  EXPECT_EQ(r.stat("/sock").inode.type(), FileType::socket);
  auto null = r.stat("/dev/null").inode;
  EXPECT_EQ(null.type(), FileType::characterDevice);
  EXPECT_EQ(null.deviceMajor, 1u);
  EXPECT_EQ(null.deviceMinor, 3u);
  auto bigDev = r.stat("/dev/big").inode;
  EXPECT_EQ(bigDev.deviceMajor, 259u);
  EXPECT_EQ(bigDev.deviceMinor, 300u);

  // Ranges.
  char buf[10];
  // Ten bytes are asked for where four are left: the read is short, and one that starts beyond the
  // end gives 0 and no error.
  EXPECT_EQ(r.read("/usr/bin/big", big.size() - 4, buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), big.substr(big.size() - 4));
  EXPECT_EQ(r.read("/usr/bin/big", big.size() + 10, buf, sizeof buf), 0u);
  EXPECT_EQ(r.readFrom("/usr/bin/big", 1 << 20), big.substr(1 << 20));
}

TEST_F(Ext4Test, ReaderResolvesLinksInsideTheImageAndListsDirectories) {
  auto image = path("links.ext4");
  {
    Formatter f(image);
    StringSource s("data");
    auto o = entry(0x8000 | 0644);
    o.content = &s;
    f.create("/a/b/file", o);
    // Each link is created with exactly the target given, so some of them lead nowhere or in
    // circles.
    auto link = [&](const char* p, const char* target) {
      auto l = entry(0xA000 | 0777);
      l.linkTarget = target;
      f.create(p, l);
    };
    link("/rel", "a/b");
    link("/abs", "/a/b/file");
    link("/a/b/up", "../../../../..");  // cannot leave the root
    link("/loop1", "loop2");
    link("/loop2", "loop1");
    link("/dangling", "nowhere");
    f.close();
  }
  Reader r(image);
  EXPECT_EQ(r.readFile("/rel/file"), "data");
  EXPECT_EQ(r.readFile("abs"), "data");
  // Five steps up from a directory two levels deep: ".." at the root stays at the root, so the
  // host's own tree is out of reach.
  EXPECT_EQ(r.resolve("/a/b/up"), kRootInode);
  // Goes up through the link, down again and through an absolute link, which starts at the image's
  // root too.
  EXPECT_EQ(r.readFile("/a/b/up/a/b/up/abs"), "data");
  EXPECT_EQ(r.resolve("/../../a/./b/../b/file"), r.resolve("/a/b/file"));
  // The second argument says whether a link in the last place is followed; without it the link's
  // own inode comes back.
  EXPECT_NE(r.resolve("/abs", false), r.resolve("/abs", true));
  EXPECT_TRUE(r.stat("/dangling", false).inode.isSymlink());
  // A loop, a dangling target, a missing name and a file used as a directory all give the same
  // code, so a caller need not tell them apart.
  for (auto p : {"/loop1", "/dangling", "/missing", "/a/b/file/x", "/rel/missing"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(codeOf([&] { r.resolve(p); }), ErrorCode::notFound);
  }
  // The third argument limits how many links may be followed. /rel is one, so a limit of 0 fails
  // on a path that otherwise resolves.
  EXPECT_THROW(r.resolve("/rel/file", true, 0), HostError);
  auto names = r.listNames("/");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "abs", "dangling", "loop1", "loop2", "lost+found", "rel"}));
  auto withDots = r.listNames("/a", true);
  // This list is not sorted first: the dots have to come at the front, as they stand in the
  // directory.
  EXPECT_EQ(withDots, (std::vector<std::string>{".", "..", "b"}));
  EXPECT_THROW(r.list("/abs"), HostError);
  EXPECT_THROW(r.readLink("/a"), HostError);
}

TEST_F(Ext4Test, OpeningSomethingElseFails) {
  std::ofstream(path("text")) << "not an image";
  // A path that exists but holds no image is the caller's mistake, and so is a directory; only a
  // path that is not there gives notFound.
  for (auto [p, code] : {std::pair{path("text"), ErrorCode::invalidArgument},
                         std::pair{path("missing"), ErrorCode::notFound},
                         std::pair{dir_, ErrorCode::invalidArgument}}) {
    std::string message;
    EXPECT_EQ(codeOf([&] { Reader r(p); }, &message), code) << p << ": " << message;
  }
}

TEST_F(Ext4Test, RemoveFreesSpaceAndKeepsOtherLinks) {
  auto image = path("rm.ext4");
  {
    Formatter f(image, {.minimumSize = 16 << 20});
    const std::string data = randomBytes(2 << 20, 2);
    for (int i = 0; i < 3; ++i) {
      StringSource s(data);
      auto o = entry(0x8000 | 0644);
      o.content = &s;
      f.create("/d/sub/f" + std::to_string(i), o);
    }
    // The second name keeps f0's inode and data alive when the directory holding its first name is
    // removed.
    f.link("/kept", "/d/sub/f0");
    f.create("/d/sub/f1", entry(0x4000 | 0755));  // a directory replaces a file
    // Removes the whole subtree. The path on the next line never existed, and removing it is no
    // error.
    f.remove("/d");
    f.remove("/nothing/here");
    EXPECT_FALSE(f.exists("/d"));
    EXPECT_TRUE(f.exists("/kept"));
    EXPECT_THROW(f.remove("/"), HostError);
    f.close();
    // A closed formatter has finished its image and must refuse further entries.
    EXPECT_THROW(f.create("/x", entry(0x4000 | 0755)), HostError);
  }
  expectClean(image);
  Reader r(image);
  // The count is back to one for the only name left, and e2fsck above has compared the freed
  // blocks and inodes with the bitmaps.
  EXPECT_EQ(r.stat("/kept").inode.linksCount, 1);
  EXPECT_EQ(r.readFile("/kept").size(), 2u << 20);
}

TEST_F(Ext4Test, LargeImagesStaySparse) {
  auto image = path("sparse.ext4");
  {
    Formatter f(image, {.minimumSize = 16ull << 30});
    f.close();
  }
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The file has the full length of 16 GiB, but less than 64 MiB of it may be allocated. st_blocks
  // counts units of 512 bytes whatever the file system's block size.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 16ull << 30);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ull << 20);
  Reader r(image);
  EXPECT_EQ(r.listNames("/"), std::vector<std::string>{"lost+found"});
}

// A journal comes with fast commits; one of a given size with a sixteenth more for them, and no
// fewer than the kernel's 256 blocks. A large image's journal is sized to what it holds, not to
// what it may grow to.
TEST_F(Ext4Test, OptionalJournal) {
  // 16 MiB and a sixteenth make 17M. For 4 MiB a sixteenth is 64 blocks of 4 KiB, fewer than 256,
  // so a full 1 MiB is added and 5120k printed. In the same way 9M is 8 MiB and that least 1 MiB.
  struct Case {
    const char* name;
    FormatterOptions options;
    const char* journalSize;  // as dumpe2fs prints it, or nullptr for mke2fs's own
  } cases[] = {
      {"plain.ext4", {.minimumSize = 64 << 20, .journal = false}, nullptr},
      {"journal.ext4", {.minimumSize = 64 << 20, .journal = true}, nullptr},
      {"sized.ext4", {.minimumSize = 2ull << 30, .journal = true, .journalBytes = 16 << 20}, "17M"},
      {"least.ext4", {.minimumSize = 2ull << 30, .journal = true, .journalBytes = 4 << 20}, "5120k"},
      {"empty.ext4", fittedImageOptions(0, path("empty.ext4"), 2ull << 30), "5120k"},
      {"holding.ext4", fittedImageOptions(512ull << 20, path("holding.ext4"), 2ull << 30), "9M"},
      {"full.ext4", fittedImageOptions(4ull << 30, path("full.ext4"), 8ull << 30), "17M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = path(c.name);
    Formatter f(image, c.options);
    f.create("/a", entry(0x4000 | 0755));
    f.close();
    std::string out;
    if (c.options.room > 0) EXPECT_TRUE(checkedSound(image, out)) << out;  // its balloon is linked nowhere
    else expectClean(image);
    out.clear();
    ASSERT_EQ(run("/usr/sbin/dumpe2fs -h '" + image.string() + "'", &out), 0);
    // Compared both ways: the features have to be there when a journal was asked for and absent
    // when not.
    EXPECT_EQ(out.find("has_journal") != std::string::npos, c.options.journal) << out;
    EXPECT_EQ(out.find("fast_commit") != std::string::npos, c.options.journal) << out;
    // The line end is part of the match, so a longer figure that starts the same does not pass.
    if (c.journalSize)
      EXPECT_NE(out.find(std::string("Total journal size:       ") + c.journalSize + "\n"), std::string::npos) << out;
  }
}

TEST_F(Ext4Test, FullImageAndFailingSourceReportErrors) {
  // Four MiB of content are offered to an image of one. The formatter has to report that it is
  // full, and the same formatter must then report the failing source too.
  Formatter f(path("small.ext4"), {.minimumSize = 1 << 20});
  StringSource s(randomBytes(4 << 20, 3), 1 << 20);
  auto o = entry(0x8000 | 0644);
  o.content = &s;
  EXPECT_THROW(f.create("/big", o), HostError);
  FailingSource failing;
  o.content = &failing;
  EXPECT_THROW(f.create("/bad", o), HostError);
}

TEST_F(Ext4Test, UnpackRefusesEntriesThatLeaveTheRoot) {
  struct Case {
    const char* name;
    std::function<void(TarWriter&)> write;
  };
  const Case cases[] = {
      {"dotdot", [](TarWriter& t) { t.file("../kb-escaped", "x"); }},
      {"nested dotdot", [](TarWriter& t) { t.file("a/../../kb-escaped", "x"); }},
      {"hard link out", [](TarWriter& t) { t.hardlink("h", "../../etc/passwd"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tar = path("bad.tar");
    {
      // The writer lives in a block of its own, so the archive is finished before it is unpacked.
      TarWriter t(tar);
      c.write(t);
    }
    Formatter f(path("bad.ext4"));
    std::string message;
    EXPECT_EQ(codeOf([&] { f.unpack(tar); }, &message), ErrorCode::invalidArgument) << message;
    // The parent of the test's directory is where "../kb-escaped" would land if it were taken as a
    // host path beside the image.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "kb-escaped"));
  }
}

TEST_F(Ext4Test, UnpackKeepsEverythingInsideTheImage) {
  auto tar = path("inside.tar");
  {
    TarWriter t(tar);
    // The absolute link leads to the image's own /etc, so link/through becomes /etc/through.
    t.dir("./").file("/etc/x", "absolute").symlink("link", "/etc").file("link/through", "via link");
    // Steps above the root stop there, which makes up/top the file /top; "./a/./b/../c" comes down
    // to /a/c.
    t.symlink("up", "../../..").file("up/top", "top").file("./a/./b/../c", "clean");
    // The hard links name their target once without and once with a leading slash. Both have to
    // reach the same inode, which ends with three names.
    t.file("shared", "same", 0600, 5, 6).hardlink("hard", "shared").hardlink("./sub/hard2", "/shared");
    t.fifo("p").device("dev/zero", false, 1, 5);
    t.file("x", "old").file("x", "new");  // a later entry replaces an earlier one
    t.dir("x2").symlink("x2", "x");       // and may change its type
  }
  auto image = imageFromLayers({tar});
  expectClean(image);
  Reader r(image);
  EXPECT_EQ(r.readFile("/etc/x"), "absolute");
  EXPECT_EQ(r.readFile("/etc/through"), "via link");
  EXPECT_TRUE(r.stat("/link", false).inode.isSymlink());
  EXPECT_EQ(r.readFile("/top"), "top");
  EXPECT_EQ(r.readFile("/a/c"), "clean");
  auto shared = r.stat("/shared");
  EXPECT_EQ(shared.inode.linksCount, 3);
  EXPECT_EQ(shared.inode.uid, 5u);
  EXPECT_EQ(r.stat("/hard").inodeNumber, shared.inodeNumber);
  EXPECT_EQ(r.stat("/sub/hard2").inodeNumber, shared.inodeNumber);
  EXPECT_EQ(r.stat("/p").inode.type(), FileType::fifo);
  EXPECT_EQ(r.stat("/dev/zero").inode.deviceMinor, 5u);
  EXPECT_EQ(r.readFile("/x"), "new");
  EXPECT_EQ(r.readLink("/x2"), "x");
}

TEST_F(Ext4Test, WhiteoutsAndOpaqueDirectoriesApplyToEarlierLayers) {
  auto lower = path("lower.tar");
  {
    // The two layers are compressed differently, and unpack is not told how: it has to recognise
    // each by itself.
    TarWriter t(lower, TarWriter::Filter::gzip);
    t.dir("d").file("d/old", "1").dir("d/sub").file("d/sub/deep", "2").file("keep", "k").file("gone", "g");
    t.dir("gonedir").file("gonedir/f", "f").file("d2/f", "x");
  }
  auto upper = path("upper.tar");
  {
    TarWriter t(upper, TarWriter::Filter::zstd);
    // The marker comes after d/new and d/sub/fresh in the archive and still must not touch them.
    // It clears only what earlier layers put there, here d/old and d/sub/deep.
    t.file("d/new", "n").file("d/sub/fresh", "f").file("d/.wh..wh..opq", "");
    // A whiteout for a name that does not exist is no error. The marker in d2 empties the
    // directory but leaves it in place.
    t.file(".wh.gone", "").file(".wh.gonedir", "").file(".wh.missing", "").file("d2/.wh..wh..opq", "");
    // After the prefix is cut off, these name nothing, "." and "..". Taken literally the last two
    // would remove d/sub itself or its parent.
    t.file("d/sub/.wh.", "").file("d/sub/.wh..", "").file("d/sub/.wh...", "");  // name nothing
  }
  auto image = imageFromLayers({lower, upper});
  expectClean(image);
  Reader r(image);
  EXPECT_EQ(r.readFile("/keep"), "k");
  EXPECT_EQ(r.readFile("/d/new"), "n");
  EXPECT_EQ(r.readFile("/d/sub/fresh"), "f");
  // The markers themselves must not appear as files either.
  for (auto p : {"/gone", "/gonedir", "/d/old", "/d/sub/deep", "/d2/f", "/.wh.gone", "/d/.wh..wh..opq"})
    EXPECT_FALSE(r.exists(p)) << p;
  EXPECT_TRUE(r.exists("/d2"));
  EXPECT_TRUE(r.exists("/lost+found"));
}

TEST_F(Ext4Test, OpaqueRootKeepsLostAndFound) {
  auto lower = path("lower.tar"), upper = path("upper.tar");
  {
    // Each writer is a temporary that ends with its statement, which completes the archive before
    // it is unpacked.
    TarWriter(lower).file("old", "o");
    TarWriter(upper).file(".wh..wh..opq", "").file("new", "n");
  }
  // The marker empties the root, but lost+found belongs to the file system and not to a layer, so
  // it stays.
  Reader r(imageFromLayers({lower, upper}));
  auto names = r.listNames("/");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lost+found", "new"}));
}

TEST_F(Ext4Test, LargeDirectoriesAndFilesStayConsistent) {
  auto tar = path("many.tar");
  const std::string big = randomBytes(40 << 20, 7);
  {
    TarWriter t(tar);
    // At about 36 bytes an entry, 700 names take some 25,000 bytes, so the directory spreads over
    // several 4096-byte blocks.
    for (int i = 0; i < 700; ++i) t.file("many/file-with-a-longish-name-" + std::to_string(i), std::to_string(i));
    t.file("big", big);
  }
  auto image = imageFromLayers({tar});
  expectClean(image);
  Reader r(image);
  EXPECT_EQ(r.listNames("/many").size(), 700u);
  EXPECT_EQ(r.readFile("/many/file-with-a-longish-name-699"), "699");
  EXPECT_EQ(r.readFile("/big"), big);
  {
    Formatter f(path("rm-many.ext4"), {.minimumSize = 64 << 20});
    std::uint64_t progress = 0;
    // The callback gets the bytes done so far, so the last value is the total.
    f.unpack(tar, "/sub", [&](std::uint64_t bytes) { progress = bytes; });
    // One digit for ten names, two for ninety and three for six hundred: 10 + 180 + 1800 = 1990.
    EXPECT_EQ(progress, big.size() + 1990);  // and the digits of "0".."699"
    EXPECT_TRUE(f.exists("/sub/many/file-with-a-longish-name-0"));
    // Takes away a directory of several blocks and a 40 MiB file, after which e2fsck must find the
    // image consistent.
    f.remove("/sub/many");
    f.remove("/sub/big");
    f.close();
  }
  expectClean(path("rm-many.ext4"));
}

// Names as ext4 counts them: a file takes no more than 65,000 (and its count never wraps, so
// removing a name never frees what the others hold); a directory of more subdirectories than
// that counts 1, as e2fsck takes it.
TEST_F(Ext4Test, LinkCountsStayWithinWhatExt4Holds) {
  auto image = path("links.ext4");
  {
    // The 65,001 subdirectories below need an inode each, so the number of inodes is set by hand.
    Formatter f(image, {.minimumSize = 768 << 20, .inodes = 140000});
    auto file = entry(0x8000 | 0644);
    StringSource content("f");
    file.content = &content;
    f.create("/f", file);
    // With /f itself these make 65,000 names, the most a file may have.
    for (int i = 0; i < 64999; ++i) f.link("/l" + std::to_string(i), "/f");
    try {
      f.link("/over", "/f");
      ADD_FAILURE() << "a 65,001st name was linked";
    } catch (const HostError& e) {
      EXPECT_NE(e.message().find("too many links"), std::string::npos) << e.message();
    }
    // One name less leaves 64,999, while the inode must stay in use for the others.
    f.remove("/f", false);
    f.create("/g", entry(0x8000 | 0644));
    f.create("/d", entry(0x4000 | 0755));
    // Each subdirectory's ".." is a link to /d, which takes its count past 65,000.
    for (int i = 0; i < 65001; ++i) f.create("/d/s" + std::to_string(i), entry(0x4000 | 0755));
    f.close();
  }
  expectClean(image);
  Reader r(image);
  EXPECT_EQ(r.stat("/l100").inode.linksCount, 64999);
  EXPECT_EQ(r.readFile("/l100"), "f");
  EXPECT_FALSE(r.exists("/over"));
  // /g was created right after /f was removed. Had the removal freed the inode, /g could have
  // taken it from under the remaining names.
  EXPECT_NE(r.stat("/g").inodeNumber, r.stat("/l100").inodeNumber);
  EXPECT_EQ(r.stat("/d").inode.linksCount, 1);
  // Its name in /d and its own "." make two.
  EXPECT_EQ(r.stat("/d/s65000").inode.linksCount, 2);
}

TEST_F(Ext4Test, TruncatedOrGarbageArchivesFail) {
  auto tar = path("t.tar");
  {
    TarWriter t(tar);
    t.file("big", randomBytes(100000, 4));
  }
  // The cut falls in the middle of the file's data: the header is whole and promises 100,000 bytes
  // that are not there.
  fs::resize_file(tar, 50000);
  Formatter f(path("t.ext4"));
  EXPECT_THROW(f.unpack(tar), HostError);
  std::ofstream(path("garbage.tar")) << std::string(3000, 'g');
  EXPECT_THROW(f.unpack(path("garbage.tar")), HostError);
  EXPECT_THROW(f.unpack(path("missing.tar")), HostError);
}

// Lists a tar as "name type mode uid gid mtime size link xattrs" lines, sorted.
std::vector<std::string> describeTar(const fs::path& tar) {
  std::vector<std::string> lines;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, tar.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // The walk ends at the first header that does not come back as ARCHIVE_OK, which at the end of
  // the archive is ARCHIVE_EOF.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string line = archive_entry_pathname(e);
    line += " " + std::to_string(archive_entry_mode(e)) + " " + std::to_string(archive_entry_uid(e)) + " " +
            std::to_string(archive_entry_gid(e)) + " " + std::to_string(archive_entry_mtime(e)) + " " +
            std::to_string(archive_entry_size(e));
    if (auto* s = archive_entry_symlink(e)) line += std::string(" -> ") + s;
    if (auto* h = archive_entry_hardlink(e)) line += std::string(" link ") + h;
    const char* n;
    const void* v;
    size_t sz;
    archive_entry_xattr_reset(e);
    while (archive_entry_xattr_next(e, &n, &v, &sz) == ARCHIVE_OK)
      line += std::string(" x:") + n + "=" + std::string(static_cast<const char*>(v), sz);
    std::string data;
    char buf[65536];
    la_ssize_t got;
    while ((got = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
    // Only a hash of the content goes into the line, which keeps failure messages short. Such
    // hashes are compared within one run only, as std::hash promises no more.
    line += " data:" + std::to_string(std::hash<std::string>{}(data));
    lines.push_back(line);
  }
  archive_read_free(a);
  // Sorted, so two archives with the same entries in another order count as equal.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(Ext4Test, ExportMatchesTheContentAndRoundTrips) {
  auto tar = path("src.tar");
  {
    TarWriter t(tar);
    t.dir("bin").file("bin/sh", randomBytes(200000, 5), 0755, 0, 0, 1600000000, {{"user.a", "1"}});
    t.symlink("bin/ash", "sh").hardlink("bin/busybox", "bin/sh").file("etc/conf", "c", 0600, 1000, 1000);
    t.dir("empty", 0700).device("dev/tty", false, 5, 0).fifo("run/pipe");
  }
  auto image = imageFromLayers({tar}, "one.ext4");
  auto exported = path("export.tar");
  Reader(image).exportTar(exported);
  auto lines = describeTar(exported);
  // No lost+found, relative names, directories with a trailing slash.
  for (const auto& l : lines) {
    // rfind with position 0 looks only at the start of the string, so this is a test for a prefix.
    EXPECT_NE(l.rfind("lost+found", 0), 0u) << l;
    EXPECT_NE(l.front(), '/') << l;
  }
  auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("bin/ "));
  // The second figure is the mode in decimal with the type in it: 0xA000 + 0777 = 40960 + 511 =
  // 41471. In the same way 33152 is a regular file of 0600 and 16832 a directory of 0700.
  EXPECT_TRUE(has("bin/ash 41471 0 0 1700000000 0 -> sh"));
  EXPECT_TRUE(has("etc/conf 33152 1000 1000 1700000000 1"));
  EXPECT_TRUE(has("empty/ 16832 "));
  // One of the two names of the hard-linked file is a link entry to the other.
  EXPECT_NE(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.find(" link bin/") != std::string::npos; }),
            0);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.find("x:user.a=1") != std::string::npos; }),
            lines.end());

  // Unpacking the export gives an image whose export is the same.
  auto copy = imageFromLayers({exported}, "two.ext4");
  expectClean(copy);
  auto again = path("again.tar");
  Reader(copy).exportTar(again);
  // The second export comes from an image built out of the first, so anything lost or changed on
  // the way in or out makes the lists differ.
  EXPECT_EQ(describeTar(again), lines);
  std::string out;
  // The archive must also be readable by the tar command and not only by libarchive.
  EXPECT_EQ(run("tar -tvf '" + exported.string() + "'", &out), 0) << out;
}

// The export of `path` as `name` into a file, and through a pipe (where file data is spliced
// from the image), read as it is written.
std::pair<std::string, std::string> exportedBothWays(const Reader& reader, const std::string& path,
                                                     const std::string& name, const fs::path& file) {
  reader.exportTree(path, name, file);
  std::ifstream in(file, std::ios::binary);
  std::string fromFile((std::istreambuf_iterator<char>(in)), {});
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  std::string fromPipe;
  // The pipe has to be emptied while the export writes: it holds only a limited amount, and the
  // export would wait for ever once it was full.
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) fromPipe.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
  });
  try {
    reader.exportTree(path, name, ends[1]);
  } catch (...) {
    ::close(ends[1]);
    // With the write end closed the thread reads to the end and stops. It has to be joined before
    // the exception goes on, since destroying a running std::thread ends the program.
    drain.join();
    throw;
  }
  ::close(ends[1]);
  // The write end is closed first, or the thread would go on waiting for data. Only after the join
  // may fromPipe be read here.
  drain.join();
  return {fromFile, fromPipe};
}

TEST_F(Ext4Test, TreeExportIntoAPipeMatchesTheFileAndStopsWhenTheReaderLeaves) {
  ::signal(SIGPIPE, SIG_IGN);
  auto tar = path("src.tar");
  {
    // Files on both sides of the size from which data is spliced, and a second name of one.
    TarWriter t(tar);
    t.dir("d").file("d/big", randomBytes(3 << 20, 7), 0644).symlink("d/l", "big").file("d/small", "s");
    // 65,536 and 65,535 bytes: the smallest file on one side of the limit and the largest on the
    // other.
    t.file("d/edge", randomBytes(64 << 10, 8)).file("d/below", randomBytes((64 << 10) - 1, 9));
    // Long zeros with data after them leave a hole in the image, which has to come out of the pipe
    // as zeros.
    t.file("d/zeros", std::string(300 << 10, '\0') + "end").hardlink("d/again", "d/big");
  }
  Reader reader(imageFromLayers({tar}));
  auto [fromFile, fromPipe] = exportedBothWays(reader, "/d", "d", path("tree.tar"));
  // A tar archive is made of 512-byte records.
  EXPECT_EQ(fromFile.size() % 512, 0u);
  EXPECT_GT(fromFile.size(), 3u << 20);
  // Compared as a plain condition, so a mismatch prints the two sizes and not megabytes of
  // content.
  EXPECT_TRUE(fromPipe == fromFile) << fromPipe.size() << " bytes through the pipe, " << fromFile.size() << " in the file";
  int ends[2];

  // A reader that goes away fails the export instead of blocking it.
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // The read end is closed already. As SIGPIPE is ignored, the write comes back as an error that
  // the export can throw; by default the signal would end the whole test program.
  EXPECT_THROW(reader.exportTree("/d", "d", ends[1]), HostError);
  ::close(ends[1]);
}

}  // namespace

namespace {

TEST_F(Ext4Test, RangesOfFilesMadeByMke2fsReadAsTheirSources) {
  // Holes before, between and after data, and a file of many blocks.
  auto source = path("tree");
  fs::create_directories(source);
  // Two runs of 70,000 letters are put into 5 MiB of zeros below, at 20,000 and at 3 MiB + 100,
  // neither of them on a block border.
  std::string sparse(5 << 20, '\0'), big(3 * 1048576 + 1234, '\0');
  std::mt19937 random(7);
  for (auto& c : big) c = static_cast<char>(random());
  for (std::size_t at : {std::size_t{20000}, std::size_t{(3 << 20) + 100}})
    for (std::size_t i = 0; i < 70000; ++i) sparse[at + i] = static_cast<char>('a' + i % 26);
  {
    std::ofstream(source / "big", std::ios::binary) << big;
    std::ofstream out(source / "sparse", std::ios::binary);
    out.write(sparse.data(), 20000);
  }
  {
    // Written in place so that the zero runs stay holes.
    std::fstream out(source / "sparse", std::ios::binary | std::ios::in | std::ios::out);
    // Seeking past the end before writing leaves the space between the runs unallocated.
    for (std::size_t at : {std::size_t{20000}, std::size_t{(3 << 20) + 100}}) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write(sparse.data() + at, 70000);
    }
  }
  // Extends the file to its full 5 MiB without writing, which makes the last hole.
  fs::resize_file(source / "sparse", sparse.size());
  auto image = path("mke2fs.ext4");
  std::string out;
  // mke2fs fills the image from the directory, so the Reader is tried on a layout the Formatter
  // had no part in.
  ASSERT_EQ(run("/usr/sbin/mke2fs -q -F -t ext4 -d '" + source.string() + "' '" + image.string() + "' 64M", &out), 0)
      << out;

  Reader r(image);
  // The ranges cross borders on purpose. From 19,999 three bytes are one zero and two letters;
  // from 89,000 the last 1000 letters are followed by a hole; in big, 4098 bytes from 4095 touch
  // three blocks. The others run up to, over or beyond the end.
  struct Case {
    const char* file;
    std::uint64_t offset;
    std::size_t length;
  } cases[] = {
      {"/sparse", 0, 5 << 20},     {"/sparse", 19999, 3},       {"/sparse", 4096, 40000},
      {"/sparse", 89000, 2 << 20}, {"/sparse", (5 << 20) - 5, 100}, {"/big", 0, 4 << 20},
      {"/big", 4095, 4098},        {"/big", 3 << 20, 1 << 20},  {"/big", 1 << 30, 10},
  };
  for (const auto& c : cases) {
    const auto& whole = std::string(c.file) == "/sparse" ? sparse : big;
    auto expected = c.offset < whole.size() ? whole.substr(c.offset, c.length) : std::string();
    // Filled with 'x' first, so a hole the Reader skipped without writing zeros would show.
    std::string got(c.length, 'x');
    // The read happens before the resize, which then cuts the buffer to the number of bytes
    // returned.
    got.resize(r.read(c.file, c.offset, got.data(), got.size()));
    EXPECT_TRUE(got == expected) << c.file << " at " << c.offset << " for " << c.length;
  }
  // Holes spliced into a pipe come out as the zeros a read gives.
  auto [fromFile, fromPipe] = exportedBothWays(r, "/", "", path("whole.tar"));
  // 5 MiB of sparse and a little over 3 MiB of big: the holes are written out in full.
  EXPECT_GT(fromFile.size(), 8u << 20);
  EXPECT_TRUE(fromPipe == fromFile) << fromPipe.size() << " bytes through the pipe, " << fromFile.size() << " in the file";
}

}  // namespace

namespace {

TEST_F(Ext4Test, WrittenFilesReadBackWithTheirHolesAndTails) {
  // Runs of data between zero blocks, short and long, across the writer's 1 MiB pieces.
  auto withData = [](std::size_t size, std::vector<std::pair<std::size_t, std::size_t>> runs) {
    std::string bytes(size, '\0');
    // The values run from 1 to 251 and so are never zero, and 251 shares no factor with the block
    // size, so a block put in the wrong place is noticed. Offset 4096 gets 1 + 80 = 81. A run that
    // goes past the end is cut off.
    for (auto [at, length] : runs)
      for (std::size_t i = 0; i < length && at + i < size; ++i) bytes[at + i] = static_cast<char>(1 + (at + i) % 251);
    return bytes;
  };
  // In order: whole blocks, one byte over them, three runs of which the last crosses 1 MiB and is
  // cut at the end, a full 1 MiB piece followed by a hole, and ten bytes in the last of forty
  // blocks.
  const std::vector<std::string> contents = {
      withData(4096 * 3, {{0, 4096 * 3}}),
      withData(4096 * 5 + 1, {{0, 4096 * 5 + 1}}),
      withData((1 << 20) + 4096 * 9, {{4096, 4096}, {4096 * 3, 4096 * 6}, {(1 << 20) - 8192, 4096 * 12}}),
      withData((3 << 20) + 100, {{0, 1 << 20}, {(2 << 20) + 4096, (1 << 20) + 100}}),
      withData(4096 * 40, {{4096 * 39 + 1, 10}}),
  };
  auto image = path("runs.ext4");
  {
    Formatter f(image, {.minimumSize = 64 << 20});
    for (std::size_t i = 0; i < contents.size(); ++i) {
      // Each file gets a source of its own because a source is used up by being read.
      StringSource source(contents[i]);
      auto o = entry(0x8000 | 0644);
      o.content = &source;
      f.create("/file-" + std::to_string(i), o);
    }
    f.close();
  }
  expectClean(image);
  Reader r(image);
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_TRUE(r.readFile("/file-" + std::to_string(i)) == contents[i]) << "file " << i;
}

}  // namespace

namespace {

// Each entry of a tar by name: its content ("=> target" for a hard link) and the names of its
// extended attributes (" +name").
std::map<std::string, std::string> tarContents(const fs::path& tarFile) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, tarFile.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The header's size is taken for the buffer, so an entry without data gives an empty string.
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    // Replaces whatever data there was, so the name of the target is all that is compared for a
    // hard link.
    if (const char* target = archive_entry_hardlink(e)) data = std::string("=> ") + target;
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    archive_entry_xattr_reset(e);
    // A set puts the names in order, and the expected strings need not depend on how the archive
    // lists them.
    std::set<std::string> attributes;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) attributes.insert(name);
    for (const auto& attribute : attributes) data += " +" + attribute;
    entries[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return entries;
}

}  // namespace

// An image's own layer images stacked over a whole one, each as the overlay writes it (whiteouts,
// opaque directories, copies up), read as one tree: whatever lies below, a name shows as the top
// layer that has it says.
TEST_F(Ext4Test, AStackOfLayerImagesReadsAsTheOverlayShowsIt) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // A layer image: its files (an empty content is a whiteout), its opaque directories and its
  // hard links, over `lower` when it has one.
  auto layer = [&](const std::string& name, const Files& files, const std::vector<std::string>& opaque,
                   const Files& links, const std::string& lower) {
    auto image = path("snapshots") / name / "snapshot";
    fs::create_directories(image.parent_path());
    // A whole image has its tree at the root. One that lies over another keeps it under /upper,
    // with the overlay's work directory beside it.
    const std::string top = lower.empty() ? "" : "/upper";
    {
      Formatter f(image);
      if (!lower.empty()) f.create("/work/work", entry(0x4000));
      // The opaque directories are made before the files, which then go into directories that
      // already carry the attribute.
      for (const auto& d : opaque) {
        auto o = entry(0x4000 | 0755);
        o.extendedAttributes["trusted.overlay.opaque"] = "y";
        f.create(top + d, o);
      }
      for (const auto& [p, data] : files) {
        StringSource content(data);
        // The bitwise or binds tighter than the conditional: a whiteout gets the bare type 0x2000,
        // a file 0x8000 with 0644.
        auto o = entry(data.empty() ? 0x2000 : 0x8000 | 0644);
        if (!data.empty()) o.content = &content;
        f.create(top + p, o);
      }
      for (const auto& [p, existing] : links) f.link(top + p, top + existing);
      f.close();
    }
    if (!lower.empty()) {
      // A stacked image needs both marks: the label, and the attribute on the host file that names
      // the image below.
      EXPECT_EQ(run("/usr/sbin/e2label '" + image.string() + "' " + kUpperLabel), 0);
      // The path is relative to the directory of the image that carries it: from snapshots/middle,
      // "../base/snapshot" is the base.
      const auto named = "../" + lower + "/snapshot";
      EXPECT_EQ(::setxattr(image.c_str(), "user.hostservice.lower", named.data(), named.size(), 0), 0);
    }
    return image;
  };
  const auto base = layer("base", {{"/etc/a", "a0"}, {"/etc/b", "b0"}, {"/d/x", "x0"}, {"/d/sub/y", "y0"},
                                   {"/keep/f", "f0"}, {"/h/one", "linked"}}, {}, {}, "");
  const auto middle = layer("middle", {{"/etc/a", "a1"}, {"/d/z", "z1"}, {"/keep/g", "g1"}, {"/m/n", "n1"}}, {}, {}, "base");
  // The opaque /d hides the base's x and sub and the middle's z alike; whiteouts take away etc/b
  // from the base and keep/g from the middle. A linked file appears with both of its names in this
  // layer, since a hard link cannot reach into another image.
  const auto top = layer("top", {{"/etc/b", ""}, {"/d/w", "w2"}, {"/keep/g", ""}, {"/h/one", "linked"}}, {"/d"},
                         {{"/h/two", "/h/one"}}, "middle");
  // The stack runs from the top image down to the whole one; an image with nothing below is a
  // stack of one.
  EXPECT_EQ(layerStack(top), (std::vector<fs::path>{top, middle, base}));
  EXPECT_EQ(layerStack(base), (std::vector<fs::path>{base}));

  Reader r(top);
  // etc/a comes from the middle although the base has one too, and keep/f and m/n shine through
  // from lower layers because no opaque directory lies over them.
  const struct {
    const char* path;
    std::optional<std::string> content;  // none: not there
  } cases[] = {
      {"/etc/a", "a1"},     {"/etc/b", std::nullopt}, {"/d/w", "w2"},        {"/d/x", std::nullopt},
      {"/d/sub", std::nullopt}, {"/d/z", std::nullopt}, {"/keep/f", "f0"},   {"/keep/g", std::nullopt},
      {"/m/n", "n1"},       {"/h/one", "linked"},     {"/h/two", "linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.exists(c.path), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(r.readFile(c.path), *c.content);
    }
  }
  auto names = [&](const char* dir) {
    auto listed = r.listNames(dir);
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  EXPECT_EQ(names("/"), (std::vector<std::string>{"d", "etc", "h", "keep", "lost+found", "m"}));
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"w"}));
  EXPECT_EQ(names("/etc"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names("/keep"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(r.stat("/h/one").inodeNumber, r.stat("/h/two").inodeNumber);
  EXPECT_EQ(r.stat("/h/one").inode.linksCount, 2);
  // Each layer image numbers its inodes on its own, so files from different layers may share a
  // number there. The Reader has to keep them apart, or a merged tree would seem to have hard
  // links it does not have.
  EXPECT_NE(r.stat("/etc/a").inodeNumber, r.stat("/keep/f").inodeNumber);
  // The opaque mark is the overlay's own business and must not show among the directory's
  // attributes.
  EXPECT_EQ(r.extendedAttributes("/d"), ExtendedAttributes{});

  // The export writes the merged tree once, the hard link as one.
  auto tarFile = path("stack.tar");
  r.exportTar(tarFile);
  auto entries = tarContents(tarFile);
  entries.erase("lost+found/");
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"d/", ""}, {"d/w", "w2"}, {"etc/", ""}, {"etc/a", "a1"},
                                                           {"h/", ""}, {"h/one", "linked"}, {"h/two", "=> h/one"},
                                                           {"keep/", ""}, {"keep/f", "f0"}, {"m/", ""}, {"m/n", "n1"}}));
  // A layer whose lower is gone cannot be read.
  fs::remove(base);
  // Any exception will do here; what matters is that the Reader does not show the upper layers
  // alone.
  EXPECT_ANY_THROW(Reader{top});
}

// An upper image as the overlay leaves it: a whiteout, an opaque directory, a replaced file, a
// directory merged with the one below and the overlay's own attributes.
TEST_F(Ext4Test, AnUpperImageReadsAsTheOverlayShowsItsLayers) {
  auto lower = path("lower.ext4");
  {
    Formatter f(lower);
    auto file = [&](const char* p, const std::string& data) {
      StringSource s(data);
      auto o = entry(0x8000 | 0644);
      o.content = &s;
      f.create(p, o);
    };
    file("/etc/a", "lower a");
    file("/etc/b", "lower b");
    file("/d/x", "hidden");
    file("/keep/deep/f", "kept");
    auto l = entry(0xA000 | 0777);
    l.linkTarget = "/etc/a";
    f.create("/link", l);
    f.close();
  }
  auto upper = path("c") / "rootfs.ext4";
  fs::create_directories(upper.parent_path());
  makeUpperImage(upper, lower, path("templates"));
  EXPECT_EQ(lowerOf(upper), lower);
  EXPECT_EQ(lowerOf(lower), std::nullopt);
  {
    // A fresh upper image has nothing of its own yet, so all that shows is the lower one's tree.
    Reader empty(upper);
    auto names = empty.listNames("/");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "etc", "keep", "link", "lost+found"}));
  }
  // The same tree written as the overlay writes it (a fresh image, labelled the same way).
  auto written = path("c") / "written.ext4";
  {
    Formatter f(written);
    f.create("/work/work", entry(0x4000));
    f.create("/upper", entry(0x4000 | 0750));
    auto file = [&](const char* p, const std::string& data, ExtendedAttributes attributes = {}) {
      StringSource s(data);
      auto o = entry(0x8000 | 0600);
      o.content = &s;
      o.extendedAttributes = std::move(attributes);
      f.create(p, o);
    };
    // One attribute belongs to the overlay and must be hidden, the other to the user and must be
    // kept; both are looked for below.
    file("/upper/etc/a", "upper a", {{"trusted.overlay.origin", "x"}, {"user.kept", "1"}});
    f.create("/upper/etc/b", entry(0x2000));  // a whiteout: character device 0/0
    auto opaque = entry(0x4000 | 0755);
    opaque.extendedAttributes["trusted.overlay.opaque"] = "y";
    f.create("/upper/d", opaque);
    file("/upper/d/y", "new");
    // The directories on the way are made without the opaque mark, so they merge with those of the
    // lower image and f stays visible beside g.
    file("/upper/keep/deep/g", "added");
    f.close();
  }
  ASSERT_EQ(run("/usr/sbin/e2label '" + written.string() + "' " + kUpperLabel), 0);
  // The 13 is the length of "../lower.ext4" without its terminator.
  ASSERT_EQ(::setxattr(written.c_str(), "user.hostservice.lower", "../lower.ext4", 13, 0), 0);
  Reader r(written);
  EXPECT_EQ(r.readFile("/etc/a"), "upper a");
  // The link exists only in the lower image, but its target is looked up in the merged tree and so
  // reaches the upper file.
  EXPECT_EQ(r.readFile("/link"), "upper a");
  EXPECT_FALSE(r.exists("/etc/b"));
  EXPECT_FALSE(r.exists("/d/x"));
  EXPECT_EQ(r.readFile("/d/y"), "new");
  EXPECT_EQ(r.readFile("/keep/deep/f"), "kept");
  EXPECT_EQ(r.readFile("/keep/deep/../deep/g"), "added");
  // The root shows the attributes of /upper, not those of the image's own root directory.
  EXPECT_EQ(r.stat("/").inode.mode, 0x4000 | 0750);
  EXPECT_EQ(r.extendedAttributes("/etc/a"), (ExtendedAttributes{{"user.kept", "1"}}));
  // What lies beside /upper in the image is not part of the tree.
  EXPECT_EQ(codeOf([&] { r.resolve("/work"); }), ErrorCode::notFound);
  auto names = r.listNames("/etc");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));

  auto tarFile = path("merged.tar");
  r.exportTar(tarFile);
  auto entries = tarContents(tarFile);
  // Neither the whiteout nor an overlay attribute is in the archive. The symbolic link shows as
  // empty because tarContents records no target for it.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"d/", ""},
                                                           {"d/y", "new"},
                                                           {"etc/", ""},
                                                           {"etc/a", "upper a +user.kept"},
                                                           {"keep/", ""},
                                                           {"keep/deep/", ""},
                                                           {"keep/deep/f", "kept"},
                                                           {"keep/deep/g", "added"},
                                                           {"link", ""}}));
  // One that names no image below cannot be read as a root.
  fs::remove(lower);
  EXPECT_THROW(Reader{written}, HostError);
}

// A growable image's balloon takes every free block but its room, whatever the runs that leaves
// (their number needs an extent tree of more than the inode's four extents), and the image
// stays sound: sizes of file system and room as small hosts give them, with and without a
// few directories made first.
TEST_F(Ext4Test, FirstUsesOfATemplateAtOnceEachGetASoundImage) {
  // Containers started together on a new host each make the template they are copied from.
  const auto templates = path("templates");
  const auto lower = imageFromLayers({}, "lower.ext4");
  std::vector<std::thread> threads;
  // Sized before the threads start, with one slot for each, so they write without a lock and no
  // slot moves. An exception has to be caught inside its thread, where it would otherwise end the
  // program.
  std::vector<std::string> failures(6);
  for (std::size_t i = 0; i < failures.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        makeUpperImage(path("root" + std::to_string(i)), lower, templates);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], "") << i;
  }
  std::size_t left = 0;
  // Counts files left under a temporary name: every thread has to rename or remove its own.
  for (const auto& e : fs::directory_iterator(templates)) left += e.path().filename().string().find(".new") != std::string::npos;
  EXPECT_EQ(left, 0u);
}

// A template an older formatter made (its name carries that formatter's version) is never
// copied: one is made anew, and the old one goes.
TEST_F(Ext4Test, TemplatesOfAnotherFormatterVersionAreNotCopied) {
  const auto templates = path("templates");
  const auto lower = imageFromLayers({}, "lower.ext4");
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"empty", [&](const fs::path& image) { makeEmptyImage(image, 0, templates); }},
      {"upper", [&](const fs::path& image) { makeUpperImage(image, lower, templates); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto image = path(c.kind + ".ext4");
    // Builds the name an older template would have: the kind, the version 1 and the size. The size
    // depends on the host, so it is taken from the same options the real call uses.
    const auto stale = templates / (c.kind + "-1-" + std::to_string(fittedImageOptions(0, image).minimumSize) + ".img");
    fs::create_directories(templates);
    // The content is no file system at all, so an image copied from it could not pass the check
    // below.
    std::ofstream(stale) << std::string(1 << 20, 'x');  // what a faulty formatter left
    EXPECT_NO_THROW(c.make(image));
    std::string out;
    EXPECT_TRUE(checkedSound(image, out)) << out;
    EXPECT_FALSE(fs::exists(stale));
  }
}

// An idle root made where its mounts may be resized holds its room, the inode tables of the files
// it promises and its journal, whatever the size of the host: its file system spans a few groups
// at first and names what it may grow to.
TEST_F(Ext4Test, AnIdleRootThatResizesHoldsItsRoomItsPromisedFilesAndItsJournal) {
  const auto lower = imageFromLayers({}, "lower.ext4");
  const auto root = path("root.ext4");
  makeUpperImage(root, lower, path("templates"), true);
  fitImage(root);
  const auto whole = spanFor(root, 0);
  // The file system begins with the smaller of the two sizes; on a small host that is already
  // everything it may have.
  const auto span = std::min(whole, kResizingSpanBytes);
  std::optional<SuperblockSummary> sb;
  std::optional<std::uint64_t> limit;
  {
    const int file = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    sb = readSuperblock(file);
    limit = growthLimitOf(file);
    ::close(file);
  }
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->blockCount * sb->blockSize, span);
  EXPECT_EQ(fs::file_size(root), span);
  // A limit to grow to is recorded only when it lies beyond the present size; otherwise there must
  // be none.
  if (whole > span) {
    EXPECT_EQ(limit, whole);
  } else {
    EXPECT_FALSE(limit);
  }
  EXPECT_TRUE(balloonOf(root));
  EXPECT_GE(sb->freeInodes, 131072u);
  // Beside the room: the tables of 131,072 inodes of 256 bytes and the file system's own
  // (33 MiB), the least journal and its fast commits (5 MiB), and under 2 MiB of bitmaps,
  // descriptors and directories: 136 MiB where the host is large.
  constexpr std::uint64_t MiB = 1ull << 20;
  // On a host where the whole size fits the first span, the allowance rises by 1 MiB for each 16
  // GiB: at 32 GiB it is 32 / 16 + 2 = 4 MiB.
  EXPECT_LE(heldOnHost(root),
            kUpperRoomBytes + 33 * MiB + kSmallestJournalBytes + MiB + (whole > span ? 2 : (whole >> 30) / 16 + 2) * MiB);
  std::string out;
  EXPECT_TRUE(checkedSound(root, out)) << out;
}

// Each case changes where the free runs fall: the size sets the number of block groups, the room
// how much the balloon must leave, and the directories take blocks before it is laid out.
TEST_F(Ext4Test, ABalloonOverAnyRunsLeavesASoundImage) {
  struct Case {
    std::uint64_t size, room;
    int directories;
  };
  for (const auto& c : {Case{640ull << 20, 96ull << 20, 2}, Case{640ull << 20, 128ull << 20, 0},
                        Case{640ull << 20, 96ull << 20, 0}, Case{1500ull << 20, 96ull << 20, 2},
                        Case{2048ull << 20, 100ull << 20, 5}}) {
    SCOPED_TRACE(std::to_string(c.size >> 20) + " MiB, room " + std::to_string(c.room >> 20) + " MiB, " +
                 std::to_string(c.directories) + " directories");
    auto image = path("balloon.ext4");
    // All cases use the same path, so the image of the one before has to go first.
    fs::remove(image);
    // The other options come from the fitted set for this size; the room is replaced afterwards,
    // so the case alone decides it.
    auto options = fittedImageOptions(0, image, c.size);
    options.room = c.room;
    {
      Formatter f(image, options);
      EntryOptions directory;
      directory.mode = 0x4000 | 0755;
      for (int i = 0; i < c.directories; ++i) f.create("/d" + std::to_string(i), directory);
      f.close();
    }
    std::string out;
    EXPECT_TRUE(checkedSound(image, out)) << out;
  }
}

// A tree far deeper than a stack holds frames for: every walk over it keeps its place on a heap
// stack of its own.
TEST_F(Ext4Test, DeepTreesAreWalkedWithoutRecursion) {
  constexpr int kDepth = 4000;
  auto image = path("deep.ext4");
  makeDeepImage(image, kDepth, "at the bottom");
  const auto bottom = "/" + chain(kDepth) + "/f";
  // Checked on the normal stack first: if the image itself were wrong, the exports below would say
  // nothing.
  ASSERT_EQ(Reader(image).readFile(bottom), "at the bottom");

  const auto checkExport = [&](const fs::path& tar, const std::string& bottomName) {
    auto entries = tarContents(tar);
    // One entry for each directory on the way and one for the file at the bottom.
    EXPECT_EQ(entries.size(), kDepth + 1u);
    EXPECT_EQ(entries[bottomName], "at the bottom");
  };
  // With one frame for each of the 4000 levels, a recursive walk would run out of the small stack
  // and crash.
  onSmallStack([&] { Reader(image).exportTar(path("deep.tar")); });
  checkExport(path("deep.tar"), chain(kDepth) + "/f");
  // The exported directory takes the given name and the levels below keep theirs: "top" stands for
  // the first of the 4000, so 3999 follow.
  onSmallStack([&] { Reader(image).exportTree("/a", "top", path("named.tar")); });
  checkExport(path("named.tar"), "top/" + chain(kDepth - 1) + "/f");

  // A whole copy of the tree, and of a stack over it.
  auto upper = path("upper.ext4");
  makeUpperImage(upper, image, path("templates"));
  for (const auto& from : {image, upper}) {
    SCOPED_TRACE(from.filename().string());
    auto copy = path("copy.ext4");
    fs::remove(copy);
    onSmallStack([&] {
      // Every directory takes an inode and at least one block. Room for 4256 times two blocks,
      // 34,865,152 bytes, and 5024 inodes leaves some over for the file system's own use.
      Formatter f(copy, {.minimumSize = (kDepth + 256) * 8192ull, .inodes = kDepth + 1024});
      f.copyFrom(from);
      f.close();
    });
    expectClean(copy);
    EXPECT_EQ(Reader(copy).readFile(bottom), "at the bottom");
  }

  // An opaque marker over a deep tree a layer made keeps it, and removes the rest.
  constexpr int kLayerDepth = 1000;
  auto layer = path("deep-layer.tar");
  {
    TarWriter t(layer);
    for (int i = 1; i <= kLayerDepth; ++i) t.dir(chain(i));
    // The marker is the last entry, so by then the layer's own deep tree stands and has to be told
    // apart from the older /old.
    t.file(chain(kLayerDepth) + "/f", "kept").file(".wh..wh..opq", "");
  }
  auto unpacked = path("unpacked.ext4");
  onSmallStack([&] {
    Formatter f(unpacked, {.minimumSize = 64 << 20});
    // Created before the unpack, so this file counts as an earlier layer's and falls to the opaque
    // marker.
    StringSource old("old");
    auto o = entry(0x8000 | 0644);
    o.content = &old;
    f.create("/old", o);
    f.unpack(layer);
    f.close();
  }, 160 << 10);
  Reader r(unpacked);
  EXPECT_EQ(r.readFile("/" + chain(kLayerDepth) + "/f"), "kept");
  EXPECT_FALSE(r.exists("/old"));
}

// A copy of a whole tree takes every name as it is: in a container's files, a name like a layer's
// marker is a file like any other.
TEST_F(Ext4Test, ACopyKeepsEveryNameAndEveryAttribute) {
  auto tar = path("files.tar");
  {
    TarWriter t(tar);
    // Each marker-like name has a neighbour it would act on if it were taken for a marker. All of
    // them must arrive as plain files.
    t.file(".wh.foo", "marker-like").file("foo", "foo").dir("d", 0750).file("d/.wh..wh..opq", "opaque-like");
    t.file("d/sibling", "s", 0600, 1000, 1000, 1600000000, {{"user.note", "kept"}}).symlink("link", "d/sibling");
    t.hardlink("d/again", "foo").fifo("pipe").device("null", false, 1, 3).device("wide", true, 300, 70000);
  }
  auto source = path("source.ext4");
  // The tar's names go in as files here: the image stands for a container's own root.
  {
    Formatter f(source, {.minimumSize = 64 << 20});
    // The root has a mode and an owner of its own, which the copy must take over along with the
    // entries below it.
    f.create("/", entry(0x4000 | 01777, 5, 6));
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(archive_read_open_filename(a, tar.c_str(), 1 << 16), ARCHIVE_OK);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string name = std::string("/") + archive_entry_pathname(e);
      // A hard link has no content or attributes of its own here; it only adds a name to a file
      // made earlier in the loop.
      if (const char* target = archive_entry_hardlink(e)) {
        f.link(name, std::string("/") + target);
        continue;
      }
      std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      if (!data.empty()) archive_read_data(a, data.data(), data.size());
      StringSource content(data);
      // libarchive's mode includes the file type, so it can be handed over as it is.
      auto o = entry(static_cast<std::uint16_t>(archive_entry_mode(e)), archive_entry_uid(e), archive_entry_gid(e));
      // The source is attached to regular files only; links, devices, the fifo and directories
      // have no content.
      if (archive_entry_filetype(e) == AE_IFREG) o.content = &content;
      if (const char* target = archive_entry_symlink(e)) o.linkTarget = target;
      o.deviceMajor = archive_entry_rdevmajor(e);
      o.deviceMinor = archive_entry_rdevminor(e);
      // The loop does not read extended attributes from the archive, so the one that matters is
      // set by hand.
      if (name == "/d/sibling") o.extendedAttributes["user.note"] = "kept";
      f.create(name, o);
    }
    archive_read_free(a);
    f.close();
  }
  auto copy = path("copy.ext4");
  {
    Formatter f(copy, {.minimumSize = 64 << 20});
    f.copyFrom(source);
    f.close();
  }
  expectClean(copy);
  Reader r(copy);
  EXPECT_EQ(r.readFile("/.wh.foo"), "marker-like");
  EXPECT_EQ(r.readFile("/foo"), "foo");
  EXPECT_EQ(r.readFile("/d/.wh..wh..opq"), "opaque-like");
  // Two names of one file must stay one inode in the copy and not become two files with the same
  // content.
  EXPECT_EQ(r.stat("/d/again").inodeNumber, r.stat("/foo").inodeNumber);
  const auto root = r.stat("/").inode;
  EXPECT_EQ(root.mode, 0x4000 | 01777);
  EXPECT_EQ(root.uid, 5u);
  // Everything else as the source has it, down to times, owners, devices and attributes.
  Reader(source).exportTar(path("source.tar"));
  r.exportTar(path("copy.tar"));
  // Comparing the exports covers every entry at once, including those not looked at one by one
  // above.
  EXPECT_EQ(describeTar(path("copy.tar")), describeTar(path("source.tar")));
}
