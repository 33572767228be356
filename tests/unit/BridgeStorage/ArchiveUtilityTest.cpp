/*
 * Checks how directory trees are packed into tar files and how tar files are laid out again,
 * either in a host directory or in an ext4 image. Most tests build a small archive with writeTar,
 * run create, extract or unpack on it in a temporary directory, and then look at both the error
 * and the file system. Two promises run through the extract tests: no entry reaches outside the
 * destination, and a damaged archive leaves behind nothing it added. extract reports refused
 * entries together at the end, while a read failure ends it and undoes its work.
 */
#include "Utilities/Bridge/ArchiveUtility.hpp"

#include "StorageTestSupport.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using keelbridge::ArchiveUtility;
using keelbridge::ArchiveUtilityError;
using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Kind = ArchiveUtilityError::Kind;

namespace {

// Returns the kind of the error that extract throws and, on request, the names it refused. If
// extract does not throw, the failure is recorded and the returned invalidPath means nothing.
ArchiveUtilityError::Kind extractFailure(const fs::path& tar, const fs::path& to, std::vector<std::string>* rejected = nullptr) {
  try {
    ArchiveUtility::extract(tar, to);
  } catch (const ArchiveUtilityError& e) {
    if (rejected) *rejected = e.rejectedEntries();
    return e.kind();
  }
  ADD_FAILURE() << "extract succeeded";
  return Kind::invalidPath;
}

}  // namespace

TEST(ArchiveCreate, WritesTreeWithRelativeNamesAndOnlyInsideLinks) {
  TempDir dir;
  auto src = dir / "src";
  writeFile(src / "a/b.txt", "hello");
  fs::create_symlink("a/b.txt", src / "l");
  // From src this leads to its parent, so create leaves the link out; "l" stays within the tree
  // and is kept.
  fs::create_symlink("../x", src / "out");
  fs::create_symlink("/a/b.txt", src / "rooted");  // a leading "/" is read from the link's directory
  // Opening a fifo for reading blocks until a writer comes, so create has to pass over it by its
  // type; its name is missing from the list below.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);

  auto tar = dir / "out.tar";
  ArchiveUtility::create(tar, src);
  auto names = tarNames(tar);
  ASSERT_FALSE(names.empty());
  // The root comes first as "./". The other names may come in whatever order the directory yields,
  // apart from parents before children.
  EXPECT_EQ(names.front(), "./");
  EXPECT_THAT(std::vector<std::string>(names.begin() + 1, names.end()),
              UnorderedElementsAre("a/", "a/b.txt", "l", "rooted"));
  // a directory comes before what it holds
  EXPECT_LT(std::find(names.begin(), names.end(), "a/"), std::find(names.begin(), names.end(), "a/b.txt"));

  auto back = dir / "back";
  ArchiveUtility::extract(tar, back);
  EXPECT_EQ(readFile(back / "a/b.txt"), "hello");
  EXPECT_EQ(fs::read_symlink(back / "l"), "a/b.txt");
}

TEST(ArchiveCreate, MissingSourceFailsWithoutWritingAFile) {
  TempDir dir;
  try {
    ArchiveUtility::create(dir / "x.tar", dir / "missing");
    FAIL();
  } catch (const ArchiveUtilityError& e) {
    EXPECT_EQ(e.kind(), Kind::invalidPath);
  }
  // A caller could take an existing tar for a finished one, so a failed create must leave none.
  EXPECT_FALSE(fs::exists(dir / "x.tar"));
}

TEST(ArchiveCreate, ReplacesALinkAtTheTarPathInsteadOfWritingThroughIt) {
  TempDir dir;
  writeFile(dir / "src/f", "x");
  writeFile(dir / "victim", "keep");
  // Opening out.tar for writing would follow this link and overwrite victim. create has to replace
  // the name itself, which the two checks at the end show from both sides.
  fs::create_symlink(dir / "victim", dir / "out.tar");
  ArchiveUtility::create(dir / "out.tar", dir / "src");
  EXPECT_EQ(readFile(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "out.tar"));
}

TEST(ArchiveExtract, ReadsPlainGzipAndZstdAlike) {
  // The file is called in.tar in all three rounds, so extract has to tell the compression from the
  // bytes, not from the name.
  for (auto compression : {Compression::none, Compression::gzip, Compression::zstd}) {
    TempDir dir;
    writeTar(dir / "in.tar", {{.name = "./", .type = AE_IFDIR},
                              {.name = "etc", .type = AE_IFDIR},
                              {.name = "etc/hosts", .content = "127.0.0.1 localhost\n", .mode = 0600},
                              {.name = "hosts", .type = AE_IFLNK, .linkTarget = "etc/hosts"}},
             compression);
    auto out = dir / "deep/out";  // made with its parents
    ArchiveUtility::extract(dir / "in.tar", out);
    EXPECT_EQ(readFile(out / "etc/hosts"), "127.0.0.1 localhost\n");
    EXPECT_EQ(fs::status(out / "etc/hosts").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::read_symlink(out / "hosts"), "etc/hosts");
  }
}

TEST(ArchiveExtract, RefusesEntriesThatLeaveTheDestinationAndNamesThem) {
  TempDir dir;
  auto out = dir / "a/out";
  // 100,000 directories deep: no call takes its path, and its directories are never noted.
  std::string deep;
  // The name comes to 200,001 bytes, far above the 4096 that Linux accepts for a path.
  for (int i = 0; i < 100000; ++i) deep += "d/";
  deep += "f";
  writeTar(dir / "in.tar", {{.name = "ok.txt", .content = "fine"},
                            {.name = deep, .content = "x"},
                            {.name = "../evil", .content = "x"},
                            {.name = "sub/../../evil2", .content = "x"},
                            {.name = "/abs-evil", .content = "x"},
                            {.name = "dev", .type = AE_IFCHR},
                            {.name = "fifo", .type = AE_IFIFO},
                            {.name = "last.txt", .content = "still written"}});
  std::vector<std::string> rejected;
  // A refused entry does not stop the extraction: last.txt follows six of them and is still
  // written. The error comes once the archive has been read to its end.
  EXPECT_EQ(extractFailure(dir / "in.tar", out, &rejected), Kind::rejectedArchiveEntries);
  // The names come back in archive order and spelled as in the archive, not normalised, so a user
  // can find them there.
  EXPECT_THAT(rejected, ElementsAre(deep, "../evil", "sub/../../evil2", "/abs-evil", "dev", "fifo"));
  EXPECT_FALSE(fs::exists(out / "d"));
  EXPECT_EQ(readFile(out / "ok.txt"), "fine");
  EXPECT_EQ(readFile(out / "last.txt"), "still written");
  // From a/out, "../evil" would land here. "sub/../../evil2" goes into sub, back to out and up to
  // a, so it would land beside it.
  EXPECT_FALSE(fs::exists(dir / "a/evil"));
  EXPECT_FALSE(fs::exists(dir / "a/evil2"));
  EXPECT_FALSE(fs::exists("/abs-evil"));
  EXPECT_FALSE(fs::exists(out / "dev"));
}

TEST(ArchiveExtract, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  auto outside = dir / "outside";
  writeFile(outside / "secret", "original");
  auto out = dir / "out";
  // A link in the middle of a path makes the entry refused; a link at the very name of the entry
  // is replaced by it. So "escape/planted" fails, while "file" and "dirlink" take the place of
  // their links.
  writeTar(dir / "in.tar", {
                               // a link to a directory outside, then a file below it
                               {.name = "escape", .type = AE_IFLNK, .linkTarget = outside.string()},
                               {.name = "escape/planted", .content = "pwned"},
                               // a link to a file outside, then a file of the same name
                               {.name = "file", .type = AE_IFLNK, .linkTarget = (outside / "secret").string()},
                               {.name = "file", .content = "replaced the link"},
                               // a relative link leading out, then a file below it
                               {.name = "up", .type = AE_IFLNK, .linkTarget = "../outside"},
                               {.name = "up/planted2", .content = "pwned"},
                               // a link, then a directory of the same name: no chmod through it
                               {.name = "dirlink", .type = AE_IFLNK, .linkTarget = outside.string()},
                               {.name = "dirlink", .type = AE_IFDIR, .mode = 0777},
                               // a link that was there before the extraction
                               {.name = "before/planted3", .content = "pwned"},
                               // a link two components up, to a directory holding one
                               {.name = "two", .type = AE_IFLNK, .linkTarget = dir.path().string()},
                               {.name = "two/outside/planted4", .content = "pwned"},
                               // in a directory made here: a link, a directory of its name, below it
                               {.name = "made", .type = AE_IFDIR},
                               {.name = "made/l", .type = AE_IFLNK, .linkTarget = outside.string()},
                               {.name = "made/l", .type = AE_IFDIR},
                               {.name = "made/l/planted5", .content = "inside"},
                           });
  fs::create_directories(out);
  fs::create_directory_symlink(outside, out / "before");
  // A mode that differs from the 0777 of the dirlink entry, so a chmod that followed the link
  // would show up in the check further down.
  fs::permissions(outside, fs::perms(0750));
  std::vector<std::string> rejected;
  EXPECT_EQ(extractFailure(dir / "in.tar", out, &rejected), Kind::rejectedArchiveEntries);
  // "file", "dirlink" and "made/l" are missing from this list because replacing a link is no
  // refusal. made/l/planted5 is accepted too, since made/l is a real directory by the time it
  // comes.
  EXPECT_THAT(rejected, ElementsAre("escape/planted", "up/planted2", "before/planted3", "two/outside/planted4"));
  EXPECT_FALSE(fs::exists(outside / "planted4"));
  EXPECT_FALSE(fs::exists(outside / "planted5"));
  EXPECT_FALSE(fs::is_symlink(out / "made/l"));
  EXPECT_EQ(readFile(out / "made/l/planted5"), "inside");
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "dirlink")));
  EXPECT_FALSE(fs::exists(outside / "planted3"));
  EXPECT_EQ(readFile(outside / "secret"), "original");
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_FALSE(fs::exists(outside / "planted2"));
  EXPECT_FALSE(fs::is_symlink(out / "file"));
  EXPECT_EQ(readFile(out / "file"), "replaced the link");
}

TEST(ArchiveExtract, HardLinksStayInsideTheDestination) {
  TempDir dir;
  writeFile(dir / "outside/secret", "original");
  fs::create_directories(dir / "out");
  // Hard link targets are names in the archive, read from the destination and not from the working
  // directory. "d/secret" looks as if it stayed inside, but it passes through the link d, so it is
  // refused like the plain escapes.
  writeTar(dir / "in.tar", {{.name = "f", .content = "data"},
                            {.name = "h", .hardlink = "f"},
                            {.name = "h-out", .hardlink = "../outside/secret"},
                            {.name = "h-abs", .hardlink = (dir / "outside/secret").string()},
                            {.name = "d", .type = AE_IFLNK, .linkTarget = (dir / "outside").string()},
                            {.name = "h-via-link", .hardlink = "d/secret"}});
  std::vector<std::string> rejected;
  EXPECT_EQ(extractFailure(dir / "in.tar", dir / "out", &rejected), Kind::rejectedArchiveEntries);
  EXPECT_THAT(rejected, ElementsAre("h-out", "h-abs", "h-via-link"));
  EXPECT_TRUE(fs::equivalent(dir / "out/f", dir / "out/h"));
  // The count would be 2 if a link to the secret had been made under whatever name.
  EXPECT_EQ(fs::hard_link_count(dir / "outside/secret"), 1u);
}

TEST(ArchiveExtract, DamagedArchiveLeavesNoPartialTree) {
  TempDir dir;
  writeFile(dir / "out/kept.txt", "was here");
  std::string big(300000, 'q');
  writeTar(dir / "in.tar", {{.name = "new", .type = AE_IFDIR},
                            {.name = "new/deep/a", .content = "complete"},
                            {.name = "top", .content = big},
                            {.name = "new/b", .content = big}});
  // top ends after about 300,000 bytes, so the cut falls in the content of new/b. By then extract
  // has made directories, one of them (new/deep) without an entry of its own, and written two
  // whole files, all of which must go again.
  truncateTo(dir / "in.tar", 450000);
  EXPECT_EQ(extractFailure(dir / "in.tar", dir / "out"), Kind::archiveReadFailed);
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(dir / "out")) left.push_back(e.path().lexically_relative(dir / "out").string());
  // What was in the destination before the call stays; the clean-up may remove just what this
  // extraction made.
  EXPECT_THAT(left, ElementsAre("kept.txt"));
  EXPECT_EQ(readFile(dir / "out/kept.txt"), "was here");
}

// Permissions bind the extraction here (a child process running as nobody when the test
// runs as root): a directory the archive makes read-only must still be taken away.
TEST(ArchiveExtract, DamagedArchiveLeavesNoPartialTreeBelowReadOnlyDirectories) {
  TempDir dir;
  // Both directories are filled before the cut, which falls in top. Removing a file takes write
  // and search permission on its directory, and the modes 0555 and 0 deny that to any user but
  // root, so the clean-up cannot simply delete.
  writeTar(dir / "in.tar", {{.name = "ro", .type = AE_IFDIR, .mode = 0555},
                            {.name = "ro/a", .content = "complete"},
                            {.name = "locked", .type = AE_IFDIR, .mode = 0},
                            {.name = "locked/b", .content = "complete"},
                            {.name = "top", .content = std::string(300000, 'q')}});
  truncateTo(dir / "in.tar", 200000);
  // Giving up root cannot be undone, so it happens in a child process. setgid comes before setuid
  // because the process may not change its group once it is nobody. Exit code 2 means the change
  // of user failed, 1 that something was left in the destination.
  EXPECT_EXIT(
      {
        constexpr uid_t nobody = 65534;
        if (::geteuid() == 0 &&
            (::chown(dir.path().c_str(), nobody, nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
          std::_Exit(2);
        try {
          ArchiveUtility::extract(dir / "in.tar", dir / "out");
        } catch (const ArchiveUtilityError&) {
        }
        std::_Exit(fs::is_empty(dir / "out") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ArchiveExtract, DamagedMissingAndEmptyArchivesFail) {
  for (auto compression : {Compression::none, Compression::gzip, Compression::zstd}) {
    SCOPED_TRACE(static_cast<int>(compression));
    TempDir dir;
    std::string big(200000, 'z');
    // 7919 leaves 15 when divided by 26, so the content runs a, p, e and on through all 26 letters
    // instead of repeating one byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    writeTar(dir / "in.tar", {{.name = "a", .content = big}, {.name = "b", .content = big}}, compression);
    // Half of the written size, whatever the compression made of it, so the cut falls inside the
    // data in each round.
    truncateTo(dir / "in.tar", fs::file_size(dir / "in.tar") / 2);
    // Depending on where the cut falls, the reader fails on opening or while reading.
    auto kind = extractFailure(dir / "in.tar", dir / "out");
    EXPECT_TRUE(kind == Kind::archiveReadFailed || kind == Kind::archiveCreationFailed) << static_cast<int>(kind);
  }
  TempDir dir;
  // A missing archive is noticed before the destination is made, as the next check shows.
  EXPECT_EQ(extractFailure(dir / "missing.tar", dir / "never"), Kind::invalidPath);
  EXPECT_FALSE(fs::exists(dir / "never"));
  writeTar(dir / "empty.tar", {});
  // extract counts an archive without entries as a read failure; unpack accepts the same file.
  EXPECT_EQ(extractFailure(dir / "empty.tar", dir / "out"), Kind::archiveReadFailed);
  writeFile(dir / "junk.tar", std::string(3000, '\x07'));
  EXPECT_NE(extractFailure(dir / "junk.tar", dir / "out"), Kind::invalidPath);
}

TEST(ArchiveUnpack, MapsNamesBelowTheDestination) {
  // imagePath cleans the name and puts it below the destination; nullopt means refused. ".." is
  // fine while it stays inside: a/../b gives /srv/b. A step above the top is refused and not
  // clamped, even for "/", so a/../../x has no path there. An empty name is refused, while "." and
  // "./" mean the destination itself.
  struct Case {
    const char* name;
    const char* destination;
    std::optional<std::string> expected;
  } cases[] = {
      {"./", "/", "/"},
      {".", "/", "/"},
      {"/", "/", "/"},
      {"./etc/hosts", "/", "/etc/hosts"},
      {"etc/hosts", "/", "/etc/hosts"},
      {"./", "/srv", "/srv"},
      {"bin/sh", "/srv", "/srv/bin/sh"},
      {"a//b/./c", "/srv/", "/srv/a/b/c"},
      {"a/../b", "/srv", "/srv/b"},
      {"../etc/passwd", "/srv", std::nullopt},
      {"a/../../x", "/", std::nullopt},
      {"/../x", "/data", std::nullopt},
      {"", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveUtility::imagePath(c.name, c.destination), c.expected) << c.name;
}

TEST(ArchiveUnpack, StreamsEntriesIntoTheImageAndSkipsSpecialFiles) {
  TempDir dir;
  writeTar(dir / "in.tar", {{.name = "./", .type = AE_IFDIR},
                            {.name = "etc", .type = AE_IFDIR, .mode = 0750},
                            {.name = "./etc/hosts", .content = "hosts\n"},
                            {.name = "fifo", .type = AE_IFIFO},
                            {.name = "etc/link", .type = AE_IFLNK, .linkTarget = "hosts"},
                            {.name = "etc/hard", .hardlink = "etc/hosts"}});
  auto image = dir / "rootfs.ext4";
  {
    // The image is at least 8 MiB. The inner block closes and destroys the formatter before the
    // reader opens the same file.
    hostservice::ext4::Formatter formatter(image, {.minimumSize = 8u << 20});
    ArchiveUtility::unpack(dir / "in.tar", formatter, "/srv");
    formatter.close();
  }
  hostservice::ext4::Reader reader(image);
  EXPECT_EQ(reader.readFile("/srv/etc/hosts"), "hosts\n");
  EXPECT_EQ(reader.readLink("/srv/etc/link"), "hosts");
  // The mask takes off the file type bits, leaving permissions with setuid, setgid and sticky.
  EXPECT_EQ(reader.stat("/srv/etc").inode.mode & 07777, 0750);
  // Equal inode numbers show a real hard link and not a second copy of the content.
  EXPECT_EQ(reader.stat("/srv/etc/hard").inodeNumber, reader.stat("/srv/etc/hosts").inodeNumber);
  // unpack passes over the fifo without an error, where extract would list it as refused.
  EXPECT_FALSE(reader.exists("/srv/fifo"));
}

TEST(ArchiveUnpack, RefusesEscapesAndDamagedArchives) {
  TempDir dir;
  auto image = dir / "rootfs.ext4";
  writeTar(dir / "escape.tar", {{.name = "ok", .content = "x"}, {.name = "../../etc/passwd", .content = "x"}});
  writeTar(dir / "hard.tar", {{.name = "h", .hardlink = "../outside"}});
  std::string big(300000, 'q');
  writeTar(dir / "cut.tar", {{.name = "a", .content = big}, {.name = "b", .content = big}});
  truncateTo(dir / "cut.tar", 400000);
  // This archive is whole. It sits among the damaged ones below because unpack, unlike extract,
  // does not take gzip.
  writeTar(dir / "gz.tar", {{.name = "a", .content = "x"}}, Compression::gzip);

  // One formatter serves all the calls, so a refused archive must leave it usable for the next
  // one.
  hostservice::ext4::Formatter formatter(image, {.minimumSize = 8u << 20});
  EXPECT_THROW(ArchiveUtility::unpack(dir / "escape.tar", formatter, "/data"), hostservice::HostError);
  EXPECT_THROW(ArchiveUtility::unpack(dir / "hard.tar", formatter, "/data"), hostservice::HostError);
  // cut.tar breaks off inside b, after a has been read in full.
  for (const char* damaged : {"cut.tar", "gz.tar"}) {
    try {
      ArchiveUtility::unpack(dir / damaged, formatter, "/");
      ADD_FAILURE() << damaged << " unpacked";
    } catch (const ArchiveUtilityError& e) {
      EXPECT_TRUE(e.kind() == Kind::archiveReadFailed || e.kind() == Kind::archiveCreationFailed) << damaged;
    }
  }
  writeTar(dir / "empty.tar", {});
  EXPECT_NO_THROW(ArchiveUtility::unpack(dir / "empty.tar", formatter, "/"));
}
