/*
 * Tests read-only lookups in an on-disk image store: digest to blob path, extra descriptor
 * members, snapshot driver data and unpacked size. Each test builds just the files it needs under
 * a temporary directory, at the paths given by blob() and snapshot(), then calls the static
 * resolver functions with that directory as the root. Bad digests, missing files and malformed
 * records must produce an empty result or zero, not an exception.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../Core/TestSupport.hpp"
#include "Utilities/Images/AppleContainerImageStoreResolver.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Extras = AppleContainerImageStoreResolver::DescriptorExtras;

// A digest is 64 lowercase hex digits, so repeating one letter gives a valid value that is easy to
// tell apart. The bare form names files; the prefixed form appears inside documents.
const std::string parentHex(64, 'a');
const std::string parent = "sha256:" + parentHex;
const std::string child = "sha256:" + std::string(64, 'b');

// Replaces any earlier file at the path, which lets table-driven tests reuse one name. The stream
// is a temporary, so it is flushed and closed before the function returns.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture for each test, so no test sees files left by another.
class StoreLookups : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path blob(const std::string& hex) { return dir.path() / "content" / "blobs" / "sha256" / hex; }
  fs::path snapshot(const std::string& hex) { return dir.path() / "snapshots" / hex; }
};

TEST_F(StoreLookups, DigestsNameBlobsOnlyInTheirValidForms) {
  // The prefixed and the bare digest must lead to the same blob path.
  EXPECT_EQ(AppleContainerImageStoreResolver::blobURL(dir.path(), parent), blob(parentHex));
  EXPECT_EQ(AppleContainerImageStoreResolver::blobURL(dir.path(), parentHex), blob(parentHex));
  // Each value breaks one rule: an uppercase digit at the right length of 64, another algorithm,
  // 65 digits, a path that would climb out of the store, and empty text. Digests become part of a
  // path, so the check has to come before any file access.
  for (std::string bad : {"sha256:" + std::string(63, 'a') + "A", "sha512:" + parentHex, "sha256:" + parentHex + "0",
                          std::string("sha256:../../etc"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AppleContainerImageStoreResolver::blobURL(dir.path(), bad));
    EXPECT_EQ(AppleContainerSnapshotResolver::unpackedSize(dir.path(), bad), 0);
  }
}

// An empty Extras and no value mean different things. The first says the child was found but
// carries neither member as a string; the second says the child was not found or the parent's blob
// could not be used.
TEST_F(StoreLookups, DescriptorExtrasOfIndexEntries) {
  struct Case {
    const char* name;
    std::optional<Json> document;  // none: no blob
    std::optional<Extras> expected;
  } cases[] = {
      {"strings", Json{{"manifests", {{{"digest", child}, {"data", "ZGF0YQ=="}, {"artifactType", "t/x"}}}}},
       Extras{"ZGF0YQ==", "t/x"}},
      {"data as a number", Json{{"manifests", {{{"digest", child}, {"data", 5}}}}}, Extras{}},
      {"neither member", Json{{"manifests", {{{"digest", child}}}}}, Extras{}},
      {"nested anywhere", Json::array({{{"deep", {{"x", {{"digest", child}, {"artifactType", "a"}}}}}}}),
       Extras{std::nullopt, "a"}},
      {"other digest", Json{{"manifests", {{{"digest", parent}, {"data", "x"}}}}}, std::nullopt},
      {"no blob", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's blob, since a case without a document relies on the file being
    // absent. Removing a file that does not exist is not an error.
    fs::remove(blob(parentHex));
    if (c.document) write(blob(parentHex), c.document->dump());
    EXPECT_EQ(AppleContainerImageStoreResolver::descriptorExtras(dir.path(), parent, child), c.expected);
  }
  // A blob that is not JSON counts as no answer and must not throw.
  write(blob(parentHex), "{not json");
  EXPECT_FALSE(AppleContainerImageStoreResolver::descriptorExtras(dir.path(), parent, child));
}

// The driver name is the record's format, or "virtiofs" for that type, which has no format. Empty
// source and destination texts are still reported, but an empty or absent options list produces no
// Options entry.
TEST_F(StoreLookups, GraphDriverFromTheSnapshotRecord) {
  using Data = Models::StringMap;
  // A record is taken whole or not at all: one unknown cache mode rejects it even though its other
  // fields are valid.
  struct Case {
    const char* name;
    std::string record;
    std::optional<Models::DriverData> expected;
  } cases[] = {
      {"block", R"({"type":"block","format":"ext4","source":"/s","destination":"/","options":[],"cache":"auto","sync":"full"})",
       Models::DriverData{"ext4", Data{{"Source", "/s"}, {"Destination", "/"}, {"Cache", "auto"}, {"Sync", "full"}}}},
      {"options joined", R"({"type":"block","format":"ext4","source":"","destination":"","options":["ro","noatime"],"cache":"on","sync":"fsync"})",
       Models::DriverData{"ext4", Data{{"Source", ""}, {"Destination", ""}, {"Options", "ro,noatime"}, {"Cache", "on"},
                                       {"Sync", "fsync"}}}},
      {"volume", R"({"type":"volume","name":"v","format":"ext4","source":"/v","destination":"/d","cache":"off","sync":"nosync"})",
       Models::DriverData{"ext4", Data{{"Source", "/v"}, {"Destination", "/d"}, {"Volume", "v"}, {"Cache", "off"},
                                       {"Sync", "nosync"}}}},
      {"virtiofs", R"({"type":"virtiofs","source":"/h","destination":"/g"})",
       Models::DriverData{"virtiofs", Data{{"Source", "/h"}, {"Destination", "/g"}}}},
      {"unknown cache mode", R"({"type":"block","format":"ext4","source":"","destination":"","cache":"maybe","sync":"full"})",
       std::nullopt},
      {"unknown type", R"({"type":"nfs","source":"","destination":""})", std::nullopt},
      {"not json", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is named by the child's hex digits without the prefix, and each case
    // overwrites the record of the one before.
    write(snapshot(std::string(64, 'b')) / "snapshot-info", c.record);
    EXPECT_EQ(AppleContainerImageStoreResolver::graphDriver(dir.path(), Json{{"digest", child}}), c.expected);
  }
  // No snapshot was written for the parent digest, so there is nothing to report.
  EXPECT_FALSE(AppleContainerImageStoreResolver::graphDriver(dir.path(), Json{{"digest", parent}}));
}

// Sizes are what the file system allocated, counted with lstat, never through a symbolic link
// and never for hidden entries.
TEST_F(StoreLookups, DirectorySizeStaysInsideTheSnapshot) {
  const std::string hex(64, 'c');
  auto root = snapshot(hex);
  EXPECT_EQ(AppleContainerSnapshotResolver::unpackedSize(dir.path(), "sha256:" + hex), 0);  // missing
  fs::create_directories(root);
  EXPECT_EQ(AppleContainerSnapshotResolver::unpackedSize(dir.path(), hex), 0);  // empty

  // Two visible files of this size are to be counted, one at the top and one in a subdirectory.
  // The hidden file and the file inside a hidden directory have the same size, so counting either
  // by mistake would change the total.
  const std::string block(8192, 'x');
  write(root / "snapshot", block);
  write(root / "sub" / "file", block);
  write(root / ".hidden", block);
  write(root / ".cache" / "inside", block);
  auto outside = dir.path() / "outside";
  // This 1 MiB file can be reached only through the links, so following either of them would push
  // the total far above the expected value.
  write(outside / "big", std::string(1 << 20, 'y'));
  fs::create_symlink(outside, root / "linked-dir");
  fs::create_symlink(outside / "big", root / "linked-file");

  auto counted = directorySize(root);
  struct stat info {};
  // The allocation depends on the file system, so it is measured on a real file. st_blocks counts
  // 512-byte units: 16 blocks would make 8192 bytes per file.
  ASSERT_EQ(::stat((root / "snapshot").c_str(), &info), 0);
  auto perFile = static_cast<std::uint64_t>(info.st_blocks) * 512u;
  // If this were zero, the comparison below could not tell a counted file from a skipped one.
  ASSERT_GT(perFile, 0u);
  // A link adds its own blocks, not its target's, and lstat reads the link itself. The value can
  // be zero where short targets are stored in the inode. It is doubled for the two links.
  struct stat link {};
  ASSERT_EQ(::lstat((root / "linked-file").c_str(), &link), 0);
  auto links = 2 * static_cast<std::uint64_t>(link.st_blocks) * 512u;
  // Directories add nothing for themselves; only the two files and the two links appear in the
  // sum.
  EXPECT_EQ(counted, 2 * perFile + links);
  EXPECT_EQ(AppleContainerSnapshotResolver::unpackedSize(dir.path(), "sha256:" + hex), static_cast<std::int64_t>(counted));

  // A snapshot directory that is itself a link is not followed.
  const std::string linkedHex(64, 'd');
  fs::create_directories(dir.path() / "snapshots");
  // The target holds 1 MiB, so a result of zero shows that the root was not followed, as opposed
  // to being empty.
  fs::create_symlink(outside, snapshot(linkedHex));
  EXPECT_EQ(AppleContainerSnapshotResolver::unpackedSize(dir.path(), linkedHex), 0);
}

}  // namespace
}  // namespace keelbridge
