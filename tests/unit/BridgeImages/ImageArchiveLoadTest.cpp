/*
 * Builds real tar archives from a content directory, loads them through ClientImageService into a
 * fake host, and checks what was stored, logged or refused. A test calls write or
 * writeDockerArchive to fill scratch/content, pack to turn it into archive.tar, then load or
 * expectRefused. The fixture points TMPDIR below its scratch directory, so leftover working
 * directories can be seen. The host is shared with the service, so its call counts and image table
 * show the effect of a load.
 */
#include "Clients/ClientImageService.hpp"

#include "TestLogger.hpp"
#include "Utilities/Transfer/ContainerImageUtility.hpp"
#include "Utilities/Bridge/OCILayoutPruner.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace keelbridge {
namespace {

namespace fs = std::filesystem;

// Archives made in a scratch directory; the load must leave no working directory behind.
class ImageArchiveLoad : public ::testing::Test {
 protected:
  // This path is computed at construction, before SetUp changes TMPDIR, so it lies in the ordinary
  // temporary directory.
  fs::path scratch = fs::temp_directory_path() / ("kbload" + std::to_string(::getpid()));
  std::optional<std::string> previousTmp;
  // Must stay declared before service, whose initializer uses this pointer; members are
  // initialized in declaration order.
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  ClientImageService service{host, std::make_shared<hostservice::SystemConfiguration>()};
  test::CapturedLog log;

  // Working directories go below scratch/tmp while the test runs.
  void SetUp() override {
    fs::create_directories(scratch / "content");
    fs::create_directories(scratch / "tmp");
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv replaces the variable.
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp = tmp;
    ::setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable must become unset again, not empty. If TMPDIR kept pointing into scratch,
    // the next fixture would look for its temporary directory inside a removed one.
    if (previousTmp) {
      ::setenv("TMPDIR", previousTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(scratch);
  }

  // The name may climb out of content: "../root/hello" ends up in scratch/root and so stays out of
  // the archive. The temporary stream closes at the end of the statement, so the file is complete
  // before pack runs.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((scratch / "content" / name).parent_path());
    std::ofstream(scratch / "content" / name) << text;
  }
  fs::path pack() {
    // The archive lies beside content, not in it, so tar does not try to pack its own output. A
    // later pack in the same test overwrites it.
    auto tar = scratch / "archive.tar";
    std::string line = "tar -C '" + (scratch / "content").string() + "' -cf '" + tar.string() + "' .";
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(std::system(line.c_str()), 0);
    return tar;
  }
  std::vector<LoadedImageName> load(const fs::path& tar) {
    return hostservice::runBlocking<std::vector<LoadedImageName>>(
        [&] { return service.load(tar, hostservice::Platform::current(), "/tmp", log.logger); });
  }
  // The load fails with `Failure`, stores nothing and leaves no working directory behind.
  template <class Failure>
  std::string expectRefused(const fs::path& tar) {
    // Stays empty when nothing is thrown. An exception of another type is not caught here and
    // fails the test by itself.
    std::string text;
    try {
      load(tar);
      ADD_FAILURE() << "loaded";
    } catch (const Failure& e) {
      text = e.what();
    }
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    // Names the leftovers when the check above fails; with an empty directory the loop does
    // nothing.
    for (const auto& e : fs::recursive_directory_iterator(scratch / "tmp")) ADD_FAILURE() << e.path();
    EXPECT_EQ(host->callCount("image.load"), 0u);
    EXPECT_TRUE(host->imagesByReference.empty());
    return text;
  }
  void expectNothingLoadable() {
    // This is the outcome when no usable image remains in the archive: the error comes from the
    // pruner, not from the reading of the archive as ContainerImageUtility::Error.
    expectRefused<OCILayoutPruner::PruneError>(pack());
  }

  // A Docker save archive of one runnable-looking image in content/: a config whose diff ID
  // matches its one layer, the layer under `layerName` ("<hex>" stands for the layer's digest),
  // and one manifest entry with `tags`.
  void writeDockerArchive(const std::vector<std::string>& tags, std::string layerName = "<hex>/layer.tar") {
    // The original layer stays outside content, and its bytes are written again under layerName.
    // Tests of refused layers use this outer file as a link target.
    auto layer = scratch / "layer.tar";
    write("../root/hello", "hello\n");
    std::string line = "tar -C '" + (scratch / "root").string() + "' -cf '" + layer.string() + "' hello";
    ASSERT_EQ(std::system(line.c_str()), 0);
    std::ifstream in(layer, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The layer is an uncompressed tar, so the hash of its bytes is also its diff ID, and one
    // value serves both the config and the file name.
    auto layerHex = ContainerImageUtility::sha256Hex(bytes.str());
    // Replaces the five characters of the marker, so the default becomes the digest followed by
    // "/layer.tar". A name without the marker is used as given.
    if (auto at = layerName.find("<hex>"); at != std::string::npos) layerName.replace(at, 5, layerHex);
    write(layerName, bytes.str());
    auto config = nlohmann::json{{"architecture", "amd64"}, {"os", "linux"},
                                 {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + layerHex}}}}}.dump();
    auto configName = ContainerImageUtility::sha256Hex(config) + ".json";
    write(configName, config);
    write("manifest.json", nlohmann::json::array({{{"Config", configName}, {"RepoTags", tags}, {"Layers", {layerName}}}}).dump());
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& [reference, image] : host->imagesByReference) out.push_back(reference);
    return out;
  }
};

TEST_F(ImageArchiveLoad, EveryTagOfAnEntryIsKept) {
  // Four tags with one repeated give three names. The bare "b" is completed to
  // "docker.io/library/b:latest".
  writeDockerArchive({"example.com/a:1", "example.com/a:2", "example.com/a:1", "b"});
  auto loaded = load(pack());
  ASSERT_EQ(loaded.size(), 3u);
  auto digest = loaded[0].digest;
  // The names keep the order of the tags and share one digest; the last field is false for the
  // first name and true for the further names of the same image.
  EXPECT_EQ(loaded, (std::vector<LoadedImageName>{{"example.com/a:1", digest, false},
                                                  {"example.com/a:2", digest, true},
                                                  {"docker.io/library/b:latest", digest, true}}));
  // The host's table lists by reference, so the Docker Hub name comes first here although it was
  // the last tag.
  EXPECT_EQ(stored(), (std::vector<std::string>{"docker.io/library/b:latest", "example.com/a:1", "example.com/a:2"}));
  EXPECT_EQ(host->callCount("image.load"), 1u);
  EXPECT_TRUE(log.contains("Loaded image: example.com/a:2"));
}

TEST_F(ImageArchiveLoad, ArchivesOfOtherToolsLoad) {
  writeDockerArchive({"example.com/in:1"});
  auto source = pack();
  auto copy = scratch / "skopeo.tar";
  auto line = "skopeo copy --quiet docker-archive:" + source.string() + " docker-archive:" + copy.string() +
              ":example.com/sk:1 >/dev/null 2>&1";
  // Needs skopeo on the path; without it this assertion stops the test.
  ASSERT_EQ(std::system(line.c_str()), 0);
  auto loaded = load(copy);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].reference, "example.com/sk:1");
  EXPECT_EQ(stored(), std::vector<std::string>{"example.com/sk:1"});
  // Its layers were named "<hex>.tar" at the top: each went under its own digest.
  EXPECT_TRUE(log.contains(".tar, got "));
}

TEST_F(ImageArchiveLoad, CraftedArchivesStoreNothing) {
  // A manifest.json that links out of the archive.
  write("../host-secret.json", R"([{"Config":"x.json","RepoTags":["leak:1"],"Layers":[]}])");
  // tar stores the link itself and does not follow it. The target holds a well-formed manifest, so
  // a loader that followed the link would get past "not found".
  fs::create_symlink(scratch / "host-secret.json", scratch / "content" / "manifest.json");
  EXPECT_EQ(expectRefused<ContainerImageUtility::Error>(pack()), "invalidTarball: manifest.json not found");
  fs::remove_all(scratch / "content");

  // Layers that are refused: an image without them must not be stored.
  for (const auto& layer : {"../layer.tar", "/etc/hostname", "linked/layer.tar"}) {
    SCOPED_TRACE(layer);
    // The previous round removed content, and writeDockerArchive reaches its root directory
    // through "content/..", so content has to exist first.
    fs::create_directories(scratch / "content");
    writeDockerArchive({"example.com/refused:1"});
    fs::create_directories(scratch / "content" / "linked");
    fs::create_symlink(scratch / "layer.tar", scratch / "content" / "linked" / "layer.tar");
    auto manifest = nlohmann::json::parse(std::ifstream(scratch / "content" / "manifest.json"));
    // The braces make a one-element array. The good layer is still packed but no longer named, so
    // the replaced name is what gets refused.
    manifest[0]["Layers"] = {layer};
    write("manifest.json", manifest.dump());
    auto text = expectRefused<ContainerImageUtility::Error>(pack());
    EXPECT_TRUE(text.starts_with("invalidTarball: layer ")) << text;
    fs::remove_all(scratch / "content");
  }
}


TEST_F(ImageArchiveLoad, DockerArchiveNamesOutsideTheArchiveAreNotRead) {
  write("../secret", "{}");
  for (const auto& config : {"../secret", "/etc/hostname"}) {
    // The layer list is empty, so the config name is the one thing in the entry that can be
    // refused. Each round overwrites the manifest of the one before.
    write("manifest.json", nlohmann::json::array({{{"Config", config}, {"RepoTags", {"x:1"}}, {"Layers", nlohmann::json::array()}}}).dump());
    EXPECT_EQ(expectRefused<ContainerImageUtility::Error>(pack()),
              std::string("invalidTarball: config ") + config + " is not a regular file inside the archive");
  }
  // A config that is simply not there skips its entry, as before.
  write("manifest.json", R"([{"Config":"absent.json","RepoTags":["x:1"],"Layers":[]}])");
  expectNothingLoadable();
  EXPECT_TRUE(log.contains("Skipping x:1: config absent.json missing from archive"));
}

TEST_F(ImageArchiveLoad, OCILayoutWithoutManifestsLoadsNothing) {
  write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  // The digest's text after "sha256:" is a parent path instead of hex digits, and the archive
  // holds no blobs, so the single descriptor leads to no manifest.
  write("index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                      R"("digest":"sha256:../../../../etc/passwd","size":1}]})");
  expectNothingLoadable();
}

TEST_F(ImageArchiveLoad, ArchiveWithoutAnyLayoutFails) {
  // There is a version marker but neither index.json nor manifest.json, so there is nothing to
  // start from. Any exception type is accepted.
  write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  auto tar = pack();
  EXPECT_ANY_THROW(load(tar));
}

}  // namespace
}  // namespace keelbridge
