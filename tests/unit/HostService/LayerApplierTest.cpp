// Hostile layers, applied to a root in a scratch folder beside a host folder: whatever the
// layers name, the host folder stays as it was, byte for byte, on every unpack path (a staging
// tree, an ext4 image mounted for the layers, and layers written straight into an image); inside
// the root they act as the container would see them, and a written image holds what the staging
// tree does.

#include "Files.hpp"
#include "ImageStore.hpp"

#include "../HostLibs/TarFixture.hpp"
#include "HostileLayers.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/oci/Digest.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace hostservice;
using namespace hostservice::daemon;
using hostservice::layers::applyLayer;
namespace fs = std::filesystem;
using hostlibs_test::TarWriter;
using hostile_layers::Case;
using hostile_layers::Layer;
using hostile_layers::hostileCases;
using hostile_layers::treeHash;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LayerApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = TempDir(fs::temp_directory_path());
    host = scratch.path() / "host";
    makeHost();
  }

  void makeHost() { hostile_layers::makeHost(host); }

  std::vector<fs::path> layerFiles(const Case& c, const std::string& prefix) {
    return hostile_layers::layerFiles(c, scratch.path(), prefix);
  }

  // Applies each hostile case with `apply` (the layer files, the case's number), over a fresh
  // host folder that must be as it was afterwards; it fails where the case says it must.
  void eachCase(const std::function<void(const Case&, const std::vector<fs::path>&, int)>& apply) {
    int n = 0;
    for (const auto& c : hostileCases(host)) {
      makeHost();
      const auto before = treeHash(host);
      const auto files = layerFiles(c, std::to_string(n) + "-");
      hostile_layers::expectOutcome(c, [&] {
        apply(c, files, n);
        return true;
      });
      for (const auto& file : files) fs::remove(file);
      ++n;
      EXPECT_TRUE(treeHash(host) == before) << c.what << ": the host folder changed, now\n" << treeHash(host);
    }
  }

  TempDir scratch;
  fs::path host;
};

// Every name in an image with its kind, mode, owner, link count and content digest or link
// target; a file's time too (a directory made for a name below it is dated when it was made).
std::string imageHash(const fs::path& image) {
  ext4::Reader reader(image);
  std::vector<std::string> lines;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const auto& entry : reader.list(dir)) {
      const auto path = (dir == "/" ? "" : dir) + "/" + entry.name;
      if (path == "/lost+found") continue;
      const auto inode = reader.stat(path, false).inode;
      std::ostringstream line;
      line << path << " " << std::oct << inode.mode << std::dec << " " << inode.uid << ":" << inode.gid << " "
           << inode.linksCount;
      if (!inode.isDirectory()) line << " " << inode.mtime;
      if (inode.isRegular()) line << " " << oci::sha256Digest(reader.readFrom(path));
      if (inode.isSymlink()) line << " -> " << reader.readLink(path);
      if (inode.type() == ext4::FileType::characterDevice) line << " " << inode.deviceMajor << "," << inode.deviceMinor;
      for (const auto& [key, value] : reader.extendedAttributes(path)) line << " " << key << "=" << value;
      lines.push_back(line.str());
      if (inode.isDirectory()) walk(path);
    }
  };
  walk("/");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An image of `tree`, as mke2fs copies a tree in: what the layers written straight into an image
// are held to.
void stagedImage(const fs::path& tree, const fs::path& image) {
  ext4::FormatterOptions options;
  options.journal = true;
  options.journalBytes = 16ull << 20;
  options.inodes = 262144;
  const std::uint64_t blocks = (1ull << 30) / ext4::kBlockSize;  // sparse: what the cases hold, and room
  ext4::createImageFile(image, blocks * ext4::kBlockSize);
  ext4::makeFileSystem(image, options, blocks, tree);
}

// An empty snapshot image, with its balloon.
void emptySnapshot(const fs::path& image) { writeLayersToImage({}, image); }

// e2fsck finds nothing to fix, link counts included (of the image without its balloon, an
// inode no name holds).
void expectClean(const fs::path& image) {
  ext4::releaseBalloon(image);
  std::string out;
  EXPECT_EQ(hostlibs_test::run("/usr/sbin/e2fsck -fn '" + image.string() + "' 2>&1", &out), 0) << out;
}

void expectInside(const Case& c, const std::function<bool(const std::string&)>& exists) {
  for (const auto& p : c.present) EXPECT_TRUE(exists(p)) << c.what << ": " << p << " missing";
  for (const auto& p : c.absent) EXPECT_FALSE(exists(p)) << c.what << ": " << p << " there";
}

}  // namespace

TEST_F(LayerApplierTest, HostileLayersInAStagingTreeLeaveTheHostAlone) {
  eachCase([&](const Case& c, const std::vector<fs::path>& layers, int n) {
    auto root = scratch.path() / "trees" / std::to_string(n) / "root";  // as deep as the mount point below
    fs::create_directories(root);
    for (const auto& layer : layers) applyLayer(layer, root);
    expectInside(c, [&](const std::string& p) { return fs::symlink_status(root / p).type() != fs::file_type::not_found; });
  });
  // Nothing but the roots and the layer files was added beside the host folder.
  for (const auto& e : fs::directory_iterator(scratch.path())) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "host" || name == "trees" || name.ends_with(".tar")) << name;
  }
}

TEST_F(LayerApplierTest, HostileLayersOverAMountedImageLeaveTheHostAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
  eachCase([&](const Case& c, const std::vector<fs::path>& layers, int n) {
    auto work = scratch.path() / "images" / std::to_string(n);
    fs::create_directories(work);
    emptySnapshot(work / "image");
    ext4::releaseBalloon(work / "image");
    applyLayersOnImage(work / "image", work / "mount", layers);
    ext4::Reader reader(work / "image");
    expectInside(c, [&](const std::string& p) { return reader.exists("/" + p); });
  });
}

// The opaque marker of a directory comes after this layer's own entries below it: what the
// layers below put anywhere under it goes, what this layer wrote stays.
TEST_F(LayerApplierTest, AnOpaqueMarkerAfterASubdirectoryKeepsOnlyThisLayersEntries) {
  auto root = scratch.path() / "root";
  fs::create_directories(root);
  Case c{"", {[](TarWriter& t) { t.dir("b").dir("b/sub").file("b/sub/old", "o").file("b/old", "o").dir("b/gone").file("b/gone/x", "x"); },
              [](TarWriter& t) { t.file("b/sub/new", "n").dir("b/made").file("b/.wh..wh..opq", "").file("b/late", "l"); }}};
  for (const auto& layer : layerFiles(c, "l")) applyLayer(layer, root);
  EXPECT_EQ(slurp(root / "b" / "sub" / "new"), "n");
  EXPECT_TRUE(fs::is_directory(root / "b" / "made"));
  EXPECT_EQ(slurp(root / "b" / "late"), "l");
  EXPECT_FALSE(fs::exists(root / "b" / "sub" / "old"));
  EXPECT_FALSE(fs::exists(root / "b" / "old"));
  EXPECT_FALSE(fs::exists(root / "b" / "gone"));
}

// A file system that cannot take the layer fails it as the host's failure, naming the entry.
TEST_F(LayerApplierTest, AFullFileSystemFailsTheLayerNamingTheEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
  auto work = scratch.path() / "full";
  fs::create_directories(work);
  emptySnapshot(work / "image");  // its balloon kept: the room left is kImageRoomBytes
  Case c{"", {[](TarWriter& t) { t.file("big", std::string(ext4::kImageRoomBytes + (64 << 20), 'x')); }}};
  try {
    applyLayersOnImage(work / "image", work / "mount", layerFiles(c, "full"));
    FAIL() << "a layer larger than the room was applied";
  } catch (const HostError& e) {
    EXPECT_EQ(e.code(), ErrorCode::internalError);
    EXPECT_NE(e.message().find(": big: "), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(std::strerror(ENOSPC)), std::string::npos) << e.message();
  }
}

// Layers written straight into a new image: the host stays as it was, and the image holds what
// a staging tree of the same layers made into an image holds.
TEST_F(LayerApplierTest, LayersWrittenIntoAnImageHoldWhatTheStagingTreeHolds) {
  eachCase([&](const Case& c, const std::vector<fs::path>& layers, int n) {
    auto work = scratch.path() / "written" / std::to_string(n);
    fs::create_directories(work / "tree");
    std::vector<LayerInput> inputs;
    for (const auto& layer : layers) inputs.push_back({layer, std::nullopt});
    writeLayersToImage(inputs, work / "written");  // first: where a case fails, it fails here
    for (const auto& layer : layers) applyLayer(layer, work / "tree");
    stagedImage(work / "tree", work / "staged");
    expectClean(work / "written");
    ext4::Reader reader(work / "written");
    expectInside(c, [&](const std::string& p) { return reader.exists("/" + p); });
    EXPECT_EQ(imageHash(work / "written"), imageHash(work / "staged")) << c.what;
  });
}

// What layers of an image do to what the layers below them wrote, compressed or not.
TEST_F(LayerApplierTest, LayersWrittenIntoAnImageApplyAsTheStagingTreeDoes) {
  struct Ordinary {
    const char* what;
    std::vector<Layer> layers;
    TarWriter::Filter filter = TarWriter::Filter::none;
  };
  const std::vector<Ordinary> cases = {
      {"a whiteout of a file and of a directory",
       {[](TarWriter& t) { t.dir("etc").file("etc/a", "a").file("etc/b", "b").dir("etc/d").file("etc/d/x", "x"); },
        [](TarWriter& t) { t.file("etc/.wh.a", "").file("etc/.wh.d", "").file("etc/.wh.missing", ""); }}},
      {"an opaque directory",
       {[](TarWriter& t) { t.dir("o").file("o/old", "o").dir("o/sub").file("o/sub/deep", "d").file("kept", "k"); },
        [](TarWriter& t) { t.dir("o").file("o/.wh..wh..opq", "").file("o/new", "n"); }}},
      {"hard links in the top layer, to a lower file and to its own",
       {[](TarWriter& t) { t.file("lower", "l", 0755, 7, 8); },
        [](TarWriter& t) { t.file("own", "o").hardlink("h1", "lower").hardlink("d/h2", "own").hardlink("h3", "./own"); }}},
      {"symlinks followed by later layers, and one replaced",
       {[](TarWriter& t) { t.dir("usr/lib").symlink("lib", "usr/lib").symlink("abs", "/usr").symlink("gone", "nowhere"); },
        [](TarWriter& t) { t.file("lib/x", "x").file("abs/lib/y", "y").file("gone", "now a file"); }}},
      {"a file and a directory replacing each other",
       {[](TarWriter& t) { t.file("f", "f").dir("d").file("d/in", "i"); },
        [](TarWriter& t) { t.dir("f").file("f/in", "i").file("d", "was a directory"); }}},
      {"file capabilities and attributes the kernel takes and refuses",
       {[](TarWriter& t) {
         const std::string v2 = std::string("\x01\x00\x00\x02", 4) + std::string(16, '\x01');
         t.file("capable", "c", 0755, 0, 0, 1600000000, {{"security.capability", v2}, {"trusted.t", "t"}});
         t.file("short", "s", 0755, 0, 0, 1600000000, {{"security.capability", std::string("\x01\x00\x00\x02", 4)}});
         t.file("odd", "o", 0644, 0, 0, 1600000000, {{"unknown.space", "u"}, {"system.other", "s"}, {"user.kept", "k"}});
       }}},
      {"modes, owners, attributes, devices and fifos",
       {[](TarWriter& t) {
         t.file("suid", "s", 04755, 1000, 1000, 1600000000, {{"user.note", "v"}}).dir("private", 0700);
         t.device("null", false, 1, 3).device("disk", true, 8, 0).fifo("pipe");
       }}},
      {"empty files, owned as their maker and not, in every kind of mode",
       {[](TarWriter& t) {
         t.file("plain", "").file("open", "", 0777).file("sgid", "", 02755).file("suid", "", 04755, 1000, 1000);
         t.file("theirs", "", 0600, 1000, 2000, 1500000000).file("group", "", 0640, 0, 1000);
         t.file("marked", "", 0644, 0, 0, 1600000000, {{"user.note", "v"}}).dir("setgid", 02775).file("setgid/in", "");
       }}},
      {"names with .. that stay in the root, a file in a directory it replaced",
       {[](TarWriter& t) { t.file("a/../in", "i").dir("b").file("b/c/../../top", "t").file("f", "f"); },
        [](TarWriter& t) { t.file("b", "was a directory").file("b/.wh..wh..opq", "").dir("f").file("f/in", "i"); }}},
      {"compressed layers",
       {[](TarWriter& t) { t.dir("z").file("z/a", std::string(100000, 'a')).file("z/b", "b"); },
        [](TarWriter& t) { t.file("z/.wh.b", "").file("z/c", "c"); }},
       TarWriter::Filter::gzip},
      // The name the link states again is this layer's: the marker keeps it.
      {"a hard link stated again, then an opaque marker over its directory",
       {[](TarWriter& t) { t.dir("d").file("d/a", "a").hardlink("d/b", "d/a"); },
        [](TarWriter& t) { t.hardlink("d/b", "d/a").file("d/.wh..wh..opq", ""); }}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto work = scratch.path() / "ordinary" / std::to_string(n++);
    fs::create_directories(work / "tree");
    std::vector<LayerInput> inputs;
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      auto file = work / ("layer" + std::to_string(i) + ".tar");
      TarWriter tar(file, c.filter);
      c.layers[i](tar);
      tar.finish();
      applyLayer(file, work / "tree");
      inputs.push_back({file, std::nullopt});
    }
    stagedImage(work / "tree", work / "staged");
    writeLayersToImage(inputs, work / "written");
    EXPECT_EQ(imageHash(work / "written"), imageHash(work / "staged")) << c.what;
    expectClean(work / "written");
  }
}

// The rules of a layer as Docker Engine applies it, on both writers: what it makes (the image
// holding what the tree holds), or the entry and the reason it fails with.
TEST_F(LayerApplierTest, LayerRulesOnBothWriters) {
  struct Rule {
    const char* what;
    std::vector<Layer> layers;
    const char* fails;                  // the entry and its reason, where the layer fails
    std::map<std::string, std::string> files = {};  // what the root then holds
  };
  const std::vector<Rule> rules = {
      {"a hard link to a whiteout",
       {[](TarWriter& t) { t.file("f", "f"); }, [](TarWriter& t) { t.file(".wh.f", "").hardlink("h", ".wh.f"); }},
       "h: hard link to a whiteout"},
      {"a hard link to a name whited out in its layer",
       {[](TarWriter& t) { t.dir("d").file("d/f", "f"); }, [](TarWriter& t) { t.file("d/.wh.f", "").hardlink("h", "d/f"); }},
       "h: hard link to a name its layer whited out"},
      {"a hard link to a name whited out and made again in its layer",
       {[](TarWriter& t) { t.file("f", "f"); }, [](TarWriter& t) { t.file(".wh.f", "").file("f", "new").hardlink("h", "f"); }},
       nullptr, {{"f", "new"}, {"h", "new"}}},
      {"a hard link to nothing", {[](TarWriter& t) { t.hardlink("h", "missing"); }}, "h: link: No such file or directory"},
      {"a hard link to a directory", {[](TarWriter& t) { t.dir("a").hardlink("h", "a"); }}, "h: hard link to a directory"},
      {"a hard link to the root", {[](TarWriter& t) { t.hardlink("h", "./"); }}, "h: hard link to a directory"},
      {"a hard link leading out", {[](TarWriter& t) { t.file("f", "f").hardlink("h", "../f"); }},
       "h: hard link outside the root"},
      {"a name leading out", {[](TarWriter& t) { t.file("a/../../out", "o"); }}, "a/../../out: outside the root"},
      {"a file replacing a directory, then an opaque marker below it",
       {[](TarWriter& t) { t.dir("d").file("d/x", "x"); }, [](TarWriter& t) { t.file("d", "file").file("d/.wh..wh..opq", ""); }},
       nullptr, {{"d", "file"}}},
      {"an opaque marker and a whiteout below a file and a dangling link",
       {[](TarWriter& t) { t.file("f", "f").symlink("l", "/nowhere"); },
        [](TarWriter& t) { t.file("f/.wh..wh..opq", "").file("l/.wh..wh..opq", "").file("f/.wh.x", "").file("l/.wh.x", ""); }},
       nullptr, {{"f", "f"}}},
      {"entries through links placed inside the root",
       {[](TarWriter& t) { t.dir("real").symlink("abs", "/real").symlink("rel", "real").symlink("up", "../../real"); },
        [](TarWriter& t) { t.file("abs/a", "a").file("rel/sub/b", "b").file("up/c", "c"); }},
       nullptr, {{"real/a", "a"}, {"real/sub/b", "b"}, {"real/c", "c"}}},
      {"an entry through a dangling link", {[](TarWriter& t) { t.symlink("l", "/nowhere").file("l/f", "f"); }},
       "l/f: resolve: Not a directory"},
      {"an entry through a link to a file", {[](TarWriter& t) { t.file("f", "f").symlink("l", "f").file("l/g", "g"); }},
       "l/g: resolve: Not a directory"},
      {"an entry below a file", {[](TarWriter& t) { t.file("f", "f"); }, [](TarWriter& t) { t.file("f/g/h", "h"); }},
       "f/g/h: resolve: Not a directory"},
  };
  int n = 0;
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.what);
    auto work = scratch.path() / ("rules" + std::to_string(n++));
    fs::create_directories(work / "tree");
    std::vector<LayerInput> inputs;
    for (const auto& file : layerFiles(Case{"", rule.layers}, work.filename().string() + "-"))
      inputs.push_back({file, std::nullopt});
    auto expectRefused = [&](const std::function<void()>& apply, const char* writer) {
      try {
        apply();
        ADD_FAILURE() << writer << ": applied";
      } catch (const HostError& e) {
        EXPECT_EQ(e.code(), ErrorCode::invalidArgument) << writer << ": " << e.message();
        EXPECT_NE(e.message().find("cannot apply layer "), std::string::npos) << e.message();
        EXPECT_NE(e.message().find(std::string(": ") + rule.fails), std::string::npos) << writer << ": " << e.message();
      }
    };
    if (rule.fails) {
      expectRefused([&] { writeLayersToImage(inputs, work / "written"); }, "written");
      expectRefused([&] {
        for (const auto& input : inputs) applyLayer(input.path, work / "tree");
      }, "applied");
      continue;
    }
    writeLayersToImage(inputs, work / "written");
    for (const auto& input : inputs) applyLayer(input.path, work / "tree");
    for (const auto& [path, content] : rule.files) EXPECT_EQ(slurp(work / "tree" / path), content) << path;
    stagedImage(work / "tree", work / "staged");
    EXPECT_EQ(imageHash(work / "written"), imageHash(work / "staged"));
    expectClean(work / "written");
  }
}

// Past 65,000 subdirectories a directory counts 1 (dir_nlink); once it has lost enough of them,
// it counts them again, as e2fsck holds it to. Both writers keep the same names.
TEST_F(LayerApplierTest, ADirectoryBackUnderTheSubdirectoriesExt4CountsCountsThemAgain) {
  Case c{"", {[](TarWriter& t) {
                t.dir("d");
                for (int i = 0; i < 65001; ++i) t.dir("d/" + std::to_string(i));
              },
              [](TarWriter& t) {
                for (int i = 0; i < 10; ++i) t.file("d/.wh." + std::to_string(i), "");
              }}};
  const auto layers = layerFiles(c, "wide");
  std::vector<LayerInput> inputs;
  for (const auto& layer : layers) inputs.push_back({layer, std::nullopt});
  writeLayersToImage(inputs, scratch.path() / "written");
  expectClean(scratch.path() / "written");
  ext4::Reader reader(scratch.path() / "written");
  EXPECT_EQ(reader.stat("/d", false).inode.linksCount, 64993);
  std::set<std::string> written;
  for (const auto& entry : reader.list("/d")) written.insert(entry.name);
  fs::create_directories(scratch.path() / "tree");
  for (const auto& layer : layers) applyLayer(layer, scratch.path() / "tree");
  std::set<std::string> applied;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "tree" / "d")) applied.insert(entry.path().filename());
  EXPECT_EQ(written.size(), 64991u);
  EXPECT_TRUE(written == applied);
}

// What a layer removes must go: a whiteout, an opaque marker or a replacement that cannot remove
// what it names fails the layer, naming the entry, where leaving it would show what it hides.
TEST_F(LayerApplierTest, ARemovalThatCannotBeCarriedOutFailsTheLayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  struct Removal {
    const char* what;
    Layer layer;
    const char* entry;
  };
  const Removal cases[] = {
      {"a whiteout", [](TarWriter& t) { t.file("d/.wh.f", ""); }, ": d/.wh.f: "},
      {"an opaque marker", [](TarWriter& t) { t.file("d/.wh..wh..opq", ""); }, ": d/.wh..wh..opq: "},
      {"a replacement", [](TarWriter& t) { t.dir("d/f"); }, ": d/f: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto root = scratch.path() / ("immutable" + std::to_string(n));
    fs::create_directories(root);
    const auto layers = layerFiles(Case{"", {[](TarWriter& t) { t.dir("d").file("d/f", "f"); }, c.layer}},
                                   "immutable" + std::to_string(n++) + "-");
    applyLayer(layers[0], root);
    const auto file = root / "d" / "f";
    auto immutable = [&](bool on) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
      ::close(fd);
    };
    immutable(true);
    try {
      applyLayer(layers[1], root);
      ADD_FAILURE() << "applied";
    } catch (const HostError& e) {
      EXPECT_NE(e.message().find("cannot apply layer " + layers[1].string() + c.entry), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(std::strerror(EPERM)), std::string::npos) << e.message();
    }
    EXPECT_TRUE(fs::exists(file));
    immutable(false);
  }
}

// A name as long as the kernel takes ("/" + path and its NUL in 4,096 bytes, a part of 255) is
// made, and so is a symlink whose target and its NUL fit in 4,096 bytes; a byte more fails the
// layer on both writers, naming the layer and the entry.
TEST_F(LayerApplierTest, NamesPastWhatTheKernelTakesFailTheLayerOnBothWriters) {
  auto pathOf = [](std::size_t bytes) {
    std::string path;
    while (path.size() + 201 < bytes) path += std::string(200, 'x') + "/";
    return path + std::string(bytes - path.size(), 'y');
  };
  const std::string part(255, 'n');
  struct Case {
    const char* what;
    Layer layer;
    bool fails;
  };
  const Case cases[] = {
      {"a part of 255 bytes", [&](TarWriter& t) { t.file(part, "p"); }, false},
      {"a part of 256 bytes", [&](TarWriter& t) { t.file(part + "n", "p"); }, true},
      {"a part of 256 bytes that .. takes back", [&](TarWriter& t) { t.file(part + "n/../f", "p"); }, false},
      {"a whiteout of 256 bytes", [&](TarWriter& t) { t.file(".wh." + part.substr(3), ""); }, true},
      {"a path of 4,094 bytes", [&](TarWriter& t) { t.file(pathOf(4094), "p"); }, false},
      {"a path of 4,095 bytes", [&](TarWriter& t) { t.file(pathOf(4095), "p"); }, true},
      {"a hard link to a path of 4,095 bytes", [&](TarWriter& t) { t.file("f", "f").hardlink("h", pathOf(4095)); }, true},
      {"a symlink target of 4,095 bytes", [&](TarWriter& t) { t.symlink("l", pathOf(4095)); }, false},
      {"a symlink target of 4,096 bytes", [&](TarWriter& t) { t.symlink("l", pathOf(4096)); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto work = scratch.path() / ("names" + std::to_string(n++));
    fs::create_directories(work / "tree");
    auto layer = work / "layer.tar";
    {
      TarWriter tar(layer);
      c.layer(tar);
      tar.finish();
    }
    for (bool written : {false, true}) {
      try {
        if (written) writeLayersToImage({{layer, std::nullopt}}, work / "image");
        else applyLayer(layer, work / "tree");
        EXPECT_FALSE(c.fails) << (written ? "written" : "applied");
      } catch (const HostError& e) {
        EXPECT_TRUE(c.fails) << e.message();
        EXPECT_NE(e.message().find("cannot apply layer " + layer.string() + ": "), std::string::npos) << e.message();
        EXPECT_NE(e.message().find(": file name too long"), std::string::npos) << e.message();
      }
    }
  }
}

// The overlay's own attributes come from no image: a layer's "trusted.overlay.*" and
// "user.overlay.*" (read by an overlay mounted with userxattr) are dropped by both writers, what
// else it sets is kept.
TEST_F(LayerApplierTest, OverlayAttributesFromALayerAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for trusted attributes";
  auto layer = scratch.path() / "overlay.tar";
  {
    TarWriter tar(layer);
    tar.file("f", "f", 0644, 0, 0, 1600000000,
             {{"trusted.overlay.redirect", "/elsewhere"}, {"trusted.overlay.metacopy", ""}, {"trusted.kept", "k"}});
    tar.file("g", "g", 0644, 0, 0, 1600000000,
             {{"user.overlay.opaque", "y"}, {"user.overlay.redirect", "/elsewhere"}, {"user.kept", "u"}});
    tar.finish();
  }
  fs::create_directories(scratch.path() / "tree");
  applyLayer(layer, scratch.path() / "tree");
  const auto file = scratch.path() / "tree" / "f";
  const auto other = scratch.path() / "tree" / "g";
  char value[64];
  for (const auto& [path, name] : std::vector<std::pair<fs::path, const char*>>{{file, "trusted.overlay.redirect"},
                                                                               {file, "trusted.overlay.metacopy"},
                                                                               {other, "user.overlay.opaque"},
                                                                               {other, "user.overlay.redirect"}})
    EXPECT_LT(::getxattr(path.c_str(), name, value, sizeof value), 0) << path << " " << name;
  EXPECT_EQ(::getxattr(file.c_str(), "trusted.kept", value, sizeof value), 1);
  EXPECT_EQ(::getxattr(other.c_str(), "user.kept", value, sizeof value), 1);
  writeLayersToImage({{layer, std::nullopt}}, scratch.path() / "image");
  const auto written = ext4::Reader(scratch.path() / "image").extendedAttributes("/f");
  EXPECT_EQ(written, (ext4::ExtendedAttributes{{"trusted.kept", "k"}}));
  EXPECT_EQ(ext4::Reader(scratch.path() / "image").extendedAttributes("/g"), (ext4::ExtendedAttributes{{"user.kept", "u"}}));
}

// A layer file read in place of a stored blob is checked against the digest it stands for.
TEST_F(LayerApplierTest, ALayerFileThatIsNotTheLayerMakesNoImage) {
  auto layer = scratch.path() / "layer.tar";
  {
    TarWriter tar(layer);
    tar.file("a", "a");
    tar.finish();
  }
  const auto digest = oci::sha256DigestOfFile(layer);
  writeLayersToImage({{layer, digest}}, scratch.path() / "right");
  EXPECT_EQ(ext4::Reader(scratch.path() / "right").readFile("/a"), "a");
  EXPECT_THROW(writeLayersToImage({{layer, oci::sha256Digest("another layer")}}, scratch.path() / "wrong"), HostError);
}

// What follows a tar's end (here more than the reader queues ahead) is read past once the
// entries are written, and the digest still covers it.
TEST_F(LayerApplierTest, ALayerWithMuchAfterItsEndIsWrittenAndChecked) {
  auto layer = scratch.path() / "padded.tar";
  {
    TarWriter tar(layer);
    tar.file("a", "a");
    tar.finish();
  }
  std::ofstream(layer, std::ios::binary | std::ios::app) << std::string(40 << 20, '\0');
  writeLayersToImage({{layer, oci::sha256DigestOfFile(layer)}}, scratch.path() / "image");
  EXPECT_EQ(ext4::Reader(scratch.path() / "image").readFile("/a"), "a");
}

// A gzip layer is inflated beside the unpack: every member is read, bytes after the last one are
// left, a stream cut short or corrupt fails the layer; the size given is the whole tar's.
TEST_F(LayerApplierTest, GzipLayersGiveTheirWholeTarAndFailWhenDamaged) {
  auto plain = scratch.path() / "plain.tar";
  {
    TarWriter tar(plain);
    tar.dir("d").file("d/big", std::string(3 << 20, 'b')).file("d/small", "s");
    tar.finish();
  }
  const auto tar = slurp(plain);
  auto gzip = [](const std::string& bytes) {
    std::string out(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const auto whole = gzip(tar);
  struct Case {
    const char* what;
    std::string file;
    bool fails;
  };
  const Case cases[] = {
      {"one member", whole, false},
      {"two members", gzip(tar.substr(0, 1000)) + gzip(tar.substr(1000)), false},
      {"zeros after the last member", whole + std::string(4096, '\0'), false},
      {"cut short", whole.substr(0, whole.size() / 2), true},
      {"corrupt", whole.substr(0, 100) + std::string(64, 'x') + whole.substr(164), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto layer = scratch.path() / ("gz" + std::to_string(n) + ".tar.gz");
    std::ofstream(layer, std::ios::binary) << c.file;
    auto root = scratch.path() / ("gzroot" + std::to_string(n++));
    fs::create_directories(root);
    std::int64_t reported = 0;
    auto count = [&](std::int64_t bytes) { reported += bytes; };
    if (c.fails) {
      EXPECT_THROW(applyLayer(layer, root, count), HostError);
      continue;
    }
    EXPECT_EQ(applyLayer(layer, root, count), static_cast<std::int64_t>(tar.size()));
    EXPECT_EQ(reported, static_cast<std::int64_t>(fs::file_size(layer)));
    EXPECT_EQ(fs::file_size(root / "d" / "big"), 3u << 20);
    EXPECT_EQ(slurp(root / "d" / "small"), "s");
  }
  fs::create_directories(scratch.path() / "plainroot");
  EXPECT_EQ(applyLayer(plain, scratch.path() / "plainroot"), static_cast<std::int64_t>(tar.size()));
}
