/*
 * Checks copying files into and out of containers and exporting their root file system. Uploads
 * take one of three ways: a running container gets a plan of entries and a shell script, a stopped
 * one has its ext4 image rewritten, and one not yet started has the copy staged after checks of
 * mounts, links and disk space. Reads turn a path of the image into a tar and a stat, after a
 * guest flush that a breaker keeps from hanging again and again. Images are built on the host and
 * hooks take the place of the guest, so no container runs.
 */
#include "Clients/ClientArchiveService.hpp"

#include "StorageTestSupport.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <future>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

using keelbridge::ClientArchiveError;
using keelbridge::ClientArchiveService;
using keelbridge::GuestFlushBreaker;
using keelbridge::PathStat;
using namespace storage_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Plan = ClientArchiveService::ArchiveEntryPlan;
using ErrorKind = ClientArchiveError::Kind;
namespace ext4 = hostservice::ext4;

namespace {

// The kind and text of the ClientArchiveError that `body` throws.
template <class Body>
std::pair<ErrorKind, std::string> archiveFailure(Body body) {
  try {
    body();
  } catch (const ClientArchiveError& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no ClientArchiveError";
  // The failure is already recorded here; no expectation in these tests uses containerNotFound, so
  // it cannot be taken for a match.
  return {ErrorKind::containerNotFound, ""};
}

// A small image: /etc/hosts, /d/f (0640, owner 7:8), /d/l -> f, /d/fifo, /d/sub/, /top -> /d.
fs::path makeImage(const TempDir& dir) {
  auto image = dir / "rootfs.ext4";
  ext4::Formatter formatter(image);
  auto make = [&formatter](const std::string& path, std::uint16_t mode, std::string content = {},
                           std::optional<std::string> link = {}, std::uint32_t owner = 0) {
    struct Source : ext4::ContentSource {
      std::string data;
      std::size_t at = 0;
      // Hands out the next piece and returns 0 once the data is used up, which ends the file.
      ssize_t read(void* buffer, std::size_t length) override {
        auto n = std::min(length, data.size() - at);
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
      }
    } source;
    source.data = std::move(content);
    ext4::EntryOptions options;
    options.mode = mode;
    options.linkTarget = link;
    options.uid = owner;
    // The group differs from the owner, so mixing the two up would show.
    options.gid = owner ? owner + 1 : 0;
    options.times.modification = ext4::Timestamp{1700000000, 0};
    // 0x8000 is the regular file type; links, directories and the fifo get no content. source
    // lives until make returns, so create has to read it within the call.
    if ((mode & 0xF000) == 0x8000) options.content = &source;
    formatter.create(path, options);
  };
  make("/etc", 0x4000 | 0755);
  make("/etc/hosts", 0x8000 | 0644, "127.0.0.1 localhost\n");
  make("/d", 0x4000 | 0755);
  make("/d/f", 0x8000 | 0640, "data", {}, 7);
  make("/d/l", 0xA000 | 0777, {}, std::string("f"));
  make("/d/fifo", 0x1000 | 0644);
  make("/d/sub", 0x4000 | 0700);
  make("/top", 0xA000 | 0777, {}, std::string("/d"));
  // The image is complete after close, so it must come before a reader opens the file.
  formatter.close();
  return image;
}

struct Member {
  std::string name;
  unsigned type;
  unsigned perm;
  long uid;
  std::string link;
};

std::vector<Member> members(const fs::path& tar) {
  // The deleter frees the reader on each way out, which also closes the file.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // Just the tar format is enabled and no decompression, so the archives under test have to be
  // plain tar.
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_filename(a.get(), tar.c_str(), 65536), ARCHIVE_OK);
  std::vector<Member> out;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // Null for entries that are not symbolic links; it is stored as an empty string.
    const char* link = archive_entry_symlink(e);
    out.push_back({archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e),
                   static_cast<long>(archive_entry_uid(e)), link ? link : ""});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Member>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

}  // namespace

// ---- uploads

TEST(ArchiveUpload, CraftedArchivesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
    ErrorKind kind;
    const char* text;
  };
  // invalidPath is for names and hard link targets that leave the destination or pass through a
  // link of the same archive. invalidArchive is for entries that stay inside but cannot be made as
  // asked. A refused hard link is reported under its own name, h, except where the text also tells
  // the target. Names are compared after cleaning: "./d" and "d/" clash.
  const std::vector<Case> cases = {
      {"traversal", {{"../../escaped.txt", AE_IFREG, "x"}}, ErrorKind::invalidPath, "Invalid path: ../../escaped.txt"},
      {"traversal inside", {{"a/../../b", AE_IFREG, "x"}}, ErrorKind::invalidPath, "Invalid path: a/../../b"},
      {"absolute name", {{"/etc/passwd", AE_IFREG, "x"}}, ErrorKind::invalidPath, "Invalid path: /etc/passwd"},
      {"link then file", {{"l", AE_IFLNK, "", "/"}, {"l/escaped.txt", AE_IFREG, "x"}}, ErrorKind::invalidPath,
       "Invalid path: l/escaped.txt"},
      {"link then file with ./", {{"./l", AE_IFLNK, "", "/etc"}, {"./l/x", AE_IFREG, "x"}}, ErrorKind::invalidPath,
       "Invalid path: ./l/x"},
      {"hard link out of the tree", {{"h", AE_IFREG, "", "", "../../etc/passwd"}}, ErrorKind::invalidPath,
       "Invalid path: h"},
      {"hard link to an absolute name", {{"h", AE_IFREG, "", "", "/etc/passwd"}}, ErrorKind::invalidPath,
       "Invalid path: h"},
      // The client's mistakes: entries that cannot be written the way the archive asks.
      {"fifo", {{"p", AE_IFIFO}}, ErrorKind::invalidArchive,
       "Invalid archive: unsupported archive entry type for copy into a running container: p"},
      {"device", {{"null", AE_IFCHR}}, ErrorKind::invalidArchive,
       "Invalid archive: unsupported archive entry type for copy into a running container: null"},
      {"hard link to a symbolic link", {{"s", AE_IFLNK, "", "target"}, {"h", AE_IFREG, "", "", "s"}},
       ErrorKind::invalidArchive, "Invalid archive: hard link h points at s, which is not a regular file earlier in the archive"},
      {"hard link to nothing", {{"h", AE_IFREG, "", "", "missing"}}, ErrorKind::invalidArchive,
       "Invalid archive: hard link h points at missing, which is not a regular file earlier in the archive"},
      {"symbolic link then file", {{"a", AE_IFLNK, "", "/etc"}, {"a", AE_IFREG, "hello"}}, ErrorKind::invalidArchive,
       "Invalid archive: a appears in the archive both as a symbolic link and as a file"},
      {"file then directory", {{"./d", AE_IFREG, "x"}, {"d/", AE_IFDIR}}, ErrorKind::invalidArchive,
       "Invalid archive: d/ appears in the archive both as a file and as a directory"},
  };
  TempDir dir;
  auto image = makeImage(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tar = dir / "upload.tar";
    writeTar(tar, c.entries);
    // The call gets the tar and the destination as text but no container, so the refusal comes
    // before there is anything to write to.
    auto [kind, text] = archiveFailure([&] { ClientArchiveService::parseArchiveEntries(tar, "/tmp"); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(text, c.text);
    if (c.kind == ErrorKind::invalidPath) {
      // The stopped-container path reads the same names and refuses them before rewriting.
      auto [offline, offlineText] =
          archiveFailure([&] { ClientArchiveService::validateArchiveEntries(image, tar, "/tmp", false); });
      EXPECT_EQ(offline, ErrorKind::invalidPath);
    }
  }
}

TEST(ArchiveUpload, UnreadableUploadsAreTheClientsMistakeOnEveryPath) {
  TempDir dir;
  auto image = makeImage(dir);
  auto whole = dir / "whole.tar";
  // f is 2,000 bytes long, so a copy cut at 1,100 bytes ends inside its content.
  writeTar(whole, {{"f", AE_IFREG, std::string(2000, 'x')}, {"g", AE_IFREG, "y"}});
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first upload holds no tar header at all. In the second the header of f is whole, which is
  // why the message can name the entry.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {std::string(1200, 'n'), "Invalid archive: the upload is not a tar archive"},
      {bytes.substr(0, 1100), "Invalid archive: the tar archive is damaged or cut short in entry f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tar = dir / "upload.tar";
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before it is parsed.
    std::ofstream(tar, std::ios::binary) << c.bytes;
    auto planned = archiveFailure([&] { ClientArchiveService::parseArchiveEntries(tar, "/tmp"); });
    EXPECT_EQ(planned, (std::pair{ErrorKind::invalidArchive, c.text}));
    auto offline = archiveFailure([&] { ClientArchiveService::validateArchiveEntries(image, tar, "/tmp", false); });
    EXPECT_EQ(offline, (std::pair{ErrorKind::invalidArchive, c.text}));
  }
}

TEST(ArchiveUpload, PlanPlacesEntriesBelowTheDestination) {
  TempDir dir;
  auto tar = dir / "upload.tar";
  writeTar(tar, {{"./", AE_IFDIR},
                 {"./a/", AE_IFDIR, "", "", "", 0750},
                 {"./a/b.txt", AE_IFREG, "x", "", "", 04755},
                 {"./a/l", AE_IFLNK, "", "b.txt", "", 0777},
                 {"dangling", AE_IFLNK, "", ""},
                 {"c", AE_IFREG, "y"}});
  auto plan = ClientArchiveService::parseArchiveEntries(tar, "/dst");
  // Six entries give four plans: "./" is the destination itself, and the link with an empty target
  // cannot be made. Order is kept, a leading "./" goes, and the slash at the end of a directory
  // stays.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0], (Plan{"a/", "/dst/a/", Plan::Kind::directory, "", 0750}));
  EXPECT_EQ(plan[1], (Plan{"a/b.txt", "/dst/a/b.txt", Plan::Kind::file, "", 04755}));
  // The link target is kept as the archive gives it; it is not placed below /dst.
  EXPECT_EQ(plan[2], (Plan{"a/l", "/dst/a/l", Plan::Kind::symlink, "b.txt", 0777}));
  EXPECT_EQ(plan[3], (Plan{"c", "/dst/c", Plan::Kind::file, "", 0644}));

  // A destination of "/" does not lead to a double slash.
  EXPECT_EQ(ClientArchiveService::guestPathOf("./a", "/"), "/a");
  EXPECT_EQ(ClientArchiveService::guestPathOf(".", "/dst"), "/dst");
  EXPECT_EQ(ClientArchiveService::guestPathOf("a/", "/dst"), "/dst/a/");
}

// Copies may run side by side only because each guest path is written once, with what its
// last entry left in the extraction.
TEST(ArchiveUpload, EachGuestPathIsCopiedOnceWithItsLastEntry) {
  // "./a" and "a" name the same guest file, and so do "d//b" and "d/b", though their texts differ.
  // The directory and the link are not files to copy.
  const std::vector<Plan> entries{
      {"a", "/dst/a", Plan::Kind::file, "", 0600},       {"d/", "/dst/d/", Plan::Kind::directory, "", 0755},
      {"d/b", "/dst/d/b", Plan::Kind::file, "", 0644},   {"./a", "/dst/./a", Plan::Kind::file, "", 0700},
      {"l", "/dst/l", Plan::Kind::symlink, "a", 0777},   {"d//b", "/dst/d//b", Plan::Kind::file, "", 0640},
      {"c", "/dst/c", Plan::Kind::file, "", 0644},
  };
  auto files = ClientArchiveService::distinctFileTargets(entries);
  ASSERT_EQ(files.size(), 3u);
  // The result points into entries, so that vector must outlive it and keep its size.
  EXPECT_EQ(files[0], &entries[3]);  // /dst/a: the later entry, in the first one's place
  EXPECT_EQ(files[1], &entries[5]);
  EXPECT_EQ(files[2], &entries[6]);
}

TEST(ArchiveUpload, ExtractedSourceMustBeAPlainFileInsideTheDirectory) {
  TempDir dir;
  writeFile(dir / "x/a.txt", "a");
  writeFile(dir / "secret", "s");
  fs::create_symlink(dir / "secret", dir / "x/link");
  // Through this link up/secret is an existing plain file, so it has to be refused for its way and
  // not for being missing.
  fs::create_symlink(dir.path(), dir / "x/up");
  EXPECT_EQ(ClientArchiveService::extractedSource(dir / "x", "a.txt"), dir / "x/a.txt");
  // Whatever the cause, the message is the same and names the entry as asked for, without telling
  // what lies outside.
  for (const char* name : {"missing", "link", "up/secret", "../secret", "/secret"}) {
    SCOPED_TRACE(name);
    auto [kind, text] = archiveFailure([&] { ClientArchiveService::extractedSource(dir / "x", name); });
    EXPECT_EQ(kind, ErrorKind::operationFailed);
    EXPECT_EQ(text, std::string("Archive operation failed: archive entry missing after extraction: ") + name);
  }
}

// The preparation script, run by /bin/sh against a host directory standing in for the guest.
TEST(ArchiveUpload, PreparationScriptCreatesExactNamesInOrder) {
  TempDir dir;
  auto dest = (dir / "dest").string();
  fs::create_directories(dest);
  // Without exact quoting the shell would end the string at the apostrophe, expand $HOME and run
  // x.
  const std::string odd = dest + "/it's $HOME `x`";
  // The deepest directory comes first, so a is first made as a mere parent and must still end with
  // its own 0750. The names "-l" and "-n" would be taken for options if ln got them bare.
  std::vector<Plan> plan = {
      {"a/b/c/", dest + "/a/b/c/", Plan::Kind::directory, "", 0700},
      {"a/", dest + "/a/", Plan::Kind::directory, "", 0750},
      {"a/b/", dest + "/a/b/", Plan::Kind::directory, "", 0755},
      {"odd", odd, Plan::Kind::directory, "", 0755},
      {"f/file", dest + "/f/file", Plan::Kind::file, "", 0644},
      {"-l", dest + "/-l", Plan::Kind::symlink, "-n", 0777},
  };
  auto script = ClientArchiveService::buildPreparationScript(plan, false);
  auto run = [&](const std::string& text, const std::string& destination) {
    auto file = dir / "script.sh";
    writeFile(file, text);
    // With -s the shell reads the script from standard input and the destination becomes its first
    // argument. Error output goes to a file, as that is what a failure message is built from.
    auto command = "/bin/sh -s " + ClientArchiveService::shellQuote(destination) + " < " + file.string() + " 2>" +
                   (dir / "err").string();
    int status = std::system(command.c_str());
    // system returns a wait status, not the exit code; -1 marks a shell that did not exit by
    // itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run(script, dest), 0) << script << readFile(dir / "err");
  EXPECT_TRUE(fs::is_directory(dest + "/a/b/c"));
  EXPECT_EQ(fs::status(dest + "/a").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(odd));
  // The plan has just a file below f, so the script has to make the missing parent.
  EXPECT_TRUE(fs::is_directory(dest + "/f"));
  EXPECT_EQ(fs::read_symlink(dest + "/-l"), "-n");

  // The exit code tells what went wrong: 40 for a missing destination, 41 for one that is no
  // directory, 43 for a refused overwrite and 44 for a step that failed. preparationFailure turns
  // these back into errors, so script and function must agree on them.
  EXPECT_EQ(run(script, dest + "/missing"), 40);
  writeFile(dir / "plain", "");
  EXPECT_EQ(run(script, (dir / "plain").string()), 41);
  // The first run left dest/a as a directory. With true as the second argument a file planned
  // there is refused instead of replacing it.
  auto refusing = ClientArchiveService::buildPreparationScript({{"a", dest + "/a", Plan::Kind::file, "", 0644}}, true);
  EXPECT_EQ(run(refusing, dest), 43);
  EXPECT_EQ(readFile(dir / "err"), "refusing to overwrite directory with non-directory\n");
  // A failure message names the path exactly.
  writeFile(dest + "/blocker", "");
  // blocker is a plain file, so no directory can be made below it, even by root.
  auto blocked = ClientArchiveService::buildPreparationScript(
      {{"x", dest + "/blocker/it's $x", Plan::Kind::directory, "", 0755}}, false);
  EXPECT_EQ(run(blocked, dest), 44);
  EXPECT_THAT(readFile(dir / "err"), HasSubstr("failed to create directory " + dest + "/blocker/it's $x\n"));

  // 43 has no kind of its own, so the message carries the code and the error output of the script.
  auto error = ClientArchiveService::preparationFailure(43, "/d", "refusing");
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Archive operation failed: Validation in running container failed (exit 43): refusing");
  EXPECT_EQ(ClientArchiveService::preparationFailure(40, "/d", "")->kind(), ErrorKind::pathNotFound);
  EXPECT_EQ(ClientArchiveService::preparationFailure(41, "/d", "")->kind(), ErrorKind::notADirectory);
  // An exit code of 0 means success even if the script printed something.
  EXPECT_FALSE(ClientArchiveService::preparationFailure(0, "/d", "x"));
}

// ---- stopped containers

TEST(ArchiveUpload, OfflineRewriteLaysTheUploadOverTheImage) {
  TempDir dir;
  auto image = makeImage(dir);
  auto tar = dir / "upload.tar";
  writeTar(tar, {{"./", AE_IFDIR}, {"./new.txt", AE_IFREG, "fresh"}, {"./etc/", AE_IFDIR}, {"./etc/extra", AE_IFREG, "e"}});
  // Checking comes first and apart from the rewrite. With true, an upload that would change a
  // directory into a file, or the other way round, is refused.
  ClientArchiveService::validateArchiveEntries(image, tar, "/", true);
  ClientArchiveService::putArchiveFallback(image, "/", tar);
  ext4::Reader reader(image);
  EXPECT_EQ(reader.readFile("/new.txt"), "fresh");
  EXPECT_EQ(reader.readFile("/etc/extra"), "e");
  // etc was in the upload too, yet its old content stays: directories are merged and not replaced.
  EXPECT_EQ(reader.readFile("/etc/hosts"), "127.0.0.1 localhost\n");
  // The rewrite builds the image anew, so owners of untouched files have to be carried over.
  EXPECT_EQ(reader.stat("/d/f").inode.uid, 7u);
  // As large as the host, its content and a little room allocated there, the rest in a balloon.
  EXPECT_FALSE(ext4::hasHoles(image));
  EXPECT_TRUE(ext4::balloonOf(image));
  EXPECT_LE(ext4::heldOnHost(image), ext4::imageSizeFor(16 << 20) + fs::file_size(image) / 1024);
  EXPECT_FALSE(fs::exists(dir / "rootfs.ext4.backup"));
  // A third name would be a temporary image or a backup left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // image, upload

  auto clash = dir / "clash.tar";
  writeTar(clash, {{"etc", AE_IFREG, "x"}});
  auto [kind, text] = archiveFailure([&] { ClientArchiveService::validateArchiveEntries(image, clash, "/", true); });
  EXPECT_EQ(text, "Archive operation failed: Refusing to overwrite directory at /etc");
  // The reverse clash: hosts is a file in the image and a directory in the upload.
  writeTar(clash, {{"hosts/", AE_IFDIR}});
  std::tie(kind, text) = archiveFailure([&] { ClientArchiveService::validateArchiveEntries(image, clash, "/etc", true); });
  EXPECT_EQ(text, "Archive operation failed: Refusing to overwrite non-directory at /etc/hosts/");
  // The same clash passes when the caller did not ask for the refusal.
  ClientArchiveService::validateArchiveEntries(image, clash, "/etc", false);
}

TEST(ArchiveUpload, TheRewrittenImageReplacesTheOldOneInOneStep) {
  TempDir dir;
  auto image = makeImage(dir);
  auto tar = dir / "upload.tar";
  writeTar(tar, {{"./new.txt", AE_IFREG, "fresh"}});
  // Whoever looks at the image's name during the rewrite finds an image there.
  std::atomic<bool> done{false}, missing{false};
  // Looks at the name without pause while the other thread rewrites. Taking the old image away
  // before the new one is in place would leave a gap that this loop can hit; one rename over the
  // old name leaves none.
  std::thread watcher([&] {
    while (!done)
      if (!fs::exists(image)) missing = true;
  });
  // Twenty rewrites give the watcher many chances to find a gap, and each starts from the image
  // the last one left.
  for (int i = 0; i < 20; ++i) ClientArchiveService::putArchiveFallback(image, "/", tar);
  done = true;
  // Joining comes before missing is read, so the last look of the watcher counts too.
  watcher.join();
  EXPECT_FALSE(missing);
  EXPECT_EQ(ext4::Reader(image).readFile("/new.txt"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "rootfs.ext4.backup"));
}

TEST(ArchiveUpload, StartUpPutsBackTheImageAnInterruptedRewriteLeftAside) {
  TempDir dir;
  struct Case {
    std::string id;
    bool image, backup;
    std::string expectImage;  // what rootfs.ext4 holds afterwards; empty: none
    bool restored;
  };
  // An image under its own name wins: its backup is then a leftover and is removed. A backup alone
  // is the sole copy and is moved back.
  const std::vector<Case> cases{
      {"missing-root", false, true, "old", true},  // killed between the two renames
      {"both", true, true, "new", false},          // killed before removing the copy
      {"only-root", true, false, "new", false},
      {"neither", false, false, "", false},
  };
  auto containers = dir / "containers";
  for (const auto& c : cases) {
    fs::create_directories(containers / c.id);
    // Short texts do for images, as they show which of the two files ended up under the name.
    if (c.image) std::ofstream(containers / c.id / "rootfs.ext4") << "new";
    if (c.backup) std::ofstream(containers / c.id / "rootfs.ext4.backup") << "old";
  }
  // A backup name that is no file is not touched.
  fs::create_directories(containers / "odd" / "rootfs.ext4.backup");

  auto restored = ClientArchiveService::restoreImageBackups(dir.path());
  // Just containers whose image was put back are reported; "both" lost its backup but kept its
  // image, so it is not in the list.
  EXPECT_THAT(restored, ElementsAre("missing-root"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto image = containers / c.id / "rootfs.ext4";
    if (c.expectImage.empty()) {
      EXPECT_FALSE(fs::exists(image));
    } else {
      std::ifstream in(image);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, c.expectImage);
    }
    EXPECT_FALSE(fs::exists(containers / c.id / "rootfs.ext4.backup"));
  }
  EXPECT_TRUE(fs::is_directory(containers / "odd" / "rootfs.ext4.backup"));
  EXPECT_FALSE(fs::exists(containers / "odd" / "rootfs.ext4"));
  // A directory that does not exist gives an empty result and no error.
  EXPECT_TRUE(ClientArchiveService::restoreImageBackups(dir / "nowhere").empty());
}

// ---- never-started containers

TEST(ArchiveUpload, CopiesBeforeTheFirstStartThatCouldNotArriveAreRefused) {
  hostservice::ContainerConfiguration configuration;
  auto mount = [&](std::string type, std::string destination, std::vector<std::string> options = {}) {
    hostservice::Filesystem m;
    m.type = std::move(type);
    m.source = "/host" + destination;
    m.destination = std::move(destination);
    m.options = std::move(options);
    configuration.mounts.push_back(m);
  };
  // The first three mounts lie inside one another and change type at each level, so the rows can
  // show which of them decides.
  mount("volume", "/data");
  mount("tmpfs", "/data/scratch");
  mount("volume", "/data/scratch/kept");
  mount("tmpfs", "/run/");
  mount("volume", "/ro", {"ro"});
  mount("virtiofs", "/etc/app.conf");
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  // A copy is refused when the start would hide it, lose it or not be able to write it. The text
  // gives the mount as configured, so "/run/" keeps its slash though the match does not depend on
  // it. The mount point itself is refused too, even on a writable volume.
  const std::vector<Case> cases{
      {"/etc/motd", std::nullopt},
      {"/data/file", std::nullopt},                       // into the volume
      {"/data2/file", std::nullopt},                      // a sibling, not below /data
      {"/data/scratch/file", "/data/scratch/file is on the tmpfs mount /data/scratch, which starts empty"},
      {"/data/scratch/kept/file", std::nullopt},          // the innermost mount decides
      {"/run/x.pid", "/run/x.pid is on the tmpfs mount /run/, which starts empty"},
      {"/ro/file", "/ro/file is on the read-only mount /ro"},
      {"/etc/app.conf", "/etc/app.conf is a mount point"},
      {"/data", "/data is a mount point"},
      {"/etc/resolv.conf", std::nullopt},                 // no networks: the image's own file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClientArchiveService::stagingRefusal(configuration, c.path), c.refusal);
  }
  configuration.readOnly = true;
  EXPECT_EQ(ClientArchiveService::stagingRefusal(configuration, "/etc/motd"),
            "/etc/motd is on the container's read-only root file system");
  // A read-only root does not bind a writable volume mounted below it.
  EXPECT_EQ(ClientArchiveService::stagingRefusal(configuration, "/data/file"), std::nullopt);
  configuration.readOnly = false;
  // One network is enough for resolv.conf to be written at the start, which would overwrite the
  // copy without a word.
  configuration.networks.resize(1);
  EXPECT_EQ(ClientArchiveService::stagingRefusal(configuration, "/etc/resolv.conf"),
            "/etc/resolv.conf is written at each start of the container");
}

// An image with the directories `directories` and the links of `links` (path, target).
fs::path imageWithLinks(const fs::path& image, const std::vector<std::string>& directories,
                        const std::vector<std::pair<std::string, std::string>>& links) {
  ext4::Formatter formatter(image);
  // Directories come before links because some links, such as /etc/conf, lie in them.
  for (const auto& d : directories) formatter.create(d, ext4::EntryOptions{.mode = 0x4000 | 0755});
  for (const auto& [path, target] : links) formatter.create(path, ext4::EntryOptions{.mode = 0xA000 | 0777, .linkTarget = target});
  formatter.close();
  return image;
}

TEST(ArchiveUpload, CopiesBeforeTheFirstStartFollowTheLinksOfTheImageAndItsMounts) {
  TempDir dir;
  auto root = imageWithLinks(dir / "root.ext4", {"/real", "/etc"},
                             {{"/linkdir", "/real"}, {"/rel", "real"}, {"/up", "../../real"}, {"/chain", "linkdir"},
                              {"/loop", "/loop"}, {"/totmp", "/scratch/in"}, {"/toro", "/ro/sub"}, {"/etc/conf", "../real"}});
  // The target of inner is absolute. It counts from the root of the container and not from the
  // volume, so /vol/inner leads to /real and not to /vol/real.
  auto volume = imageWithLinks(dir / "vol.ext4", {"/d"}, {{"/inner", "/real"}, {"/d/back", ".."}});
  fs::create_directories(dir / "shared" / "x");
  // Here the link is a real one on the host. Its text has to be read and applied to the container,
  // since following it would look for /real on the host.
  fs::create_symlink("/real", dir / "shared" / "inner");
  hostservice::ContainerConfiguration configuration;
  auto mount = [&](std::string type, std::string source, std::string destination, std::vector<std::string> options = {}) {
    hostservice::Filesystem m;
    m.type = std::move(type);
    m.source = std::move(source);
    m.destination = std::move(destination);
    m.options = std::move(options);
    configuration.mounts.push_back(m);
  };
  mount("volume", volume.string(), "/vol");
  // This image does not exist, so a path below /ro cannot be looked into and is kept as written.
  mount("volume", (dir / "none.ext4").string(), "/ro", {"ro"});
  mount("virtiofs", (dir / "shared").string(), "/bind");
  mount("tmpfs", "", "/scratch");
  struct Case {
    std::string path;
    std::string resolved;
  };
  // Links are followed component by component across images and mounts. /vol/d/back/inner/f: back
  // holds "..", which leads from /vol/d to /vol; inner leads to /real; f is last and stays, giving
  // /real/f. The last component is not followed, so a copy can replace a link.
  const std::vector<Case> cases{
      {"/linkdir/f", "/real/f"},          // absolute link
      {"/rel/f", "/real/f"},              // relative link
      {"/up/f", "/real/f"},               // ".." stops at the root
      {"/chain/sub/f", "/real/sub/f"},    // a link to a link, then a path not there yet
      {"/etc/conf/f", "/real/f"},
      {"/linkdir", "/linkdir"},           // the last component stays
      {"/missing/dir/f", "/missing/dir/f"},
      {"/vol/inner/f", "/real/f"},        // a link in a volume's image
      {"/vol/d/back/inner/f", "/real/f"},
      {"/bind/inner/f", "/real/f"},       // a link in a shared directory
      {"/bind/x/f", "/bind/x/f"},
      {"/totmp/f", "/scratch/in/f"},      // into a tmpfs: its paths stay as they are
      {"/toro/f", "/ro/sub/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClientArchiveService::resolveBeforeStart(configuration, root, c.path), c.resolved);
  }
  // /loop points at itself, so following it without a limit would not end; it is refused instead.
  EXPECT_EQ(archiveFailure([&] { ClientArchiveService::resolveBeforeStart(configuration, root, "/loop/f"); }).first,
            ErrorKind::invalidPath);
  // Where they lead decides what is refused.
  EXPECT_THAT(ClientArchiveService::stagingRefusal(configuration, "/scratch/in/f").value_or(""), HasSubstr("tmpfs"));
  EXPECT_THAT(ClientArchiveService::stagingRefusal(configuration, "/ro/sub/f").value_or(""), HasSubstr("read-only"));
  // No image to read: paths stay as they are.
  EXPECT_EQ(ClientArchiveService::resolveBeforeStart(configuration, "", "/linkdir/f"), "/linkdir/f");
}

TEST(ArchiveUpload, CopiesBeforeTheFirstStartAreRefusedWhenTheHostCannotHoldThemTwice) {
  TempDir dir;
  struct statvfs host {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &host), 0);
  // f_bavail counts blocks that ordinary users may take, in units of f_frsize.
  const double free = static_cast<double>(host.f_bavail) * host.f_frsize;
  if (free < 2e9) GTEST_SKIP() << "needs 2 GB free on " << dir.path();
  // Amounts are shares of the free space, so the rows mean the same on a disk of whatever size.
  auto part = [&](double share) { return static_cast<std::uint64_t>(free * share); };
  struct Case {
    double adding, staged, transient, released;
    bool refused;
  };
  // Two sums explain the rows. Now, adding + transient must fit; at the start, 2 x adding + staged
  // - released must fit. Row 3: 0.6 fits now, and 1.2 - 0.5 = 0.7 fits later. Row 4: 0.6 + 0.5 =
  // 1.1 does not. Row 6 fails at once with 0.4 + 0.7 = 1.1, however much is released afterwards.
  // In the last row the copy would take the free space to the last byte, which is refused.
  const std::vector<Case> cases{
      {0.4, 0, 0, 0, false},      // its staged copy and its copy in the image fit
      {0.6, 0, 0, 0, true},       // the staged copy fits, the second one does not
      {0.6, 0, 0, 0.5, false},    // the spooled upload goes away before the start
      {0.3, 0.5, 0, 0, true},     // with what is staged already, the images need too much
      {0.4, 0, 0.4, 0.4, false},  // extracted beside the staged copy for a while
      {0.4, 0, 0.7, 2.0, true},   // ... when that does not fit
      {1.0, 0, 0, 2.0, true},     // not even the staged copy fits now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adding << " " << c.staged << " " << c.transient << " " << c.released);
    auto check = [&] {
      ClientArchiveService::checkRoomBeforeStart(dir.path(), part(c.adding), part(c.staged), part(c.transient),
                                                 part(c.released));
    };
    if (c.refused) {
      auto [kind, text] = archiveFailure(check);
      EXPECT_EQ(kind, ErrorKind::refusedBeforeStart);
      EXPECT_THAT(text, HasSubstr("too little for"));
    } else {
      EXPECT_NO_THROW(check());
    }
  }
}

// ---- reads

TEST(ArchiveRead, DirectoryArchiveStreamsTheTreeWithOwnersAndWithoutSpecialFiles) {
  TempDir dir;
  auto image = makeImage(dir);
  auto tar = dir / "out.tar";
  auto stat = ClientArchiveService::writeArchiveOfPath(image, "/d", tar);
  EXPECT_EQ(stat.name, "d");
  // 0x80000000 is the directory bit of a Go file mode and 0x1ED is 0755.
  EXPECT_EQ(stat.mode, 0x800001EDu);
  auto list = members(tar);
  // /d/fifo is left out. Names start with the last part of the path asked for, so the archive
  // unpacks to a directory d.
  EXPECT_THAT(names(list), testing::UnorderedElementsAre("./", "d/", "d/f", "d/l", "d/sub/"));
  EXPECT_EQ(list.front().name, "./");
  for (const auto& m : list) {
    if (m.name == "d/f") EXPECT_EQ((std::pair{m.perm, m.uid}), (std::pair{0640u, 7L}));
    if (m.name == "d/l") EXPECT_EQ(m.link, "f");
  }

  stat = ClientArchiveService::writeArchiveOfPath(image, "/", tar);
  EXPECT_EQ(stat.name, "/");
  auto top = names(members(tar));
  EXPECT_EQ(top.front(), "./");
  EXPECT_THAT(top, testing::IsSupersetOf({"etc/", "etc/hosts", "d/", "top"}));
  // This directory belongs to the ext4 file system and not to the container.
  EXPECT_THAT(top, testing::Not(testing::Contains("lost+found/")));

  // A link names itself in the archive and its target in the stat; the path stat follows it.
  stat = ClientArchiveService::writeArchiveOfPath(image, "top", tar);
  EXPECT_EQ((std::pair{stat.name, stat.linkTarget}), (std::pair<std::string, std::string>{"top", "/d"}));
  // 0x08000000 is the link bit, so the stat describes the link itself; 0x800001ED in the check of
  // statInImage is the directory it leads to.
  EXPECT_EQ(stat.mode, 0x08000000u | 0777);
  list = members(tar);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ((std::pair{list[0].name, list[0].link}), (std::pair<std::string, std::string>{"top", "/d"}));
  auto followed = ClientArchiveService::statInImage(image, "/top");
  EXPECT_EQ((std::pair{followed.mode, followed.linkTarget}), (std::pair<std::uint32_t, std::string>{0x800001ED, ""}));

  stat = ClientArchiveService::writeArchiveOfPath(image, "/d/f", tar);
  // Four bytes, the length of "data". A single file is archived under its bare name, without "./".
  EXPECT_EQ((std::pair{stat.name, stat.size}), (std::pair<std::string, std::int64_t>{"f", 4}));
  EXPECT_THAT(names(members(tar)), ElementsAre("f"));

  auto [kind, text] = archiveFailure([&] { ClientArchiveService::statInImage(image, "/no/such"); });
  EXPECT_EQ(text, "Path not found in container: /no/such");
  std::tie(kind, text) = archiveFailure([&] { ClientArchiveService::writeArchiveOfPath(image, "/no/such", tar); });
  EXPECT_EQ(kind, ErrorKind::pathNotFound);
}

TEST(ArchiveRead, PathStatHeaderIsBase64OfCompactJson) {
  PathStat stat{"etc", 4096, 0x800001ED, "2023-11-14T22:13:20Z", ""};
  // The mode is 2147483648 + 493, printed as an unsigned number; as a signed 32-bit value it would
  // come out negative.
  EXPECT_EQ(stat.json(), R"({"name":"etc","size":4096,"mode":2147484141,"mtime":"2023-11-14T22:13:20Z","linkTarget":""})");
  // The value travels in an HTTP header, where base64 keeps names with other characters intact.
  // Field order and the lack of spaces matter, as the text is compared as a whole.
  EXPECT_EQ(stat.headerValue(),
            "eyJuYW1lIjoiZXRjIiwic2l6ZSI6NDA5NiwibW9kZSI6MjE0NzQ4NDE0MSwibXRpbWUiOiIyMDIzLTExLTE0VDIyOjEzOjIwWiIsImxpbmtUYXJnZXQiOiIifQ==");
  EXPECT_EQ(PathStat::fromJson(stat.json()), stat);

  struct ModeCase {
    std::uint32_t posix;
    std::uint32_t docker;
  };
  // The file type, setuid, setgid and sticky move to other bits, while the lower nine stay. 04755
  // on a regular file becomes 0x00800000 | 0755, and a character device gets two bits, 0x04000000
  // for a device and 0x00200000 for its kind.
  for (auto [posix, docker] : std::vector<ModeCase>{{0x4000 | 0755, 2147484141u},
                                                     {0x8000 | 04755, 0x00800000 | 0755},
                                                     {0x8000 | 02644, 0x00400000 | 0644},
                                                     {0x4000 | 01777, 0x80000000 | 0x00100000 | 0777},
                                                     {0xA000 | 0777, 0x08000000 | 0777},
                                                     {0x1000 | 0644, 0x02000000 | 0644},
                                                     {0x2000 | 0666, 0x04200000 | 0666},
                                                     {0x6000 | 0660, 0x04000000 | 0660},
                                                     {0xC000 | 0755, 0x01000000 | 0755}}) {
    EXPECT_EQ(ClientArchiveService::goFileMode(posix), docker) << std::oct << posix;
  }

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // UTC is written as "Z" and other zones as an offset. tzset has to follow each change of TZ for
  // the C library to take it up.
  EXPECT_EQ(ClientArchiveService::dockerPathStatTimestamp(1700000000), "2023-11-14T22:13:20Z");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  EXPECT_EQ(ClientArchiveService::dockerPathStatTimestamp(1700000000), "2023-11-14T17:13:20-05:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ArchiveRead, BreakerSkipsTrippedContainersUntilAProbeOrTheFlushReturns) {
  auto now = GuestFlushBreaker::Clock::time_point{};
  // The breaker asks this function for the time, so moving now forward passes a minute without
  // waiting.
  GuestFlushBreaker breaker(std::chrono::seconds(60), [&now] { return now; });

  auto first = breaker.begin("c");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isProbe);
  // Giving up on a flush that has not returned trips the container; begin then hands out nothing,
  // but for this container alone.
  EXPECT_TRUE(breaker.abandon(first));
  EXPECT_FALSE(breaker.begin("c"));  // tripped
  EXPECT_TRUE(breaker.begin("other"));
  now += std::chrono::seconds(59);
  EXPECT_FALSE(breaker.begin("c"));
  now += std::chrono::seconds(1);
  // After the full 60 seconds one flush is let through as a probe; at 59 it was still refused.
  auto probe = breaker.begin("c");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->isProbe);
  breaker.finish(probe);  // returned in time: cleared
  EXPECT_FALSE(breaker.isTripped("c"));

  // The last given-up flush to return ends the trip; a finished one cannot be abandoned.
  auto a = breaker.begin("c");
  breaker.abandon(a);
  now += std::chrono::seconds(60);
  auto b = breaker.begin("c");
  // Now two flushes of the same container are outstanding, so the return of a alone must not clear
  // the trip.
  breaker.abandon(b);
  breaker.finish(a);
  EXPECT_TRUE(breaker.isTripped("c"));
  breaker.finish(b);
  EXPECT_FALSE(breaker.isTripped("c"));
  auto done = breaker.begin("c");
  breaker.finish(done);
  // A flush can return just as its deadline fires. abandon then reports false and does not trip a
  // guest that did answer.
  EXPECT_FALSE(breaker.abandon(done));
  EXPECT_FALSE(breaker.isTripped("c"));
}

namespace {

template <class T>
T runOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> body) {
  auto future = boost::asio::co_spawn(ioc, std::move(body), boost::asio::use_future);
  // A context that has run out of work stays stopped until restart. The loop goes on in steps of
  // 10 ms until the future is ready; plain run() would not return while a hung flush still waits
  // on its timer.
  ioc.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one_for(std::chrono::milliseconds(10));
  // get throws again what the coroutine threw, which lets archiveFailure see errors from
  // exportRootfs.
  return future.get();
}

}  // namespace

TEST(ArchiveRead, GuestFlushIsBoundedAndSkippedWhileTripped) {
  boost::asio::io_context ioc;
  // Both hooks are replaced before the first call, so neither a client nor an existing directory
  // is needed.
  ClientArchiveService service(nullptr, "/nonexistent");
  int flushes = 0;
  bool hang = true;
  // A timer that does not expire by itself; cancelling it is what lets the hung flush go.
  auto release = std::make_shared<boost::asio::steady_timer>(ioc, boost::asio::steady_timer::time_point::max());
  service.flushGuest = [&](const hostservice::ContainerSnapshot&) -> boost::asio::awaitable<void> {
    ++flushes;
    if (hang) co_await release->async_wait(boost::asio::use_awaitable);  // a guest that does not answer
  };
  std::chrono::nanoseconds slept{};
  // Takes the place of the real wait: it notes the time asked for and returns at once, so the
  // deadline passes immediately while the flush hangs.
  service.flushDeadline = [&](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    slept = d;
    co_return;
  };
  hostservice::ContainerSnapshot running;
  running.configuration.id = "c";
  running.status = hostservice::RuntimeStatus::running;

  runOn(ioc, service.flushIfRunning(running));
  EXPECT_EQ(slept, std::chrono::seconds(5));
  EXPECT_EQ(flushes, 1);
  // The call returned although the flush is still waiting, and giving up on it tripped the
  // breaker.
  EXPECT_TRUE(service.flushBreaker->isTripped("c"));
  runOn(ioc, service.flushIfRunning(running));  // tripped: no second sync
  EXPECT_EQ(flushes, 1);

  // The hung sync returns at last: the trip ends and the next read syncs again.
  hang = false;
  // Cancelling only queues the end of the wait, and poll then runs it without blocking. The wait
  // ends with an exception in the flush, and that counts as a return too.
  release->cancel();
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(service.flushBreaker->isTripped("c"));
  runOn(ioc, service.flushIfRunning(running));
  EXPECT_EQ(flushes, 2);

  hostservice::ContainerSnapshot stopped = running;
  stopped.status = hostservice::RuntimeStatus::stopped;
  // A stopped container has no guest to ask, so the hook is not called.
  runOn(ioc, service.flushIfRunning(stopped));
  EXPECT_EQ(flushes, 2);

  // A failing sync is only logged.
  service.flushGuest = [](const hostservice::ContainerSnapshot&) -> boost::asio::awaitable<void> {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine; otherwise
    // the exception would leave the call itself and not the awaited flush.
    throw keelbridge::GuestSyncExitError(1);
    co_return;
  };
  runOn(ioc, service.flushIfRunning(running));
  // A flush that failed did return, so it does not trip the breaker; just one that hangs does.
  EXPECT_FALSE(service.flushBreaker->isTripped("c"));
  EXPECT_STREQ(keelbridge::GuestSyncExitError(1).what(), "/bin/sync exited with status 1");
}

TEST(ArchiveRead, ExportFlushesARunningGuestBeforeReadingTheImage) {
  TempDir dir;
  fs::create_directories(dir / "containers/c");
  makeImage(dir);
  // The service looks for the image at containers/<id>/rootfs.ext4 below its root, while makeImage
  // writes it to the top of the directory.
  fs::rename(dir / "rootfs.ext4", dir / "containers/c/rootfs.ext4");
  boost::asio::io_context ioc;
  ClientArchiveService service(nullptr, dir.path());
  std::vector<std::string> seen;  // the flushes and whether the export existed at each
  service.flushGuest = [&](const hostservice::ContainerSnapshot& c) -> boost::asio::awaitable<void> {
    seen.push_back(c.configuration.id);
    co_return;
  };
  hostservice::ContainerSnapshot container;
  container.configuration.id = "c";
  for (auto status : {hostservice::RuntimeStatus::running, hostservice::RuntimeStatus::stopped}) {
    container.status = status;
    auto tar = runOn(ioc, service.exportRootfs(container));
    EXPECT_THAT(names(members(tar)), ::testing::Contains("etc/hosts"));
    // Each export leaves a tar of its own that the caller has to remove.
    fs::remove(tar);
  }
  EXPECT_THAT(seen, ElementsAre("c"));  // the running one only

  // No directory exists for this id, so the export fails for the missing image and not for the
  // state of the container.
  container.configuration.id = "gone";
  container.status = hostservice::RuntimeStatus::running;
  auto failure = archiveFailure([&] { runOn(ioc, service.exportRootfs(container)); });
  EXPECT_EQ(failure.first, ErrorKind::rootfsNotFound);
}
