#include "Clients/ClientImageService.hpp"

#include "TestLogger.hpp"
#include "Utilities/OCILayoutPruner.hpp"

#include <hostservice/fake/FakeHost.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace keelbridge {
namespace {

namespace fs = std::filesystem;

// Archives made in a scratch directory; the load must leave no working directory behind.
class ImageArchiveLoad : public ::testing::Test {
 protected:
  fs::path scratch = fs::temp_directory_path() / ("kbload" + std::to_string(::getpid()));
  std::optional<std::string> previousTmp;
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();
  ClientImageService service{host, std::make_shared<hostservice::SystemConfiguration>()};
  test::CapturedLog log;

  // Working directories go below scratch/tmp while the test runs.
  void SetUp() override {
    fs::create_directories(scratch / "content");
    fs::create_directories(scratch / "tmp");
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp = tmp;
    ::setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (previousTmp) {
      ::setenv("TMPDIR", previousTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(scratch);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((scratch / "content" / name).parent_path());
    std::ofstream(scratch / "content" / name) << text;
  }
  fs::path pack() {
    auto tar = scratch / "archive.tar";
    std::string line = "tar -C '" + (scratch / "content").string() + "' -cf '" + tar.string() + "' .";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return tar;
  }
  void expectNothingLoadable() {
    auto tar = pack();
    try {
      hostservice::runBlocking<std::vector<std::string>>(
          [&] { return service.load(tar, hostservice::Platform::current(), "/tmp", log.logger); });
      ADD_FAILURE() << "loaded";
    } catch (const OCILayoutPruner::PruneError& e) {
      EXPECT_EQ(e.kind(), OCILayoutPruner::PruneError::Kind::nothingLoadable);
    }
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    for (const auto& e : fs::recursive_directory_iterator(scratch / "tmp")) ADD_FAILURE() << e.path();
    EXPECT_EQ(host->callCount("image.load"), 0u);
  }
};

TEST_F(ImageArchiveLoad, DockerArchiveNamesOutsideTheArchiveAreNotRead) {
  write("secret", "{}");
  write("manifest.json",
        R"([{"Config":"../secret","RepoTags":["x:1"],"Layers":[]},)"
        R"({"Config":"/etc/hostname","RepoTags":["y:1"],"Layers":[]}])");
  expectNothingLoadable();
  EXPECT_TRUE(log.contains("Skipping x:1: config ../secret missing from archive"));
}

TEST_F(ImageArchiveLoad, OCILayoutWithoutManifestsLoadsNothing) {
  write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  write("index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                      R"("digest":"sha256:../../../../etc/passwd","size":1}]})");
  expectNothingLoadable();
}

TEST_F(ImageArchiveLoad, ArchiveWithoutAnyLayoutFails) {
  write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  auto tar = pack();
  EXPECT_ANY_THROW(hostservice::runBlocking<std::vector<std::string>>(
      [&] { return service.load(tar, hostservice::Platform::current(), "/tmp", log.logger); }));
}

}  // namespace
}  // namespace keelbridge
