// The ext4 editor on images made by mke2fs: opening and refusals, path resolution, and the
// writers, with e2fsck run over the image after every write.

#include "ImageFixture.hpp"

#include "Utilities/Volumes/EXT4Editor.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <fcntl.h>

#include <cstring>
#include <fstream>

using keelbridge::EXT4Editor;
using keelbridge::EXT4EditorError;
using Kind = EXT4EditorError::Kind;
using namespace volumetest;

namespace {

// Turns a call into a comparable string: the message of what it threw, or "" when it returned
// normally. That lets one table compare refusals and successes alike. Only std::exception is
// caught, so anything else thrown still fails the test.
std::string describe(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Overwrites bytes in place. Without O_TRUNC or O_CREAT the rest of the image keeps its content
// and a wrong path fails at the open. ASSERT_* needs a function returning void, and a failed one
// ends only this helper, so the calling test carries on.
void patch(const fs::path& file, off_t offset, const void* bytes, std::size_t length) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, length, offset), static_cast<ssize_t>(length));
  ::close(fd);
}

class EXT4EditorTest : public ImageTest {
 protected:
  void writeEachKindAndReadBack(const fs::path& image);
};

}  // namespace

TEST_F(EXT4EditorTest, OpeningRefusesWhatItCannotHandle) {
  auto plain = makeImage("plain.img");
  // From here on each image differs from the plain one in one respect, so each expected message
  // can be traced to a single cause.
  auto wide = makeImage("wide.img", 8, "64bit,^metadata_csum");
  auto csum = makeImage("csum.img", 8, "^64bit,metadata_csum");
  auto gdtCsum = makeImage("gdt.img", 8, "^64bit,^metadata_csum,uninit_bg");
  auto small = makeImage("small.img", 8, "^64bit,^metadata_csum", "-b 1024");
  {
    // The superblock starts at byte 1024, so 1127 bytes hold only 103 of its 1024 bytes and the
    // read comes up short.
    std::ofstream(dir_ / "short.img") << std::string(1127, 'x');
  }
  fs::copy_file(plain, dir_ / "magic.img");
  // The magic number lies 56 bytes into the superblock: 1024 + 56 = 1080.
  const std::uint8_t zero[2] = {0, 0};
  patch(dir_ / "magic.img", 1080, zero, 2);
  fs::copy_file(plain, dir_ / "pergroup.img");
  // Finding the group of an inode divides by this count, so a zero must be refused when the image
  // is opened, not met later as a division by zero.
  const std::uint32_t none = 0;
  patch(dir_ / "pergroup.img", 1024 + 40, &none, 4);  // inodesPerGroup

  struct Case {
    fs::path file;
    std::string text;
  } cases[] = {
      {dir_ / "missing.img", "File not found: " + (dir_ / "missing.img").string()},
      {dir_ / "short.img", "Read error: Failed to read superblock"},
      {dir_ / "magic.img", "Invalid magic number"},
      {dir_ / "pergroup.img", "Invalid superblock"},
      {wide, "Not implemented: 64-bit group descriptors"},
      {csum, "Not implemented: metadata checksums"},
      {gdtCsum, "Not implemented: metadata checksums"},
      {small, "Not implemented: block sizes below 2048 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe([&] { EXT4Editor editor(c.file); }), c.text) << c.file;
  // The unpatched base image opens, which shows that the refusals above come from the changes and
  // not from the base.
  EXPECT_EQ(describe([&] { EXT4Editor editor(plain); }), "");
}

TEST_F(EXT4EditorTest, ResolvesPaths) {
  auto image = makeImage("a.img");
  EXT4Editor editor(image);
  // 8 MiB in 4096-byte blocks is 2048 blocks. One group's bitmap covers up to 32768, so a single
  // descriptor is enough.
  EXPECT_EQ(editor.groupDescriptors().size(), 1u);
  // The root may be given as "/" or "", the leading slash may be left out, and a trailing slash or
  // a "." component changes nothing.
  for (const char* path : {"/", "", "lost+found", "/lost+found/", "/./lost+found", "/lost+found/.."})
    EXPECT_TRUE(editor.exists(path)) << path;
  EXPECT_FALSE(editor.exists("/missing"));
  editor.createDirectory("/a", 0755, 0, 0);
  editor.addFile("/a/b", "x", 0644, 0, 0);
  EXPECT_EQ(editor.resolvePathToInode("/a/./b"), editor.resolvePathToInode("/a/b"));
  // ".." does not step up to the parent here: the path is expected to give the inode of /a/b,
  // while no /b exists in the root.
  EXPECT_EQ(editor.resolvePathToInode("/a/../b"), editor.resolvePathToInode("/a/b"));
  // The missing component is /a/c, yet the message carries the whole path asked for. The writers'
  // message for an absent parent names the parent alone.
  EXPECT_EQ(describe([&] { editor.resolvePathToInode("/a/c/d"); }), "Parent directory not found: /a/c/d");
}

// Also on an image with fast commits, as this version makes them.
TEST_F(EXT4EditorTest, WritersLeaveACleanImage) {
  for (const char* features : {"^64bit,^metadata_csum", "^64bit,^metadata_csum,fast_commit"}) {
    SCOPED_TRACE(features);
    writeEachKindAndReadBack(makeImage(std::string(features).ends_with("commit") ? "fc.img" : "w.img", 8, features));
  }
}

// Every step opens the image anew, so each write has to build on what the earlier ones left on
// disk, not on state kept in memory. The order matters: /dir must exist before the entries placed
// in it. The result is then read through the separate Reader, and block counts through the editor.
void EXT4EditorTest::writeEachKindAndReadBack(const fs::path& image) {
  // One byte more than a 4096-byte block, so the file needs a second block.
  const std::string big(4097, 'b');
  // The inode has 60 bytes for a short link target. 59 characters fit there and take no block; 60
  // go to a block of their own, hence blocksLow of 0 and 8 below.
  const std::string target59(59, 't'), target60(60, 'u');
  struct Step {
    const char* what;
    std::function<void(EXT4Editor&)> write;
  } steps[] = {
      {"empty file", [](EXT4Editor& e) { e.addFile("/empty", "", 0600, 1000, 1000); }},
      {"two-block file", [&](EXT4Editor& e) { e.addFile("big", big, 0644, 70000, 70001); }},
      {"directory", [](EXT4Editor& e) { e.createDirectory("/dir", 0750, 0, 0); }},
      {"file in directory", [](EXT4Editor& e) { e.addFile("/dir/inner", "hello\n", 0644, 0, 0); }},
      {"short link", [&](EXT4Editor& e) { e.addSymlink("/dir/short", target59, 0, 0); }},
      {"long link", [&](EXT4Editor& e) { e.addSymlink("/long", target60, 0, 0); }},
      {"nested directory", [](EXT4Editor& e) { e.createDirectory("/dir/sub", 0700, 5, 6); }},
  };
  for (const auto& step : steps) {
    {
      // The scope ends the editor's life before e2fsck looks at the image.
      EXT4Editor editor(image);
      step.write(editor);
      editor.sync();
    }
    SCOPED_TRACE(step.what);
    expectClean(image);
  }

  hostservice::ext4::Reader reader(image);
  EXPECT_EQ(reader.readFile("/empty"), "");
  EXPECT_EQ(reader.stat("/empty").inode.mode, 0100600);
  EXPECT_EQ(reader.readFile("/big"), big);
  auto bigStat = reader.stat("/big").inode;
  // Both ids exceed 65535, so they survive only if the high 16 bits, which ext4 stores apart from
  // the low ones, are written too: 70000 is 65536 + 4464.
  EXPECT_EQ(bigStat.uid, 70000u);
  EXPECT_EQ(bigStat.gid, 70001u);
  EXPECT_EQ(reader.readFile("/dir/inner"), "hello\n");
  EXPECT_EQ(reader.readLink("/dir/short"), target59);
  EXPECT_EQ(reader.readLink("/long"), target60);
  // Three links: the name in the root, its own "." and the ".." of /dir/sub. Creating the
  // subdirectory therefore has to raise the parent's count.
  EXPECT_EQ(reader.stat("/dir").inode.linksCount, 3);
  EXPECT_EQ(reader.listNames("/dir/sub", true), (std::vector<std::string>{".", ".."}));

  EXT4Editor editor(image);
  auto empty = editor.readInode(editor.resolvePathToInode("/empty"));
  EXPECT_EQ(empty.blocksLow, 8u);  // one block taken, in 512-byte units
  EXPECT_EQ(EXT4Editor::getExtents(empty).size(), 1u);
  EXPECT_EQ(editor.readInode(editor.resolvePathToInode("/dir/short")).blocksLow, 0u);
  EXPECT_EQ(editor.readInode(editor.resolvePathToInode("/long")).blocksLow, 8u);
}

TEST_F(EXT4EditorTest, WriterErrors) {
  auto image = makeImage("e.img");
  EXT4Editor editor(image);
  editor.addFile("/f", "data", 0644, 0, 0);
  // Each write breaks one rule: a taken name, a file used as parent, the root as target, an absent
  // parent, and a 256-byte name where ext4 allows 255. The messages show an absolute path even
  // when the call passed "f".
  struct Case {
    std::function<void()> write;
    std::string text;
  } cases[] = {
      {[&] { editor.addFile("f", "again", 0644, 0, 0); }, "File already exists: /f"},
      {[&] { editor.createDirectory("/f/x", 0755, 0, 0); }, "Parent is not a directory: /f"},
      {[&] { editor.addSymlink("/", "x", 0, 0); }, "Invalid path: /"},
      {[&] { editor.addFile("/nope/x", "", 0644, 0, 0); }, "Parent directory not found: /nope"},
      {[&] { editor.addFile("/" + std::string(256, 'n'), "", 0644, 0, 0); }, "Invalid path: /" + std::string(256, 'n')},
  };
  // Taken after the one successful write, so any difference at the end comes from a refused one
  // that kept a block or an inode.
  const auto freeBlocks = editor.superBlock().freeBlocksCountLow;
  const auto freeInodes = editor.superBlock().freeInodesCount;
  for (const auto& c : cases) EXPECT_EQ(describe(c.write), c.text);
  EXPECT_EQ(editor.superBlock().freeBlocksCountLow, freeBlocks);
  EXPECT_EQ(editor.superBlock().freeInodesCount, freeInodes);
  expectClean(image);
}

TEST_F(EXT4EditorTest, AllocationNeverHandsOutReservedInodes) {
  auto image = makeImage("i.img");
  EXT4Editor editor(image);
  // ext4 reserves inodes 1 to 10, so 11 is the lowest number that may be handed out.
  EXPECT_GE(editor.allocateInode(), 11u);
}

TEST_F(EXT4EditorTest, NoFreeBlocksLeavesCountsAndBitmapsUnchanged) {
  auto image = makeImage("full.img", 4);
  {
    EXT4Editor editor(image);
    const auto before = editor.superBlock();
    // One block more than is free, so the request fails however the free space is laid out. The
    // count is widened to size_t before the multiplication.
    const auto tooMany = std::string(std::size_t{before.freeBlocksCountLow + 1} * 4096, 'z');
    EXPECT_EQ(describe([&] { editor.addFile("/huge", tooMany, 0644, 0, 0); }), "No free blocks available");
    EXPECT_EQ(editor.superBlock().freeBlocksCountLow, before.freeBlocksCountLow);
    EXPECT_EQ(editor.superBlock().freeInodesCount, before.freeInodesCount);
    EXPECT_FALSE(editor.exists("/huge"));
  }
  // The counts were compared in memory; e2fsck compares the bitmaps on disk with what is in use.
  expectClean(image);
}

TEST_F(EXT4EditorTest, FullDirectoryBlockIsRefusedBeforeAllocation) {
  auto image = makeImage("d.img");
  {
    EXT4Editor editor(image);
    editor.createDirectory("/d", 0755, 0, 0);
    // 240-byte names take 248 bytes each: a 4096-byte block holds "." and ".." plus 16.
    const std::string stem(237, 'n');
    int added = 0;
    std::string error;
    // Three-digit numbers keep every name at 237 + 3 = 240 bytes. The dots take 24 bytes and 16
    // entries 3968, leaving 104, too little for another 248. The loop ends at the first refusal.
    for (int i = 100; i < 140 && error.empty(); ++i) {
      error = describe([&] { editor.addFile("/d/" + stem + std::to_string(i), "", 0644, 0, 0); });
      if (error.empty()) ++added;
    }
    EXPECT_EQ(added, 16);
    EXPECT_EQ(error, "Directory is full: No space in directory block for new entry");
    EXPECT_EQ(editor.readDirectoryEntries(editor.resolvePathToInode("/d")).size(), 18u);
  }
  expectClean(image);
}

TEST_F(EXT4EditorTest, FreeSlotAtBlockStartHidesNothing) {
  auto image = makeImage("s.img");
  std::uint32_t block = 0;
  {
    EXT4Editor editor(image);
    editor.createDirectory("/d", 0755, 0, 0);
    editor.addFile("/d/x", "x", 0644, 0, 0);
    block = EXT4Editor::getExtents(editor.readInode(editor.resolvePathToInode("/d"))).front().first;
  }
  // An entry with inode number 0 is unused, but its record length still leads to the next one.
  // Only the first 4 bytes are cleared, so a scan must step over the slot and not stop at it.
  const std::uint32_t none = 0;
  patch(image, static_cast<off_t>(block) * 4096, &none, 4);  // "." becomes a free slot
  EXT4Editor editor(image);
  std::vector<std::string> names;
  for (const auto& entry : editor.readDirectoryEntries(editor.resolvePathToInode("/d"))) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"..", "x"}));
  EXPECT_TRUE(editor.exists("/d/x"));
}

TEST_F(EXT4EditorTest, FragmentedFreeSpaceGivesOneExtentPerRun) {
  auto image = makeImage("frag.img");
  {
    EXT4Editor editor(image);
    // Four files of one block each, so that removing /b leaves a gap of one block between used
    // ones.
    for (const char* name : {"/a", "/b", "/c", "/e"}) editor.addFile(name, std::string(4096, name[1]), 0644, 0, 0);
  }
  auto [rc, out] = run("/sbin/debugfs -w -R 'rm /b' " + image.string());
  ASSERT_EQ(rc, 0) << out;
  expectClean(image);
  const std::string data = std::string(4096, '1') + std::string(4096, '2') + std::string(100, '3');
  {
    EXT4Editor editor(image);
    editor.addFile("/spread", data, 0644, 0, 0);
    auto extents = EXT4Editor::getExtents(editor.readInode(editor.resolvePathToInode("/spread")));
    // The data needs three blocks: one fills the gap left by /b and the other two lie together
    // further on, which makes two extents.
    EXPECT_EQ(extents.size(), 2u);
  }
  expectClean(image);
  hostservice::ext4::Reader reader(image);
  EXPECT_EQ(reader.readFile("/spread"), data);
}
