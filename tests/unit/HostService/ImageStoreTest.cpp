#include "Files.hpp"
#include "ImageStore.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>

#include <archive.h>
#include <archive_entry.h>
#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

using namespace hostservice;
using namespace hostservice::daemon;
namespace fs = std::filesystem;
using json = nlohmann::json;

using hosttest::codeOf;

namespace {

struct Entry {
  std::string name;
  char type = 'f';  // f file, d directory, l symlink
  std::string content;
};

std::string makeTar(const std::vector<Entry>& entries, const std::string& filter = "none") {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "zstd") archive_write_add_filter_zstd(a);
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TempDir(fs::temp_directory_path());
    data = root.path() / "data";
  }

  // Writes an OCI layout with one image of the given layers for linux/amd64.
  fs::path writeLayout(const std::vector<std::pair<std::string, std::string>>& layers, const std::string& name) {
    auto layout = root.path() / "layout";
    fs::create_directories(layout / "blobs" / "sha256");
    auto put = [&](const std::string& bytes) {
      auto digest = oci::sha256Digest(bytes);
      std::ofstream(layout / "blobs" / "sha256" / oci::digestHex(digest), std::ios::binary) << bytes;
      return digest;
    };
    json layerDescs = json::array();
    for (const auto& [bytes, mediaType] : layers)
      layerDescs.push_back({{"mediaType", mediaType}, {"digest", put(bytes)}, {"size", bytes.size()}});
    auto config = json{{"architecture", "amd64"}, {"os", "linux"}, {"config", {{"Env", {"A=1"}}}}}.dump();
    auto manifest = json{{"schemaVersion", 2},
                         {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", put(config)}, {"size", config.size()}}},
                         {"layers", layerDescs}}
                        .dump();
    auto index = json{{"schemaVersion", 2},
                      {"manifests",
                       {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"digest", put(manifest)},
                         {"size", manifest.size()},
                         {"annotations", {{"io.containerd.image.name", name}}}}}}};
    std::ofstream(layout / "index.json") << index.dump();
    std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    return layout;
  }

  TempDir root;
  fs::path data;
};

}  // namespace

TEST_F(ImageStoreTest, LayersApplyInOrderWithWhiteoutsAndStayInsideTheRoot) {
  auto tree = root.path() / "tree";
  fs::create_directories(tree);
  auto layerFile = [&](const std::string& bytes, const std::string& n) {
    auto p = root.path() / n;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  applyLayer(layerFile(makeTar({{"a", 'd'}, {"a/keep", 'f', "k"}, {"a/gone", 'f', "g"}, {"b", 'd'}, {"b/old", 'f', "o"},
                                {"link", 'l', "a/keep"}, {"c", 'f', "file"}},
                               "gzip"),
                       "l1"),
             tree);
  applyLayer(layerFile(makeTar({{"a/.wh.gone", 'f'}, {"b/.wh..wh..opq", 'f'}, {"b/new", 'f', "n"}, {"c", 'd'},
                                {"../escape", 'f', "x"}, {"./d/../../escape2", 'f', "x"}},
                               "zstd"),
                       "l2"),
             tree);
  EXPECT_EQ(slurp(tree / "a" / "keep"), "k");
  EXPECT_FALSE(fs::exists(tree / "a" / "gone"));
  EXPECT_FALSE(fs::exists(tree / "a" / ".wh.gone"));
  EXPECT_FALSE(fs::exists(tree / "b" / "old"));
  EXPECT_EQ(slurp(tree / "b" / "new"), "n");
  EXPECT_TRUE(fs::is_directory(tree / "c"));  // a later directory replaces a file
  EXPECT_EQ(fs::read_symlink(tree / "link"), "a/keep");
  EXPECT_FALSE(fs::exists(root.path() / "escape"));
  EXPECT_FALSE(fs::exists(root.path() / "escape2"));

  auto broken = layerFile("not a tar at all, definitely", "l3");
  EXPECT_EQ(codeOf([&] { applyLayer(broken, tree); }), ErrorCode::internalError);
}

// Sums progress events by kind; counts the batches.
struct ProgressTally {
  std::map<std::string, std::int64_t> sums;
  int batches = 0;
  ProgressHandler handler() {
    return [this](const std::vector<ProgressEvent>& batch) {
      ++batches;
      for (const auto& e : batch) sums[e.event] += e.value;
    };
  }
  // Every expected item and byte arrived, and the totals came first.
  void expectComplete(std::int64_t items, std::int64_t bytes) {
    EXPECT_EQ(sums["add-total-items"], items);
    EXPECT_EQ(sums["add-items"], items);
    EXPECT_EQ(sums["add-total-size"], bytes);
    EXPECT_EQ(sums["add-size"], bytes);
  }
};

std::int64_t blobBytes(const fs::path& layout) {
  std::int64_t total = 0;
  for (const auto& e : fs::directory_iterator(layout / "blobs" / "sha256")) total += static_cast<std::int64_t>(e.file_size());
  return total;
}

TEST_F(ImageStoreTest, LoadReadAndPlatformLookups) {
  auto layer = makeTar({{"etc", 'd'}, {"etc/hostname", 'f', "img\n"}}, "gzip");
  auto layout = writeLayout({{layer, "application/vnd.oci.image.layer.v1.tar+gzip"}}, "example.com/team/app:1");
  ImageStore store(data);
  ProgressTally progress;
  auto loaded = store.load(layout, progress.handler());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].reference, "example.com/team/app:1");
  progress.expectComplete(3, blobBytes(layout));  // manifest, config, layer
  EXPECT_EQ(progress.batches, 4);                 // the totals, then one per blob

  // Stored references survive a restart of the store.
  ImageStore again(data);
  auto image = again.get("example.com/team/app:1");
  EXPECT_EQ(image.digest(), loaded[0].digest());
  Platform amd64{"linux", "amd64"};
  EXPECT_EQ(again.config(image, amd64)["config"]["Env"][0], "A=1");
  EXPECT_EQ(again.index(image)["manifests"][0]["platform"]["architecture"], "amd64");
  EXPECT_EQ(again.fetch("example.com/team/app:1", amd64).reference, image.reference);

  std::string message;
  EXPECT_EQ(codeOf([&] { again.manifest(image, Platform{"linux", "arm64"}); }, &message), ErrorCode::notFound);
  EXPECT_NE(message.find("does not support required platforms"), std::string::npos);
  EXPECT_EQ(codeOf([&] { again.get("example.com/team/other:1"); }), ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { again.get("NOT A REFERENCE"); }), ErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { again.blobPath("sha256:" + std::string(64, '0')); }, &message), ErrorCode::notFound);
  EXPECT_EQ(message, "Content with digest sha256:" + std::string(64, '0') + " not found");
  EXPECT_EQ(codeOf([&] { again.blobPath("sha256:../../etc/passwd"); }), ErrorCode::notFound);

  // Tag, delete without collection, then clean up what nothing refers to.
  again.tag("example.com/team/app:1", "app");
  EXPECT_EQ(again.get("docker.io/library/app:latest").digest(), image.digest());
  again.remove("example.com/team/app:1", false);
  again.remove("app", false);
  EXPECT_TRUE(again.list().empty());
  auto [deleted, freed] = again.cleanupOrphanedBlobs();
  EXPECT_EQ(deleted.size(), 3u);  // manifest, config, layer
  EXPECT_GT(freed, 0u);
}

// An entry without a name is kept as "untagged@<digest>", a form that tag takes as it stands
// and that is never turned into a repository of the default registry.
TEST_F(ImageStoreTest, UnnamedImagesKeepTheirUntaggedForm) {
  auto layout = writeLayout({{makeTar({{"f", 'f', "x"}}), "application/vnd.oci.image.layer.v1.tar"}}, "");
  ImageStore store(data);
  auto loaded = store.load(layout);
  ASSERT_EQ(loaded.size(), 1u);
  auto unnamed = "untagged@" + loaded[0].digest();
  EXPECT_EQ(loaded[0].reference, unnamed);
  EXPECT_EQ(ImageStore(data).get(unnamed).digest(), loaded[0].digest());

  store.tag(unnamed, "example.com/app:2");
  store.remove(unnamed, false);
  EXPECT_EQ(store.tag("example.com/app:2", unnamed).reference, unnamed);
  std::vector<std::string> references;
  for (const auto& image : store.list()) references.push_back(image.reference);
  EXPECT_EQ(references, (std::vector<std::string>{"example.com/app:2", unnamed}));
  EXPECT_EQ(ImageStore::normalize(unnamed), unnamed);
  EXPECT_EQ(ImageStore::normalize("untagged"), "docker.io/library/untagged:latest");
}

TEST_F(ImageStoreTest, LoadRejectsTamperedBlobsAndNonLayouts) {
  auto layout = writeLayout({{makeTar({{"f", 'f', "x"}}), "application/vnd.oci.image.layer.v1.tar"}}, "app");
  for (const auto& e : fs::directory_iterator(layout / "blobs" / "sha256")) {
    std::ofstream(e.path(), std::ios::app) << "tampered";
    break;
  }
  ImageStore store(data);
  EXPECT_EQ(codeOf([&] { store.load(layout); }), ErrorCode::invalidArgument);
  fs::create_directories(root.path() / "empty");
  EXPECT_EQ(codeOf([&] { store.load(root.path() / "empty"); }), ErrorCode::invalidArgument);
  EXPECT_EQ(codeOf([&] { store.load(root.path() / "missing.tar"); }), ErrorCode::notFound);
}

TEST_F(ImageStoreTest, UnpackMakesOneExt4SnapshotPerManifest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for owners in the image";
  auto layout = writeLayout({{makeTar({{"bin", 'd'}, {"bin/tool", 'f', "#!/bin/sh\n"}}, "gzip"), "application/vnd.oci.image.layer.v1.tar+gzip"},
                             {makeTar({{"bin/.wh.tool", 'f'}, {"etc", 'd'}}), "application/vnd.oci.image.layer.v1.tar"}},
                            "app");
  ImageStore store(data);
  auto image = store.load(layout).at(0);
  std::int64_t layerBytes = 0;
  auto manifest = store.manifest(image, Platform{"linux", "amd64"});
  for (const auto& layer : manifest["layers"])
    layerBytes += static_cast<std::int64_t>(fs::file_size(store.blobPath(layer["digest"])));
  ProgressTally progress;
  auto info = store.unpack(image, Platform{"linux", "amd64"}, progress.handler());
  progress.expectComplete(2, layerBytes);
  EXPECT_EQ(info.type, "block");
  EXPECT_EQ(info.format, "ext4");
  ASSERT_TRUE(fs::exists(info.source));
  auto hex = oci::digestHex(store.manifestDigest(image, Platform{"linux", "amd64"}));
  EXPECT_EQ(fs::path(info.source).parent_path(), data / "snapshots" / hex);
  auto record = json::parse(slurp(data / "snapshots" / hex / "snapshot-info"));
  EXPECT_EQ(record["source"], info.source);
  // ext4 magic at offset 1080, and the whiteout took the file away.
  std::ifstream img(info.source, std::ios::binary);
  img.seekg(1080);
  unsigned char magic[2];
  img.read(reinterpret_cast<char*>(magic), 2);
  EXPECT_EQ(magic[0], 0x53);
  EXPECT_EQ(magic[1], 0xEF);
  std::string listing;
  if (FILE* f = ::popen(("/usr/sbin/debugfs -R 'ls /bin' '" + info.source + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) listing.append(buf, n);
    ::pclose(f);
  }
  EXPECT_EQ(listing.find("tool"), std::string::npos) << listing;
  ProgressTally again;
  auto second = store.unpack(image, Platform{"linux", "amd64"}, again.handler());
  EXPECT_EQ(second.source, info.source);
  EXPECT_EQ(again.batches, 0);  // made once: nothing to report
}

TEST_F(ImageStoreTest, OpeningTheStoreSweepsWhatInterruptedWritesLeft) {
  const std::string hex(64, 'a');
  auto blobs = data / "content" / "blobs" / "sha256";
  fs::create_directories(blobs);
  fs::create_directories(data / "tmp" / "tmp.AbC123" / "rootfs");
  fs::create_directories(data / "snapshots" / hex);
  std::ofstream(blobs / hex) << "kept";
  std::vector<fs::path> leftovers = {blobs / (hex + ".tmp"), blobs / (hex + ".tmp-XyZ123"),
                                     blobs / (hex + ".partial-q1w2e3"), data / "tmp" / "tmp.AbC123" / "rootfs" / "f",
                                     data / "snapshots" / hex / "snapshot.tmp"};
  for (const auto& path : leftovers) std::ofstream(path) << std::string(1000, 'x');
  std::ofstream(data / "snapshots" / hex / "snapshot") << "kept";

  ImageStore store(data);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(data / "tmp" / "tmp.AbC123"));
  EXPECT_EQ(slurp(blobs / hex), "kept");
  EXPECT_EQ(slurp(data / "snapshots" / hex / "snapshot"), "kept");
  EXPECT_EQ(store.diskUsage({}).totalSize, 4u);  // the stored blob alone
}
