/*
 * Checks the path rules that keep names inside a folder, and file writes that replace a file as a
 * whole. The path tests run tables of accepted and refused text, then try to leave a real root
 * through dot-dot, an absolute path and a symlink. The write tests look at content, mode and
 * leftovers, and then at what a second thread reads while the file is being replaced.
 */
#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/SafePath.hpp"

#include "BridgeTestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace bridge_test;
using keelbridge::AtomicFile;
using keelbridge::SafePath;
namespace fs = std::filesystem;

TEST(SafePath, ComponentAndGuestPathTables) {
  for (const char* ok : {"abc", "a.b", "...", "-x", "c1_2"}) EXPECT_TRUE(SafePath::isSafeComponent(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(SafePath::isSafeComponent(bad)) << bad;
  // The explicit length keeps the NUL and the b; as a plain literal the text would end after a and
  // pass.
  EXPECT_FALSE(SafePath::isSafeComponent(std::string("a\0b", 3)));

  const std::pair<const char*, const char*> relative[] = {
      {"/etc/app.conf", "etc/app.conf"}, {"etc/app.conf", "etc/app.conf"}, {"///a//b/", "a/b"}, {"/...", "..."}};
  for (auto [guest, expected] : relative) EXPECT_EQ(SafePath::relativeGuestPath(guest), fs::path(expected)) << guest;
  // Dot components are refused, not resolved: /a/../b does not become b.
  for (const char* bad : {"", "/", "//", "/a/../b", "/./a", "..", "a/.."})
    EXPECT_FALSE(SafePath::relativeGuestPath(bad)) << bad;

  using Parts = std::vector<std::string_view>;
  const std::pair<const char*, Parts> split[] = {
      {"", {}}, {"/", {}}, {"a", {"a"}}, {"///a//b/", {"a", "b"}}, {"./a/../b", {".", "a", "..", "b"}}};
  // Splitting does not judge: . and .. come back as parts like any others, so a caller has to
  // check them itself.
  for (const auto& [text, expected] : split) EXPECT_EQ(SafePath::components(text), expected) << text;
}

TEST(SafePath, ContainedRefusesEscapesAndLinks) {
  TempDir dir;
  const auto root = dir.path() / "root";
  fs::create_directories(root / "sub");
  EXPECT_EQ(SafePath::contained(root, "sub/file"), root / "sub" / "file");
  EXPECT_FALSE(SafePath::contained(root, "../x"));
  EXPECT_FALSE(SafePath::contained(root, "sub/../../x"));
  EXPECT_FALSE(SafePath::contained(root, "/etc/passwd"));
  EXPECT_FALSE(SafePath::contained(root, ""));
  fs::create_directory_symlink(dir.path(), root / "link");
  // The link leads to the parent of root, so link/x looks contained as text and is refused because
  // of what is on disk.
  EXPECT_FALSE(SafePath::contained(root, "link/x"));
  EXPECT_EQ(SafePath::child(root, "x"), root / "x");
  EXPECT_FALSE(SafePath::child(root, ".."));
}

TEST(AtomicFile, WritesWholeContentWithTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "f.json";
  AtomicFile::write(path, "one", 0600);
  AtomicFile::write(path, "two");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The second write gave no mode, so the 0600 of the first is not carried over to the new file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_THROW(AtomicFile::write(dir.path() / "missing" / "f", "x"), std::system_error);
}

// A reader racing a writer only ever sees a complete old or complete new file.
TEST(AtomicFile, ConcurrentReaderNeverSeesATornFile) {
  TempDir dir;
  const auto path = dir.path() / "state.json";
  // Each content repeats a single letter, so a mixed, short or empty read equals neither string.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  // The file must exist before the reader starts, or a failed open would read as empty text and
  // count as torn.
  AtomicFile::write(path, a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(path, std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      if (text != a && text != b) ++torn;
      ++reads;
    }
  });
  // Round 0 writes b over the initial a, so each write changes the content.
  for (int i = 0; i < 60; ++i) AtomicFile::write(path, i % 2 ? a : b);
  stop = true;
  reader.join();
  // Without at least one read the check below would pass without having tested anything.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
}
