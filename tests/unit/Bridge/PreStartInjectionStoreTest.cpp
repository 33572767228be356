/*
 * Checks a store that keeps files for a container until they are needed, along with an auto-remove
 * flag per container. stage copies a host file into the container's folder and lists it in that
 * folder's manifest.json; pending and mounts read the list, forget drops entries, and move hands
 * the folder to another id. The flags sit in one JSON file beside those folders, so either can
 * exist without the other. configure has to run before anything reaches the disk. Some tests open
 * a second store on the same storage folder to stand for a restart.
 */
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include "BridgeTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace bridge_test;
using keelbridge::PreStartInjectionError;
using keelbridge::PreStartInjectionStore;
using keelbridge::StagedFile;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders too, so a test can plant a manifest for a container that was never
// staged. The stream is a temporary, closed at the end of its statement, so the text is in the
// file on return.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

bool hasIncomingFiles(const fs::path& root) {
  // The directory iterator throws on a missing root; here that counts as having no such files.
  if (!fs::exists(root)) return false;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".incoming-") != std::string::npos) return true;
  return false;
}

class PreStartStore : public ::testing::Test {
 protected:
  PreStartStore() {
    source = dir.path() / "source.txt";
    writeFile(source, "payload");
    fs::create_directories(dir.path() / "storage");
    store.configure(dir.path() / "storage", spdlog::default_logger());
  }
  // Must match the folder name the store uses under its storage folder, because tests plant and
  // inspect files here directly.
  fs::path staging() const { return dir.path() / "storage" / "keelbridge-prestart"; }

  // Declared first, so it is destroyed last and outlives the store working in it.
  TempDir dir;
  fs::path source;
  PreStartInjectionStore store;
};

}  // namespace

TEST_F(PreStartStore, StagingKeepsOrderAndRestagingMovesTheEntryToTheEnd) {
  store.stage("c1", "/etc/a.conf", source, 0644);
  store.stage("c1", "/etc/b.conf", source, 0644);
  // Staging a guest path again replaces its entry and puts it last: a, b becomes b, a, still with
  // two entries.
  store.stage("c1", "/etc/a.conf", source, 0600);
  auto files = store.pending("c1");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].guestPath, "/etc/b.conf");
  EXPECT_EQ(files[1].guestPath, "/etc/a.conf");
  // The copy mirrors the guest path below files, so /etc/a.conf lands at files/etc/a.conf.
  EXPECT_EQ(files[1].hostPath, (staging() / "c1" / "files" / "etc" / "a.conf").string());
  EXPECT_EQ(readFile(files[1].hostPath), "payload");
  EXPECT_FALSE(hasIncomingFiles(staging()));

  auto mounts = store.mounts("c1");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].type, "virtiofs");
  EXPECT_EQ(mounts[0].source, files[0].hostPath);
  EXPECT_EQ(mounts[0].destination, "/etc/b.conf");
  EXPECT_TRUE(mounts[0].options.empty());
}

TEST_F(PreStartStore, StagedCopyKeepsTheModeBitsSetIdIncluded) {
  // As a copy into a running or stopped container does; file-type bits are not mode bits.
  for (auto [mode, kept] : std::vector<std::pair<std::uint32_t, unsigned>>{
           {04755, 04755}, {02750, 02750}, {01777, 01777}, {0100644, 0644}}) {
    SCOPED_TRACE(mode);
    // The same guest path is used in each round, so a mode left over from the previous copy would
    // show up as well.
    store.stage("c1", "/bin/tool", source, mode);
    struct stat st {};
    ASSERT_EQ(::stat((staging() / "c1" / "files" / "bin" / "tool").c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, kept);
  }
}

TEST_F(PreStartStore, FailedReplaceLeavesNoTemporaryFile) {
  // A directory where the file should go makes the replace step fail.
  fs::create_directories(staging() / "c1" / "files" / "etc" / "dir" / "inner");
  EXPECT_ANY_THROW(store.stage("c1", "/etc/dir", source, 0644));
  EXPECT_FALSE(hasIncomingFiles(staging()));
  // An entry left behind by the failed call would name a file that was never put in place.
  EXPECT_TRUE(store.pending("c1").empty());
}

TEST_F(PreStartStore, UnsafeNamesAndPathsAreRefusedAndNothingIsWrittenOutside) {
  // The last path is built with its length so that the NUL inside it reaches the store.
  const std::string guestPaths[] = {"", "/", "///", "/etc/../../escape", "..", "/a/./b", "a/..", std::string("/x\0y", 4)};
  for (const auto& guest : guestPaths) {
    EXPECT_THROW(store.stage("c1", guest, source, 0644), PreStartInjectionError) << guest;
  }
  const char* ids[] = {"", ".", "..", "a/b", "../c1"};
  for (const char* id : ids) EXPECT_THROW(store.stage(id, "/etc/a", source, 0644), PreStartInjectionError) << id;
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "storage" / "escape"));

  // A link planted inside the staging folder is not followed.
  fs::create_directories(staging() / "c2" / "files");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", staging() / "c2" / "files" / "etc");
  // If the link were followed, the copy would end up as elsewhere/passwd.
  EXPECT_THROW(store.stage("c2", "/etc/passwd", source, 0644), PreStartInjectionError);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));

  // Leading slashes are all stripped: the copy stays inside the container's folder.
  store.stage("c3", "//etc//hosts.d/x", source, 0644);
  EXPECT_TRUE(fs::exists(staging() / "c3" / "files" / "etc" / "hosts.d" / "x"));
  // The manifest keeps the guest path exactly as given; the cleaned form is used for the place on
  // disk.
  EXPECT_EQ(store.pending("c3").front().guestPath, "//etc//hosts.d/x");

  // clear and move never reach outside the staging root either.
  fs::create_directories(dir.path() / "storage" / "keep");
  // clear ignores an id it can't accept, while move throws for one.
  store.clear("..");
  store.clear("../keep");
  EXPECT_TRUE(fs::exists(dir.path() / "storage" / "keep"));
  EXPECT_THROW(store.move("c3", "../keep"), PreStartInjectionError);
  // A refused move leaves the source folder where it was.
  EXPECT_TRUE(fs::exists(staging() / "c3"));
}

TEST_F(PreStartStore, PendingOfUnknownIsEmptyAndCorruptManifestIsUnreadable) {
  EXPECT_TRUE(store.pending("never").empty());
  // Each text gets a little further than the one before: no JSON, not an array, an element that is
  // not an object, a missing hostPath, a hostPath that is not a string.
  const char* corrupt[] = {"not json", "{}", "[1]", R"([{"guestPath":"/a"}])", R"([{"guestPath":"/a","hostPath":3}])"};
  for (const char* text : corrupt) {
    writeFile(staging() / "bad" / "manifest.json", text);
    try {
      store.pending("bad");
      ADD_FAILURE() << text;
    } catch (const PreStartInjectionError& e) {
      EXPECT_EQ(e.kind(), PreStartInjectionError::Kind::unreadableManifest);
      // rfind with position 0 tests for a prefix, which leaves the detail after the colon free to
      // vary.
      EXPECT_EQ(std::string(e.what()).rfind("Staged files for container bad could not be read: ", 0), 0u) << e.what();
    }
  }
  // stage has to read the old list before adding to it, and it fails here instead of starting a
  // new list over one it can't read.
  EXPECT_THROW(store.stage("bad", "/etc/x", source, 0644), PreStartInjectionError);
  EXPECT_THROW(store.move("bad", "good"), PreStartInjectionError);
}

TEST_F(PreStartStore, MoveCarriesFilesAndFlagAndRewritesHostPaths) {
  store.stage("old", "/etc/a", source, 0644);
  store.rememberCreateOptions("old", true);
  store.stage("new", "/etc/stale", source, 0644);  // replaced by the move
  store.move("old", "new");
  EXPECT_TRUE(store.pending("old").empty());
  EXPECT_FALSE(fs::exists(staging() / "old"));
  auto files = store.pending("new");
  // The target's own staged file is gone: a move replaces what the new id had and does not merge
  // the two.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].guestPath, "/etc/a");
  EXPECT_EQ(files[0].hostPath, (staging() / "new" / "files" / "etc" / "a").string());
  EXPECT_TRUE(fs::exists(files[0].hostPath));
  EXPECT_TRUE(store.createOptions("new").autoRemove);
  // The flag moves instead of being copied, so the old id falls back to false.
  EXPECT_FALSE(store.createOptions("old").autoRemove);
}

// A manifest names its files relative to its folder: a crash between a move's rename of the
// folder and anything after it loses nothing. A manifest an older version wrote, naming its files
// absolutely, is read as it is and moves as well.
TEST_F(PreStartStore, ManifestsNameTheirFilesRelativeToTheirFolder) {
  store.stage("old", "/etc/a", source, 0644);
  EXPECT_EQ(nlohmann::json::parse(readFile(staging() / "old" / "manifest.json"))[0]["hostPath"], "files/etc/a");
  fs::rename(staging() / "old", staging() / "cut");  // as a move cut short right after its rename
  // The store took no part in the rename, so the right path can only come from joining the
  // relative name to the folder the manifest is in now.
  auto files = store.pending("cut");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].hostPath, (staging() / "cut" / "files" / "etc" / "a").string());
  EXPECT_EQ(readFile(files[0].hostPath), "payload");

  const auto older = staging() / "older";
  writeFile(older / "files" / "etc" / "b", "b");
  writeFile(older / "manifest.json",
            nlohmann::json::array({{{"guestPath", "/etc/b"}, {"hostPath", (older / "files" / "etc" / "b").string()}}}).dump());
  EXPECT_EQ(store.pending("older").at(0).hostPath, (older / "files" / "etc" / "b").string());
  store.move("older", "newer");
  // The move rewrites the absolute name as a relative one. Left alone, it would still point into
  // the older folder, which no longer exists under that name.
  EXPECT_EQ(nlohmann::json::parse(readFile(staging() / "newer" / "manifest.json"))[0]["hostPath"], "files/etc/b");
  EXPECT_EQ(readFile(store.pending("newer").at(0).hostPath), "b");
}

TEST_F(PreStartStore, OwnersAreKeptAndManifestsWithoutOwnersReadAsRoot) {
  // The two ids differ, so swapping uid and gid would be noticed.
  store.stage("c1", "/etc/a", source, 0640, 4321, 8765);
  // A fresh store has nothing in memory, so the owners must come from the manifest.
  PreStartInjectionStore restarted;
  restarted.configure(dir.path() / "storage", spdlog::default_logger());
  auto files = restarted.pending("c1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].uid, 4321u);
  EXPECT_EQ(files[0].gid, 8765u);

  writeFile(staging() / "old" / "manifest.json", R"([{"guestPath":"/etc/b","hostPath":"/h/b"}])");
  // Missing owners read as 0. The file /h/b need not exist, as pending reports the entry without
  // looking for it.
  EXPECT_EQ(store.pending("old"), (std::vector<StagedFile>{{"/etc/b", "/h/b", 0, 0}}));
}

TEST_F(PreStartStore, ForgetDropsTheWrittenFilesAndKeepsTheRestAndTheFlag) {
  store.rememberCreateOptions("c1", true);
  store.stage("c1", "/etc/a", source, 0644);
  store.stage("c1", "/etc/b", source, 0644);
  auto files = store.pending("c1");
  // Entries are passed as pending returned them. Both the list entry and the staged copy go.
  store.forget("c1", {files[0]});
  EXPECT_EQ(store.pending("c1"), std::vector<StagedFile>{files[1]});
  EXPECT_FALSE(fs::exists(files[0].hostPath));
  EXPECT_TRUE(fs::exists(files[1].hostPath));
  store.forget("c1", {files[1]});
  // With the last entry gone the whole container folder is removed, but the flag lives outside it
  // and stays.
  EXPECT_FALSE(fs::exists(staging() / "c1"));
  EXPECT_EQ(store.autoRemove("c1"), true);
  store.forget("unknown", files);
  // Unknown and unsafe ids are passed over without an error, and the storage folder is left alone.
  store.forget("..", files);
  EXPECT_TRUE(fs::exists(dir.path() / "storage"));
}

TEST_F(PreStartStore, OperationsWithoutAnythingToDoWriteNothing) {
  const auto flags = dir.path() / "storage" / "keelbridge-prestart-create-options.json";
  store.clear("unknown");
  store.move("unknown", "other");
  // Clearing or moving an unknown id must not create the flag file as a side effect.
  EXPECT_FALSE(fs::exists(flags));
  EXPECT_FALSE(store.createOptions("unknown").autoRemove);
  store.rememberCreateOptions("c", false);
  EXPECT_TRUE(fs::exists(flags));
  // A false flag is recorded too, so false on disk differs from having no entry.
  EXPECT_EQ(nlohmann::json::parse(readFile(flags)), nlohmann::json({{"c", false}}));
  store.clear("c");
  // Clearing removes the container's key and leaves an empty object; the file itself stays.
  EXPECT_EQ(nlohmann::json::parse(readFile(flags)), nlohmann::json::object());
}

TEST_F(PreStartStore, ARestartReadsFlagsAndStagedFilesBack) {
  store.rememberCreateOptions("c1", true);
  store.rememberCreateOptions("c2", false);
  store.stage("c1", "/etc/a", source, 0644);
  PreStartInjectionStore restarted;
  restarted.configure(dir.path() / "storage", spdlog::default_logger());
  EXPECT_TRUE(restarted.createOptions("c1").autoRemove);
  EXPECT_EQ(restarted.autoRemove("c2"), false);
  EXPECT_EQ(restarted.pending("c1").size(), 1u);
}

TEST_F(PreStartStore, UnusableFlagFileIsIgnoredAtStartUp) {
  // This is valid JSON, but the value is a string where a boolean is needed.
  writeFile(dir.path() / "broken" / "keelbridge-prestart-create-options.json", R"({"c1": "yes"})");
  PreStartInjectionStore other;
  other.rememberCreateOptions("mem", true);  // before configure: memory only
  other.configure(dir.path() / "broken", spdlog::default_logger());
  EXPECT_FALSE(other.createOptions("c1").autoRemove);
  // Flags remembered before configure survive it, even though the file found there could not be
  // used.
  EXPECT_TRUE(other.createOptions("mem").autoRemove);
}

// The flag file is replaced whole: a reader racing the writer always finds a complete object.
TEST_F(PreStartStore, FlagFileIsNeverSeenHalfWritten) {
  const auto flags = dir.path() / "storage" / "keelbridge-prestart-create-options.json";
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 2000; ++i) many["container-" + std::to_string(i)] = i % 2 == 0;
  writeFile(flags, many.dump());
  // The fixture configured the store before this file existed. Without loading it now, the first
  // write would hold a single flag, and the reader would count that as torn.
  store.configure(dir.path() / "storage", spdlog::default_logger());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        auto doc = nlohmann::json::parse(readFile(flags));
        // A partial file either fails to parse or has too few entries, and both count as torn.
        if (doc.size() < 2000) ++torn;
      } catch (const nlohmann::json::exception&) {
        ++torn;
      }
    }
  });
  // These 40 names are already among the 2000, so each write changes values and the number of
  // entries stays the same.
  for (int i = 0; i < 40; ++i) store.rememberCreateOptions("container-" + std::to_string(i), i % 3 == 0);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// Uses no fixture, because the fixture would configure the store.
TEST(PreStartStoreUnconfigured, StagesNothingAndReportsNothing) {
  TempDir dir;
  PreStartInjectionStore store;
  std::ofstream(dir.path() / "f") << "x";
  // Without a storage folder the call returns without an error and keeps nothing, so a caller
  // can't tell from it that the file was not staged.
  store.stage("c", "/etc/a", dir.path() / "f", 0644);
  EXPECT_TRUE(store.pending("c").empty());
  EXPECT_TRUE(store.mounts("c").empty());
}
