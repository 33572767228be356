// The lost+found clean-up of PGDATA volume images and its switches.

#include "ImageFixture.hpp"

#include "Utilities/Volumes/VolumeImageCleaner.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using keelbridge::VolumeImageCleaner;
using namespace volumetest;

TEST(VolumeImageCleanerSwitch, EnvironmentAndLabels) {
  using Map = std::map<std::string, std::string>;
  // Either the label or the variable switches cleaning off, and a "true" in one does not outweigh
  // a "false" in the other. Only the word false counts, in any case of letters: "0", "no", an
  // empty value and "false " with a trailing space leave it on.
  struct Case {
    Map labels, environment;
    bool enabled;
  } cases[] = {
      {{}, {}, true},
      {{}, {{"KEELBRIDGE_CLEAN_VOLUMES", "FALSE"}}, false},
      {{{"keelbridge.clean-volumes", "true"}}, {{"KEELBRIDGE_CLEAN_VOLUMES", "false"}}, false},
      {{{"keelbridge.clean-volumes", "False"}}, {}, false},
      {{{"keelbridge.clean-volumes", "False"}}, {{"KEELBRIDGE_CLEAN_VOLUMES", "true"}}, false},
      {{}, {{"KEELBRIDGE_CLEAN_VOLUMES", "0"}}, true},
      {{}, {{"KEELBRIDGE_CLEAN_VOLUMES", "no"}}, true},
      {{{"keelbridge.clean-volumes", "false "}}, {}, true},
      {{{"keelbridge.clean-volumes", ""}}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeImageCleaner::isEnabled(c.labels, c.environment), c.enabled);

  // The entry must start with "PGDATA=" in capitals. An empty value is enough, but the bare name
  // without "=" is not.
  EXPECT_TRUE(VolumeImageCleaner::isPostgresDataVolume({"A=1", "PGDATA="}));
  EXPECT_TRUE(VolumeImageCleaner::isPostgresDataVolume({"PGDATA=/var/lib/postgresql/data"}));
  EXPECT_FALSE(VolumeImageCleaner::isPostgresDataVolume({"PGDATA", "pgdata=/x"}));
  EXPECT_FALSE(VolumeImageCleaner::isPostgresDataVolume({}));
}

namespace {

class VolumeImageCleanerTest : public ImageTest {
 protected:
  // Runs the cleaner and returns its log as the result. The pattern keeps only level and message,
  // without a time, so tests can compare the whole text exactly, and an extra line would fail them
  // too.
  std::string clean(const fs::path& image) {
    std::ostringstream out;
    auto logger = std::make_shared<spdlog::logger>("clean", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l %v");
    VolumeImageCleaner::removeLostFound(image, *logger);
    return out.str();
  }
};

}  // namespace

TEST_F(VolumeImageCleanerTest, RemovesLostFoundByReplacingTheImage) {
  auto image = makeImage("v.img", 4);
  const auto size = fs::file_size(image);
  EXPECT_EQ(clean(image), "info [volume-clean] removed /lost+found from " + image.string() + "\n");
  expectClean(image);
  // The replacement may be larger than the original image but never smaller.
  EXPECT_GE(fs::file_size(image), size);
  EXPECT_FALSE(hostservice::ext4::hasHoles(image));  // allocated whole on the host but for its balloon
  hostservice::ext4::Reader reader(image);
  EXPECT_EQ(reader.listNames("/", true), (std::vector<std::string>{".", ".."}));
  // The directory held only this image, so a count of 1 shows that no working file was left next
  // to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A second run finds nothing to do and changes nothing (the image is as large as the host:
  // its allocated part is read).
  auto content = [&] {
    return volumetest::run("debugfs -R 'stats' " + image.string() + " 2>/dev/null | md5sum").second;
  };
  const auto before = content();
  // Taken after the first run, so an equal time later shows that the second run did not even
  // rewrite the file with the same content.
  const auto written = fs::last_write_time(image);
  EXPECT_EQ(clean(image), "info [volume-clean] " + image.string() + " has no /lost+found; nothing to do\n");
  EXPECT_EQ(content(), before);
  EXPECT_EQ(fs::last_write_time(image), written);
}

TEST_F(VolumeImageCleanerTest, SkipsWhatIsNoUsableImage) {
  // 4194303 bytes is one below 4 MiB and is refused for its size. Exactly 4 MiB passes that check
  // and fails only at the magic number, so the two files pin the limit from both sides.
  volumetest::run("truncate -s 4194303 " + (dir_ / "small.img").string());
  volumetest::run("truncate -s 4194304 " + (dir_ / "zero.img").string());
  fs::create_directory(dir_ / "dir.img");
  // A sound file system that the editor does not support: its error text becomes the end of the
  // warning.
  auto wide = makeImage("wide.img", 8, "64bit");
  struct Case {
    fs::path path;
    std::string line;
  } cases[] = {
      {dir_ / "missing.img", "warning [volume-clean] skip: " + (dir_ / "missing.img").string() + " is not a regular file"},
      {dir_ / "dir.img", "warning [volume-clean] skip: " + (dir_ / "dir.img").string() + " is not a regular file"},
      {dir_ / "small.img",
       "warning [volume-clean] skip: image too small to be a valid EXT4 filesystem: " + (dir_ / "small.img").string()},
      {dir_ / "zero.img",
       "warning [volume-clean] skip: " + (dir_ / "zero.img").string() + " is not a readable EXT4 image: Invalid magic number"},
      {wide, "warning [volume-clean] skip: " + wide.string() +
                 " is not a readable EXT4 image: Not implemented: 64-bit group descriptors"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.path), c.line + "\n");
  // Skipping must leave the image as usable as it was.
  expectClean(wide);
}
