/*
 * Checks a cache of parsed JSON files: a read returns the kept document while the file is
 * unchanged and parses again once it differs. The constructor takes a capacity and a settling
 * time, and a file changed more recently than that time is parsed but not kept. Tests that need a
 * fresh file to be cached at once therefore pass a settling time of zero.
 */
#include "Utilities/Images/StoredJsonCache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "../HostCommon/TempDir.hpp"

using keelbridge::StoredJsonCache;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read. Truncating keeps the same file in place, unlike a rename over it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

// Rewrites `path` in place with text of the same length, its times left as they were.
void rewriteKeepingTimes(const fs::path& path, const std::string& text) {
  // The times must be taken before the write, since writing moves the modification time.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write(path, text);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(StoredJsonCache, KeepsADocumentWhileItsFileStaysTheSame) {
  hosttest::TempDir dir;
  auto blob = dir.path() / "blob";
  struct Case {
    const char* what;
    std::function<void()> change;  // between two reads
    bool sameDocument;
    int value;  // of "v" after the change
  };
  // The first change alters the length of the file. The replacement has the same length as the
  // first text, so size alone would not reveal it.
  const std::vector<Case> cases = {
      {"untouched", [] {}, true, 1},
      {"rewritten in place, longer", [&] { write(blob, R"({"v": 22})"); }, false, 22},
      {"replaced by another file", [&] { write(dir.path() / "next", R"({"v":3})"); fs::rename(dir.path() / "next", blob); },
       false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoredJsonCache cache(16, std::chrono::nanoseconds(0));
    // Each case starts from the same content, because the changes work on one shared path.
    write(blob, R"({"v":1})");
    auto first = cache.read(blob);
    ASSERT_TRUE(first);
    c.change();
    auto second = cache.read(blob);
    ASSERT_TRUE(second);
    EXPECT_EQ(first == second, c.sameDocument);
    EXPECT_EQ(second->at("v"), c.value);
  }
}

TEST(StoredJsonCache, ARecentlyChangedFileIsReadAgainEvenWithItsTimesKept) {
  hosttest::TempDir dir;
  auto blob = dir.path() / "blob";
  write(blob, R"({"v":1})");
  StoredJsonCache cache;  // the file is younger than the default settling time
  ASSERT_EQ(cache.read(blob)->at("v"), 1);
  rewriteKeepingTimes(blob, R"({"v":2})");
  EXPECT_EQ(cache.read(blob)->at("v"), 2);
  // Nothing was kept, so the second read had to parse the file again and could see the new value.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(StoredJsonCache, UnreadableFilesAreNeverKept) {
  hosttest::TempDir dir;
  StoredJsonCache cache(16, std::chrono::nanoseconds(0));
  auto blob = dir.path() / "blob";
  EXPECT_FALSE(cache.read(blob));
  // A missing file, malformed text and a directory all give an empty result. None of these
  // failures sticks to the path: the same path reads well once it holds valid JSON.
  write(blob, "{not json");
  EXPECT_FALSE(cache.read(blob));
  EXPECT_FALSE(cache.read(dir.path()));
  write(blob, R"({"v":1})");
  ASSERT_TRUE(cache.read(blob));
  EXPECT_EQ(cache.read(blob)->at("v"), 1);
  fs::remove(blob);
  // The document had been cached, but a file that is gone gives an empty result, not the old
  // document.
  EXPECT_FALSE(cache.read(blob));
}

TEST(StoredJsonCache, StaysWithinItsCapacity) {
  hosttest::TempDir dir;
  StoredJsonCache cache(4, std::chrono::nanoseconds(0));
  for (int i = 0; i < 10; ++i) {
    auto blob = dir.path() / std::to_string(i);
    write(blob, "[" + std::to_string(i) + "]");
    ASSERT_TRUE(cache.read(blob));
    // From the fifth file on, something has to be left out or evicted, so the bound is checked
    // after every read.
    EXPECT_LE(cache.size(), 4u);
  }
}
