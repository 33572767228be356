#include "Files.hpp"
#include "ImageStore.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>

#include <archive.h>
#include <archive_entry.h>
#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostLibs/TarFixture.hpp"
#include "HostileLayers.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include "RootLayers.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace hostservice;
using namespace hostservice::daemon;
using hostservice::layers::applyLayer;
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

  // Writes an OCI layout with one image of the given layers for linux/amd64: its manifest, or
  // with `asIndex` an index of it.
  fs::path writeLayout(const std::vector<std::pair<std::string, std::string>>& layers, const std::string& name,
                       bool asIndex = false) {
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
    json entry{{"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", put(manifest)}, {"size", manifest.size()}};
    if (asIndex) {
      entry["platform"] = {{"os", "linux"}, {"architecture", "amd64"}};
      auto index = json{{"schemaVersion", 2}, {"mediaType", kIndex}, {"manifests", {entry}}}.dump();
      entry = {{"mediaType", kIndex}, {"digest", put(index)}, {"size", index.size()}};
    }
    entry["annotations"] = {{"io.containerd.image.name", name}};
    auto index = json{{"schemaVersion", 2}, {"manifests", {entry}}};
    std::ofstream(layout / "index.json") << index.dump();
    std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    return layout;
  }

  static constexpr const char* kIndex = "application/vnd.oci.image.index.v1+json";
  static constexpr const char* kLayer = "application/vnd.oci.image.layer.v1.tar";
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
  applyLayer(layerFile(makeTar({{"a/.wh.gone", 'f'}, {"b/early", 'f', "e"}, {"b/.wh..wh..opq", 'f'}, {"b/new", 'f', "n"},
                                {"c", 'd'}},
                               "zstd"),
                       "l2"),
             tree);
  EXPECT_EQ(slurp(tree / "a" / "keep"), "k");
  EXPECT_FALSE(fs::exists(tree / "a" / "gone"));
  EXPECT_FALSE(fs::exists(tree / "a" / ".wh.gone"));
  EXPECT_FALSE(fs::exists(tree / "b" / "old"));
  EXPECT_EQ(slurp(tree / "b" / "new"), "n");
  EXPECT_EQ(slurp(tree / "b" / "early"), "e");  // the same layer's, before its opaque marker
  EXPECT_TRUE(fs::is_directory(tree / "c"));  // a later directory replaces a file
  EXPECT_EQ(fs::read_symlink(tree / "link"), "a/keep");
  // A name leading out of the root fails its layer, and writes nothing.
  for (const char* out : {"../escape", "./d/../../escape2"}) {
    EXPECT_EQ(codeOf([&] { applyLayer(layerFile(makeTar({{out, 'f', "x"}}), "out"), tree); }), ErrorCode::invalidArgument) << out;
    EXPECT_FALSE(fs::exists(root.path() / "escape"));
    EXPECT_FALSE(fs::exists(root.path() / "escape2"));
  }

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

  store.tag(unnamed, "example.com/app:2");  // named: no longer dangling
  EXPECT_EQ(codeOf([&] { store.get(unnamed); }), ErrorCode::notFound);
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

// A blob under its name is trusted only whole: of its size, and a document of its digest. A
// load finds one that is not and stores it again; until then the image's content is missing.
TEST_F(ImageStoreTest, AStoredBlobIsTrustedOnlyWhole) {
  const auto layer = makeTar({{"f", 'f', std::string(3000, 'x')}});
  auto layout = writeLayout({{layer, kLayer}}, "app");
  auto image = ImageStore(data).load(layout).at(0);
  const auto blobs = data / "content" / "blobs" / "sha256";
  const auto layerBlob = blobs / oci::digestHex(oci::sha256Digest(layer));
  const auto manifestBlob = blobs / oci::digestHex(image.digest());
  const auto manifestText = slurp(manifestBlob);
  struct Case {
    const char* what;
    fs::path blob;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"a layer cut short", layerBlob, [&] { fs::resize_file(layerBlob, 100); }},
      {"an empty layer", layerBlob, [&] { fs::resize_file(layerBlob, 0); }},
      {"a manifest of zeros", manifestBlob, [&] { std::ofstream(manifestBlob) << std::string(manifestText.size(), '\0'); }},
      {"a manifest of other bytes", manifestBlob, [&] {
         auto other = manifestText;
         other.back() = ' ';
         std::ofstream(manifestBlob) << other;
       }},
  };
  const Platform platform{"linux", "amd64"};
  for (const auto& c : cases) {
    const auto whole = slurp(c.blob);
    c.spoil();
    ImageStore store(data);
    if (c.blob == manifestBlob) {
      std::string message;
      EXPECT_EQ(codeOf([&] { store.checkContent(image, platform); }, &message), ErrorCode::notFound) << c.what;
      EXPECT_EQ(message, "Content with digest " + image.digest() + " not found") << c.what;
    }
    store.load(layout);
    EXPECT_EQ(slurp(c.blob), whole) << c.what;
    EXPECT_NO_THROW(store.checkContent(image, platform)) << c.what;
  }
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
  // Named relative to the data directory, which may be reached by another path.
  const auto relative = "snapshots/" + hex + "/snapshot";
  auto record = json::parse(slurp(data / "snapshots" / hex / "snapshot-info"));
  EXPECT_EQ(record["source"], relative);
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
  fs::create_directory_symlink(data, root.path() / "link");
  ProgressTally throughLink;
  EXPECT_EQ(ImageStore(root.path() / "link").unpack(image, Platform{"linux", "amd64"}, throughLink.handler()).source,
            (root.path() / "link" / relative).string());
  EXPECT_EQ(throughLink.batches, 0);
  // A record of an older version names the image by the path the directory had then.
  auto old = json::parse(slurp(data / "snapshots" / hex / "snapshot-info"));
  old["source"] = "/moved/data/" + relative;
  std::ofstream(data / "snapshots" / hex / "snapshot-info") << old.dump();
  EXPECT_EQ(store.unpack(image, Platform{"linux", "amd64"}, throughLink.handler()).source, info.source);
  EXPECT_EQ(throughLink.batches, 0);

  // A whole image keeps its name whatever its record says (containers and snapshots over it
  // may use it): the record is written again. What is not all there is made again, never
  // handed out.
  const auto dir = data / "snapshots" / hex;
  auto inodeOf = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ::ino_t(0);
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool kept;  // the image stays; only its record is written again
  };
  const Case cases[] = {
      {"record names another path", [&] {
         auto r = json::parse(slurp(dir / "snapshot-info"));
         r["source"] = (data / "elsewhere" / "snapshot").string();
         std::ofstream(dir / "snapshot-info") << r.dump();
       }, true},
      {"record unreadable", [&] { std::ofstream(dir / "snapshot-info") << "{\"source\":"; }, true},
      {"record empty", [&] { std::ofstream(dir / "snapshot-info").flush(); }, true},
      {"record missing", [&] { fs::remove(dir / "snapshot-info"); }, true},
      {"image gone, record left", [&] { fs::remove(dir / "snapshot"); }, false},
      {"image cut short, record unreadable", [&] {
         fs::resize_file(dir / "snapshot", 8192);
         std::ofstream(dir / "snapshot-info").flush();
       }, false},
      {"image zeroed, record missing", [&] {
         const auto size = fs::file_size(dir / "snapshot");
         fs::resize_file(dir / "snapshot", 0);
         fs::resize_file(dir / "snapshot", size);
         fs::remove(dir / "snapshot-info");
       }, false},
      {"record without an image beside it, and a stray file", [&] {
         fs::remove(dir / "snapshot");
         std::ofstream(dir / "stray") << "x";
       }, false},
  };
  for (const auto& c : cases) {
    const auto before = inodeOf(dir / "snapshot");
    c.spoil();
    ProgressTally remade;
    auto made = store.unpack(image, Platform{"linux", "amd64"}, remade.handler());
    EXPECT_EQ(made.source, info.source) << c.what;
    EXPECT_EQ(remade.batches > 0, !c.kept) << c.what;
    if (c.kept) EXPECT_EQ(inodeOf(dir / "snapshot"), before) << c.what;
    EXPECT_TRUE(fs::is_regular_file(made.source)) << c.what;
    EXPECT_FALSE(fs::exists(dir / "stray")) << c.what;
    EXPECT_EQ(json::parse(slurp(dir / "snapshot-info"))["source"], relative) << c.what;
  }
}

TEST_F(ImageStoreTest, OpeningTheStoreSweepsWhatInterruptedWritesLeft) {
  auto image = ImageStore(data).load(writeLayout({{makeTar({{"f", 'f', "x"}}), "application/vnd.oci.image.layer.v1.tar"}}, "app")).at(0);
  auto hex = oci::digestHex(image.digest());  // a manifest: its snapshot directory
  auto blobBytes = ImageStore(data).diskUsage({}).totalSize;
  auto blobs = data / "content" / "blobs" / "sha256";
  fs::create_directories(data / "tmp" / "tmp.AbC123" / "rootfs");
  fs::create_directories(data / "snapshots" / hex);
  std::vector<fs::path> leftovers = {blobs / (hex + ".tmp"), blobs / (hex + ".tmp-XyZ123"),
                                     blobs / (hex + ".partial-q1w2e3"), data / "tmp" / "tmp.AbC123" / "rootfs" / "f",
                                     data / "snapshots" / hex / "snapshot.tmp"};
  for (const auto& path : leftovers) std::ofstream(path) << std::string(1000, 'x');
  std::ofstream(data / "snapshots" / hex / "snapshot") << "kept";

  ImageStore store(data);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(data / "tmp" / "tmp.AbC123"));
  EXPECT_EQ(store.get("app").digest(), image.digest());
  EXPECT_EQ(slurp(data / "snapshots" / hex / "snapshot"), "kept");
  EXPECT_GT(store.diskUsage({}).totalSize, blobBytes);  // and the snapshot's bytes
}

namespace {

// Writes containers/<id>/ as the daemon does: the runtime configuration naming the snapshot
// the root comes from, and the record with the container's image.
void writeContainer(const fs::path& data, const std::string& id, const fs::path& source, const json& image = {}) {
  auto dir = data / "containers" / id;
  fs::create_directories(dir);
  std::ofstream(dir / "runtime-configuration.json")
      << json{{"id", id}, {"containerRootFilesystem", {{"type", "block"}, {"source", source.string()}}}}.dump();
  std::ofstream(dir / "config.json")
      << json{{"configuration", {{"id", id}, {"image", {{"reference", "app"}, {"descriptor", image}}}}},
              {"rootfsSource", source.string()}}
             .dump();
}

std::set<std::string> names(const ImageStore& store) {
  std::set<std::string> out;
  for (const auto& image : store.list()) out.insert(image.reference);
  return out;
}

}  // namespace

namespace {

// Counts the lines logged (through the default logger, while it lives) that hold `text`.
class LoggedLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LoggedLines(std::string text) : text_(std::move(text)) {}
  int count() {
    std::lock_guard lock(countMutex_);
    return count_;
  }
  bool waitFor(int count) {
    std::unique_lock lock(countMutex_);
    return counted_.wait_for(lock, std::chrono::minutes(2), [&] { return count_ >= count; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos) return;
    std::lock_guard lock(countMutex_);
    ++count_;
    counted_.notify_all();
  }
  void flush_() override {}

 private:
  std::string text_;
  std::mutex countMutex_;
  std::condition_variable counted_;
  int count_ = 0;
};

struct LogWatch {
  std::shared_ptr<LoggedLines> lines;
  spdlog::level::level_enum level = spdlog::default_logger()->level();
  explicit LogWatch(std::string text) : lines(std::make_shared<LoggedLines>(std::move(text))) {
    spdlog::default_logger()->sinks().push_back(lines);
    spdlog::default_logger()->set_level(std::min(level, spdlog::level::info));
  }
  ~LogWatch() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
    spdlog::default_logger()->set_level(level);
  }
};

}  // namespace

// A references document that cannot be read names nothing for the sweeps: it is kept aside
// (under a name of its own when an earlier one is there), the names come back from the copy kept
// before the last change, and no sweep removes anything while a document kept aside is there,
// however often the service starts. A previous copy the file system gives no second name for is
// a copy of its own; one that cannot be made at all is logged and the change goes on.
TEST_F(ImageStoreTest, AReferencesDocumentThatCannotBeReadRemovesNothing) {
  const auto refs = data / "content" / "references.json";
  const auto prev = data / "content" / "references.json.prev";
  const auto aside = data / "content" / "references.json.unreadable";
  const auto blobs = data / "content" / "blobs" / "sha256";
  auto blobCount = [&] { return std::distance(fs::directory_iterator(blobs), fs::directory_iterator()); };
  static int (*const noSecondNames)(const char*, const char*) = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool restored;  // from the previous copy
    fs::path keptAs;  // where the unreadable document is kept aside; empty: nowhere
    std::function<void()> whileBIsLoaded = [] {};
    const char* loggedAtB = nullptr;
  };
  auto cut = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  const auto aside2 = data / "content" / "references.json.unreadable.2";
  const Case cases[] = {
      {"empty", [&] { fs::resize_file(refs, 0); }, true, aside},
      {"zeros", [&] { const auto n = fs::file_size(refs); fs::resize_file(refs, 0); fs::resize_file(refs, n); }, true, aside},
      {"torn", [&] { cut(refs); }, true, aside},
      {"no object", [&] { std::ofstream(refs) << "[]"; }, true, aside},
      {"missing", [&] { fs::remove(refs); }, true, {}},
      {"torn, no previous copy", [&] { cut(refs); fs::remove(prev); }, false, aside},
      {"torn, and the previous copy too", [&] { cut(refs); cut(prev); }, false, aside},
      {"missing, previous copy torn", [&] { fs::remove(refs); cut(prev); }, false, aside},
      {"torn, an earlier one kept aside", [&] { cut(refs); std::ofstream(aside) << "{"; }, true, aside2},
      {"torn, the previous copy made without second names", [&] { cut(refs); }, true, aside,
       [] { detail::durableCalls().link = noSecondNames; }},
      {"torn, its previous copy could not be made", [&] { cut(refs); }, false, aside,
       [&] { detail::durableCalls().link = noSecondNames; fs::create_directories(prev); }, "cannot keep the previous copy of"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    ImageStore(data).load(writeLayout({{makeTar({{"a", 'f', "a"}}), kLayer}}, "a"));
    fs::remove_all(root.path() / "layout");
    const auto beforeB = slurp(refs);
    {
      LogWatch log(c.loggedAtB ? c.loggedAtB : "cannot keep the previous copy of");
      c.whileBIsLoaded();
      ImageStore(data).load(writeLayout({{makeTar({{"b", 'f', "b"}}), kLayer}}, "b"));
      detail::durableCalls() = {};
      EXPECT_EQ(log.lines->count(), c.loggedAtB ? 1 : 0) << c.what;
    }
    fs::remove_all(root.path() / "layout");
    if (!c.loggedAtB) {
      ASSERT_EQ(slurp(prev), beforeB) << c.what;  // the document before "b" was loaded
      EXPECT_NE(slurp(refs).find("library/b:latest"), std::string::npos) << c.what;
    }
    std::ofstream(blobs / oci::digestHex(oci::sha256Digest("left"))) << "left";  // what a sweep would take
    const auto held = blobCount();
    c.spoil();
    const auto unreadable = fs::exists(refs) ? slurp(refs) : fs::exists(prev) ? slurp(prev) : std::string();
    {
      LogWatch log(c.restored ? "restored it from " + prev.string() : "it is kept as " + c.keptAs.string());
      ImageStore store(data);
      EXPECT_EQ(blobCount(), held) << c.what;
      if (c.restored) {
        EXPECT_EQ(names(store), (std::set<std::string>{"docker.io/library/a:latest"})) << c.what;
        EXPECT_EQ(json::parse(slurp(refs)), json::parse(beforeB)) << c.what;
      } else {
        EXPECT_TRUE(store.list().empty()) << c.what;
      }
      EXPECT_EQ(log.lines->count(), 1) << c.what;
      // Neither a removal nor a prune of this run takes what looks unused.
      store.cleanupOrphanedBlobs();
      if (c.restored) store.remove("a", true);
      EXPECT_EQ(blobCount(), held) << c.what;
    }
    // A document kept aside holds every sweep, start after start, until it is gone; it stays
    // as it was found.
    if (!c.keptAs.empty()) {
      for (int start = 0; start < 2; ++start) {
        ImageStore{data};
        EXPECT_EQ(blobCount(), held) << c.what << ", start " << start;
      }
      EXPECT_EQ(slurp(c.keptAs), unreadable) << c.what;
      for (const auto& e : fs::directory_iterator(data / "content"))
        if (e.path().filename().string().starts_with("references.json.unreadable")) fs::remove_all(e.path());
    }
    // The next start sweeps again once the names are whole.
    ImageStore{data};
    EXPECT_LT(blobCount(), held) << c.what;
  }
}

// A snapshot is kept by what names it, whatever its record says: an image, a snapshot standing
// on it, a container.
TEST_F(ImageStoreTest, ASnapshotWithATornRecordStaysWhileSomethingNamesIt) {
  auto image = ImageStore(data).load(writeLayout({{makeTar({{"f", 'f', "x"}}), kLayer}}, "app")).at(0);
  const auto named = data / "snapshots" / oci::digestHex(image.digest());
  const auto base = data / "snapshots" / std::string(64, 'a');       // below the named one
  const auto inUse = data / "snapshots" / std::string(64, 'c');      // a container's
  const auto unused = data / "snapshots" / std::string(64, 'd');
  for (const auto& dir : {named, base, inUse, unused}) {
    fs::create_directories(dir);
    ext4::makeEmptyImage(dir / "snapshot", 0, root.path() / "templates");
    std::ofstream(dir / "snapshot-info") << "{\"source\": \"snap";  // torn
  }
  fs::remove(named / "snapshot");
  ext4::makeUpperImage(named / "snapshot", base / "snapshot", root.path() / "templates", false);
  writeContainer(data, "user", inUse / "snapshot");
  ImageStore store(data);
  for (const auto& dir : {named, base, inUse}) EXPECT_TRUE(fs::exists(dir / "snapshot")) << dir;
  EXPECT_FALSE(fs::exists(unused));
}

// Two images with one shared layer, each with a snapshot (made by hand: unpack needs root),
// and a container of the second.
TEST_F(ImageStoreTest, RemovalTakesWhatNoImageOrContainerUses) {
  const std::string shared = makeTar({{"base", 'f', "shared"}});
  const std::string mediaType = "application/vnd.oci.image.layer.v1.tar";
  auto loadImage = [&](const std::string& own, const std::string& name) {
    auto image = ImageStore(data).load(writeLayout({{shared, mediaType}, {makeTar({{"own", 'f', own}}), mediaType}}, name)).at(0);
    fs::remove_all(root.path() / "layout");
    return image;
  };
  auto a = loadImage("a", "a");
  auto b = loadImage("b", "b");
  auto blob = [&](const std::string& bytes) { return data / "content" / "blobs" / "sha256" / oci::digestHex(oci::sha256Digest(bytes)); };
  auto snapshotOf = [&](const ImageRecord& image) { return data / "snapshots" / oci::digestHex(image.digest()); };
  for (const auto& image : {a, b}) {
    fs::create_directories(snapshotOf(image));
    std::ofstream(snapshotOf(image) / "snapshot") << std::string(4096, 's');
  }
  // What earlier runs left: a snapshot and a blob of no image, and a snapshot only a container uses.
  const auto orphan = data / "snapshots" / std::string(64, 'b');
  const auto containerOnly = data / "snapshots" / std::string(64, 'c');
  for (const auto& dir : {orphan, containerOnly}) fs::create_directories(dir);
  std::ofstream(blob("left")) << "left";
  writeContainer(data, "old", containerOnly / "snapshot");

  ImageStore store(data);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(blob("left")));
  EXPECT_TRUE(fs::exists(containerOnly));
  EXPECT_EQ(names(store), (std::set<std::string>{"docker.io/library/a:latest", "docker.io/library/b:latest"}));

  store.remove("a", true);
  EXPECT_FALSE(fs::exists(snapshotOf(a)));
  EXPECT_FALSE(fs::exists(blob(makeTar({{"own", 'f', "a"}}))));
  EXPECT_FALSE(fs::exists(data / "content" / "blobs" / "sha256" / oci::digestHex(a.digest())));
  EXPECT_TRUE(fs::exists(blob(shared)));  // b still uses it
  EXPECT_TRUE(fs::exists(snapshotOf(b)));

  // An image a container runs from loses its name; its snapshot and content stay until the
  // container goes.
  writeContainer(data, "user", snapshotOf(b) / "snapshot", b.descriptor);
  store.remove("b", true);
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(fs::exists(snapshotOf(b) / "snapshot"));
  EXPECT_TRUE(fs::exists(blob(shared)));
  EXPECT_TRUE(fs::exists(blob(makeTar({{"own", 'f', "b"}}))));
  fs::remove_all(data / "containers" / "user");
  store.release((snapshotOf(b) / "snapshot").string());
  EXPECT_FALSE(fs::exists(snapshotOf(b)));
  EXPECT_TRUE(fs::exists(containerOnly));  // its container is still there

  fs::remove_all(data / "containers");
  store.release((containerOnly / "snapshot").string());
  EXPECT_TRUE(fs::is_empty(data / "snapshots"));
  EXPECT_TRUE(fs::is_empty(data / "content" / "blobs" / "sha256"));
}

// The service's own images (hidden from image lists) count nowhere; what a listed image
// shares with them counts, and a listed name for their content makes all of it count.
TEST_F(ImageStoreTest, HiddenImagesCountNowhereInTheDiskUsage) {
  const std::string shared = makeTar({{"base", 'f', "shared"}});
  const std::string own = makeTar({{"own", 'f', "system"}});
  const std::string mediaType = "application/vnd.oci.image.layer.v1.tar";
  const std::string system = "localhost/hostservice-builder:latest";
  auto app = ImageStore(data).load(writeLayout({{shared, mediaType}}, "app")).at(0);
  fs::remove_all(root.path() / "layout");
  auto builder = ImageStore(data).load(writeLayout({{shared, mediaType}, {own, mediaType}}, system)).at(0);
  auto blob = [&](const std::string& digest) { return data / "content" / "blobs" / "sha256" / oci::digestHex(digest); };
  auto snapshot = [&](const ImageRecord& image) { return data / "snapshots" / oci::digestHex(image.digest()); };
  for (const auto& image : {app, builder}) {
    fs::create_directories(snapshot(image));
    std::ofstream(snapshot(image) / "snapshot") << std::string(8192, 's');
  }
  ImageStore store(data);
  const auto all = store.diskUsage({"app"});
  const std::uint64_t systemOnly = fs::file_size(blob(oci::sha256Digest(own))) + fs::file_size(blob(builder.digest())) +
                                   allocatedBytes(snapshot(builder));
  const std::set<std::string> hidden{system, "localhost/hostservice-init:latest"};

  struct Case {
    std::string what;
    std::set<std::string> active;
    std::uint64_t count, activeCount, size, reclaimable;
  };
  const std::vector<Case> cases = {
      {"nothing active", {}, 1, 0, all.totalSize - systemOnly, all.totalSize - systemOnly},
      {"the listed image active", {"app"}, 1, 1, all.totalSize - systemOnly, 0},
      {"a hidden image named active", {system}, 1, 0, all.totalSize - systemOnly, all.totalSize - systemOnly},
  };
  EXPECT_EQ(all.totalCount, 2u);
  EXPECT_EQ(all.reclaimableSize, systemOnly);
  for (const auto& c : cases) {
    auto usage = store.diskUsage(c.active, hidden);
    EXPECT_EQ(usage.totalCount, c.count) << c.what;
    EXPECT_EQ(usage.activeCount, c.activeCount) << c.what;
    EXPECT_EQ(usage.totalSize, c.size) << c.what;
    EXPECT_EQ(usage.reclaimableSize, c.reclaimable) << c.what;
  }
  store.tag(system, "mine");
  auto named = store.diskUsage({"app"}, hidden);
  EXPECT_EQ(named.totalCount, 2u);
  EXPECT_EQ(named.totalSize, all.totalSize);
  EXPECT_EQ(named.reclaimableSize, systemOnly);
}

TEST_F(ImageStoreTest, BlobsWaitForAStoreInProgress) {
  auto image = ImageStore(data).load(writeLayout({{makeTar({{"f", 'f', "x"}}), "application/vnd.oci.image.layer.v1.tar"}}, "app")).at(0);
  ImageStore store(data);
  auto manifest = data / "content" / "blobs" / "sha256" / oci::digestHex(image.digest());
  {
    auto storing = store.keepNewContent();
    store.remove("app", true);
    EXPECT_TRUE(fs::exists(manifest));
  }
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(fs::is_empty(data / "content" / "blobs" / "sha256"));
}

// A layout may leave out blobs the store holds (a build's result leaves out its base image's
// layers), never one it lacks: such a load names no image.
TEST_F(ImageStoreTest, ALayoutLeavesOutOnlyBlobsTheStoreHolds) {
  const auto layer = makeTar({{"f", 'f', "x"}});
  auto layout = writeLayout({{layer, kLayer}}, "app");
  fs::remove(layout / "blobs" / "sha256" / oci::digestHex(oci::sha256Digest(layer)));
  ImageStore store(data);
  std::string message;
  EXPECT_EQ(codeOf([&] { store.load(layout); }, &message), ErrorCode::invalidArgument);
  EXPECT_NE(message.find("blob " + oci::sha256Digest(layer)), std::string::npos) << message;
  EXPECT_TRUE(store.list().empty());
  store.putBlob(layer);
  EXPECT_EQ(store.load(layout).at(0).reference, "docker.io/library/app:latest");
}

// An index image a container is made from keeps its index while anything of the container
// names it: the hold from unpack until its record is written, its record in either copy. A
// record that cannot be read keeps everything: what it uses is not known.
TEST_F(ImageStoreTest, AContainersImageStaysWhileItsCreateOrItsRecordNamesIt) {
  auto layout = writeLayout({{makeTar({{"f", 'f', "x"}}), kLayer}}, "app", true);
  ImageStore store(data);
  auto image = store.load(layout).at(0);
  ASSERT_EQ(image.descriptor["mediaType"], kIndex);
  const auto blobs = data / "content" / "blobs" / "sha256";
  const auto index = blobs / oci::digestHex(image.digest());
  const auto snapshot = data / "snapshots" / oci::digestHex(store.manifestDigest(image, {"linux", "amd64"})) / "snapshot";
  {
    auto held = store.holdSnapshot(image, {"linux", "amd64"});
    store.remove("app", true);
    EXPECT_TRUE(fs::exists(index));
  }
  store.cleanupOrphanedBlobs();
  EXPECT_FALSE(fs::exists(index));

  // Rewritten in place, as on a full host: the record is its second copy.
  image = store.load(layout).at(0);
  writeContainer(data, "c", snapshot, image.descriptor);
  const auto record = data / "containers" / "c" / "config.json";
  writeRecordFile(record, readFile(record));
  const auto bytes = readFile(record);
  const auto copy = inPlaceRecordWrite(bytes, *lastWholeRecord(bytes));
  {
    std::fstream out(record, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(copy.offset));
    out.write(copy.bytes.data(), static_cast<std::streamsize>(copy.bytes.size()));
  }
  store.remove("app", true);
  EXPECT_TRUE(fs::exists(index));

  std::ofstream(record) << "{ torn";
  store.putBlob("left");
  EXPECT_EQ(codeOf([&] { store.cleanupOrphanedBlobs(); }), ErrorCode::internalError);
  EXPECT_TRUE(fs::exists(index));
  EXPECT_TRUE(fs::exists(blobs / oci::digestHex(oci::sha256Digest("left"))));
  fs::remove_all(data / "containers" / "c");
  store.cleanupOrphanedBlobs();
  EXPECT_TRUE(fs::is_empty(blobs));
}

// Records name snapshots relative to the data directory, those of older versions by the path it
// had then: either keeps its snapshot when the directory is reached by another path.
TEST_F(ImageStoreTest, ContainersKeepTheirSnapshotsWhereverTheDataDirectoryIsReachedFrom) {
  const std::string older(64, 'a'), newer(64, 'b');
  for (const auto& hex : {older, newer}) {
    fs::create_directories(data / "snapshots" / hex);
    std::ofstream(data / "snapshots" / hex / "snapshot") << "image";
  }
  writeContainer(data, "old", "/before/data/snapshots/" + older + "/snapshot");
  writeContainer(data, "new", "snapshots/" + newer + "/snapshot");
  fs::create_directory_symlink(data, root.path() / "link");
  ImageStore store(root.path() / "link");
  for (const auto& hex : {older, newer}) EXPECT_TRUE(fs::exists(data / "snapshots" / hex / "snapshot")) << hex;
  fs::remove_all(data / "containers");
  store.cleanupOrphanedBlobs();
  EXPECT_TRUE(fs::is_empty(data / "snapshots"));
}

// A name given to other content leaves the image it named dangling, unless another name keeps
// it; naming a dangling image ends its dangling form.
TEST_F(ImageStoreTest, AMovedReferenceLeavesTheOlderImageDangling) {
  const std::string mediaType = "application/vnd.oci.image.layer.v1.tar";
  ImageStore store(data);
  auto load = [&](const std::string& content, const std::string& name) {
    auto image = store.load(writeLayout({{makeTar({{"f", 'f', content}}), mediaType}}, name)).at(0);
    fs::remove_all(root.path() / "layout");
    return image;
  };
  auto first = load("1", "app:1");
  EXPECT_EQ(load("1", "app:1").digest(), first.digest());  // the same content: nothing changes
  EXPECT_EQ(names(store), std::set<std::string>{"docker.io/library/app:1"});

  auto second = load("2", "app:1");
  const auto firstDangling = "untagged@" + first.digest();
  EXPECT_EQ(names(store), (std::set<std::string>{"docker.io/library/app:1", firstDangling}));

  store.tag(firstDangling, "app:old");
  EXPECT_EQ(names(store), (std::set<std::string>{"docker.io/library/app:1", "docker.io/library/app:old"}));

  store.tag("app:1", "app:old");  // the first image loses its last name again
  store.tag("app:1", "app:2");    // a new name takes nothing from anyone
  EXPECT_EQ(names(store), (std::set<std::string>{"docker.io/library/app:1", "docker.io/library/app:2",
                                                 "docker.io/library/app:old", firstDangling}));
  load("3", "app:2");  // the second image keeps two names: not dangling
  EXPECT_EQ(names(store).count("untagged@" + second.digest()), 0u);
  EXPECT_EQ(ImageStore(data).get(firstDangling).digest(), first.digest());  // kept across a restart
}

namespace {

// Every entry of an image but its directories' sizes and times: type and mode, owner, size,
// content digest or link target, extended attributes, link count and modification time.
std::map<std::string, std::string> listing(const fs::path& image) {
  ext4::Reader reader(image);
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const auto& entry : reader.list(dir)) {
      auto path = (dir == "/" ? "/" : dir + "/") + entry.name;
      auto inode = reader.stat(path, false).inode;
      std::ostringstream line;
      line << std::oct << inode.mode << std::dec << " " << inode.uid << ":" << inode.gid;
      if (!inode.isDirectory())
        line << " size " << inode.size << " links " << inode.linksCount << " mtime " << inode.mtime;
      if (inode.isRegular()) line << " " << oci::sha256Digest(reader.readFrom(path));
      if (inode.isSymlink()) line << " -> " << reader.readLink(path);
      for (const auto& [name, value] : reader.extendedAttributes(path)) line << " " << name << "=" << value;
      out[path] = line.str();
      if (inode.isDirectory()) walk(path);
    }
  };
  walk("/");
  return out;
}

std::string uuidOf(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(1024 + 0x68);
  std::string uuid(16, '\0');
  in.read(uuid.data(), 16);
  return uuid;
}

std::string tarBytes(const fs::path& dir, const std::string& name,
                     const std::function<void(hostlibs_test::TarWriter&)>& fill, bool gzip) {
  auto file = dir / name;
  {
    hostlibs_test::TarWriter tar(file, gzip ? hostlibs_test::TarWriter::Filter::gzip : hostlibs_test::TarWriter::Filter::none);
    fill(tar);
    tar.finish();
  }
  return slurp(file);
}

}  // namespace

namespace {

// Holds an unpack in its first progress report, made while its snapshot's unpack lock is held,
// until opened.
class UnpackGate {
 public:
  ProgressHandler handler() {
    return [this](const std::vector<ProgressEvent>&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return opened_; });
    };
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, opened_ = false;
};


}  // namespace

// While one image's unpack is under way, another image's unpack goes on and ends; a second
// unpack of the same image, and one of an image that stands on it, wait for it and use what it
// made: the image is unpacked once.
TEST_F(ImageStoreTest, AnUnpackHoldsUpOnlyUnpacksOfItsOwnSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a snapshot";
  const Platform amd64{"linux", "amd64"};
  const std::string plain = "application/vnd.oci.image.layer.v1.tar";
  const auto baseLayer = makeTar({{"etc", 'd'}, {"etc/base", 'f', "base"}});
  ImageStore store(data);
  auto held = store.load(writeLayout({{baseLayer, plain}}, "held")).at(0);
  auto other = store.load(writeLayout({{makeTar({{"other", 'f', "other"}}), plain}}, "other")).at(0);
  auto above = store.load(writeLayout({{baseLayer, plain}, {makeTar({{"etc/above", 'f', "above"}}), plain}}, "above")).at(0);
  const auto heldHex = oci::digestHex(store.manifestDigest(held, amd64));
  LogWatch waits("snapshot sha256:" + heldHex + ": waiting for its unpack under way");

  UnpackGate gate;
  auto first = std::async(std::launch::async, [&] { return store.unpack(held, amd64, gate.handler()); });
  if (!gate.waitEntered()) {
    gate.open();
    FAIL() << "the unpack never reported";
  }
  // Every wait below ends, and the gate opens before any unpack is waited for, as it fails too.
  auto meanwhile = std::async(std::launch::async, [&] { return store.unpack(other, amd64); });
  const bool otherEnded = meanwhile.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  ProgressTally again;
  auto second = std::async(std::launch::async, [&] { return store.unpack(held, amd64, again.handler()); });
  auto standing = std::async(std::launch::async, [&] { return store.unpack(above, amd64); });
  const bool bothWait = waits.lines->waitFor(2);
  const bool secondWaited = second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  gate.open();
  EXPECT_TRUE(otherEnded) << "another image's unpack waits for the one under way";
  EXPECT_TRUE(fs::is_regular_file(meanwhile.get().source));
  EXPECT_TRUE(bothWait) << "the same image's unpack and one standing on it do not wait for it";
  EXPECT_TRUE(secondWaited);
  const auto made = first.get();
  EXPECT_EQ(second.get().source, made.source);
  EXPECT_EQ(again.batches, 0);  // found made: nothing done, nothing to report
  EXPECT_EQ(ext4::lowerOf(standing.get().source), fs::path(made.source));
  std::string output;
  EXPECT_TRUE(ext4::checkedSound(made.source, output)) << output;
  EXPECT_TRUE(listing(made.source).count("/etc/base"));
}

// What the unpack route reads besides blobs by digest: a file of the content store or the
// snapshots, never one outside them, however the path gets there.
TEST_F(ImageStoreTest, OnlyFilesOfTheStoreAreTakenForIt) {
  ImageStore store(data);
  auto image = store.load(writeLayout({{makeTar({{"f", 'f', "x"}}), kLayer}}, "app")).at(0);
  const auto blob = store.blobPath(store.manifest(image, Platform{"linux", "amd64"})["layers"][0]["digest"]);
  fs::create_directory_symlink(root.path(), data / "content" / "out");
  std::ofstream(root.path() / "outside") << "x";
  fs::create_directory_symlink(data, root.path() / "link");
  const struct {
    std::string path;
    bool taken;
  } cases[] = {
      {blob.string(), true},
      {(root.path() / "link" / fs::relative(blob, data)).string(), true},
      {(data / "snapshots" / "x" / "snapshot").string(), true},
      {(root.path() / "outside").string(), false},
      {"/etc/passwd", false},
      {(data / "content" / ".." / ".." / "outside").string(), false},
      {(data / "content" / "out" / "outside").string(), false},  // a link out of the store
      {(data / "content").string(), false},
      {data.string(), false},
      {fs::relative(blob).string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.taken) {
      EXPECT_NO_THROW(store.storeFile(c.path));
    } else {
      std::string message;
      EXPECT_EQ(codeOf([&] { store.storeFile(c.path); }, &message), ErrorCode::invalidArgument);
      EXPECT_NE(message.find("outside the image store"), std::string::npos) << message;
    }
  }
}

TEST_F(ImageStoreTest, AnImageOverAnUnpackedBaseIsItsSnapshotPlusTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a snapshot";
  const Platform amd64{"linux", "amd64"};
  auto base = tarBytes(root.path(), "base.tar", [](auto& t) {
    t.dir("etc").file("etc/passwd", "root:x:0:0\n", 0644).file("etc/shadow", "secret", 0640, 0, 42);
    t.dir("opt", 0750).file("opt/old", "old").dir("opt/sub").file("opt/sub/deep", "deep");
    t.dir("bin").file("bin/tool", "#!/bin/sh\n", 04755, 0, 0, 1600000000, {{"security.capability", std::string("\x01\x00\x00\x02", 4)}});
    t.hardlink("bin/tool2", "bin/tool").symlink("bin/sh", "tool").dir("var").file("var/gone", "g").fifo("var/pipe");
    t.device("var/null", false, 1, 3).file("var/replaced", "before", 0600, 1000, 1000);
  }, true);
  auto top = tarBytes(root.path(), "top.tar", [](auto& t) {
    t.file("opt/early", "early").file("var/.wh.gone", "").file("opt/.wh..wh..opq", "").file("opt/new", "new", 0700, 7, 8);
    t.file("var/replaced", "after, longer", 0644, 1001, 1001).hardlink("var/tool3", "bin/tool");
    t.dir("home").dir("home/app", 0700).file("home/app/big", std::string(3 << 20, 'x'), 0600, 1000, 1000);
    t.file("etc/user", "u", 0644, 0, 0, 1700000000, {{"user.note", "kept"}});
  }, false);
  const std::string gz = "application/vnd.oci.image.layer.v1.tar+gzip", plain = "application/vnd.oci.image.layer.v1.tar";

  // Made both ways: over the base's snapshot in one store, from all layers in another.
  ImageStore store(data);
  auto baseImage = store.load(writeLayout({{base, gz}}, "base")).at(0);
  auto baseSnapshot = store.unpack(baseImage, amd64);
  auto child = store.load(writeLayout({{base, gz}, {top, plain}}, "child")).at(0);
  ProgressTally progress;
  auto derived = store.unpack(child, amd64, progress.handler());
  progress.expectComplete(2, static_cast<std::int64_t>(base.size() + top.size()));
  auto wholeData = root.path() / "whole";
  ImageStore wholeStore(wholeData);
  auto whole = wholeStore.unpack(wholeStore.load(writeLayout({{base, gz}, {top, plain}}, "child")).at(0), amd64);

  EXPECT_NE(uuidOf(whole.source), uuidOf(baseSnapshot.source));
  auto expected = listing(whole.source);
  EXPECT_FALSE(expected.count("/var/gone"));
  EXPECT_FALSE(expected.count("/opt/old"));
  EXPECT_TRUE(expected.count("/opt/new"));
  EXPECT_TRUE(expected.count("/opt/early"));
  EXPECT_NE(expected["/bin/tool"].find("links 3"), std::string::npos) << expected["/bin/tool"];
  // Over the base's snapshot the new layer holds what it adds, as a container's overlay shows
  // it: the file a new hard link names is copied up, and its name below stays the lower file.
  auto layered = expected;
  for (const auto* name : {"/bin/tool", "/bin/tool2", "/var/tool3"}) {
    auto& line = layered[name];
    line.replace(line.find("links 3"), 7, "links 2");
  }
  EXPECT_EQ(ext4::lowerOf(derived.source), fs::path(baseSnapshot.source));
  EXPECT_EQ(listing(derived.source), layered);
  std::string output;
  EXPECT_TRUE(ext4::checkedSound(derived.source, output)) << output;
  EXPECT_FALSE(ext4::balloonOf(derived.source));
  EXPECT_LT(ext4::heldOnHost(derived.source), 5ull << 20);  // the 3 MiB file, not the base
  EXPECT_FALSE(fs::exists(fs::path(derived.source).parent_path() / "mount"));

  // The base's snapshot stays while the derived one stands on it, and goes with it.
  store.remove("base", true);
  EXPECT_TRUE(fs::exists(baseSnapshot.source));
  EXPECT_EQ(listing(derived.source), layered);
  store.remove("child", true);
  EXPECT_FALSE(fs::exists(derived.source));
  EXPECT_FALSE(fs::exists(baseSnapshot.source));

  // A named base not yet unpacked is unpacked first.
  auto third = root.path() / "third";
  ImageStore fresh(third);
  auto freshBase = fresh.load(writeLayout({{base, gz}}, "base")).at(0);
  auto freshChild = fresh.load(writeLayout({{base, gz}, {top, plain}}, "child")).at(0);
  auto made = fresh.unpack(freshChild, amd64);
  auto baseDir = third / "snapshots" / oci::digestHex(fresh.manifestDigest(freshBase, amd64));
  ASSERT_TRUE(fs::exists(baseDir / "snapshot"));
  EXPECT_EQ(ext4::lowerOf(made.source), baseDir / "snapshot");
  EXPECT_EQ(listing(made.source), layered);

  // A torn record of a snapshot over a whole base is written again, the snapshot kept; over a
  // base that is gone the snapshot is made again.
  auto inodeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ::ino_t(0);
  };
  const auto madeInode = inodeOf(made.source);
  std::ofstream(fs::path(made.source).parent_path() / "snapshot-info").flush();
  EXPECT_EQ(inodeOf(fresh.unpack(freshChild, amd64).source), madeInode);
  fs::remove_all(baseDir);
  std::ofstream(fs::path(made.source).parent_path() / "snapshot-info").flush();
  auto remadeChild = fresh.unpack(freshChild, amd64);
  EXPECT_NE(inodeOf(remadeChild.source), madeInode);
  EXPECT_TRUE(fs::exists(baseDir / "snapshot"));
  EXPECT_EQ(listing(remadeChild.source), layered);

  // Where containers' roots cannot be overlays: a copy of the base's snapshot with the rest.
  {
    auto copied = root.path() / "copied";
    ImageStore store(copied);
    SnapshotInfo baseSnapshot, derived;
    {
      runtime::detail::RootOverlayRefusalForTesting refused(std::optional<std::string>("refused"));
      baseSnapshot = store.unpack(store.load(writeLayout({{base, gz}}, "base")).at(0), amd64);
      derived = store.unpack(store.load(writeLayout({{base, gz}, {top, plain}}, "child")).at(0), amd64);
    }
    EXPECT_EQ(uuidOf(derived.source), uuidOf(baseSnapshot.source));
    EXPECT_EQ(ext4::lowerOf(derived.source), std::nullopt);
    EXPECT_EQ(listing(derived.source), expected);
    EXPECT_TRUE(ext4::balloonOf(derived.source));
    store.remove("base", true);
    EXPECT_FALSE(fs::exists(baseSnapshot.source));
    EXPECT_EQ(listing(derived.source), expected);
  }

  // A base that is not as an unpack leaves it: the image is made from all its layers. One
  // without its balloon serves still: the new layer stands on it and never writes it.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    bool standsOnIt;
  } unusual[] = {
      {"marked with errors", [](const fs::path& image) { ext4::markErrors(image, true); }, false},
      {"without its balloon", [](const fs::path& image) { ext4::releaseBalloon(image); }, true},
  };
  for (const auto& c : unusual) {
    auto other = root.path() / c.what;
    ImageStore spoilt(other);
    auto spoiltBase = spoilt.unpack(spoilt.load(writeLayout({{base, gz}}, "base")).at(0), amd64);
    c.spoil(spoiltBase.source);
    auto remade = spoilt.unpack(spoilt.load(writeLayout({{base, gz}, {top, plain}}, "child")).at(0), amd64);
    EXPECT_NE(uuidOf(remade.source), uuidOf(spoiltBase.source)) << c.what;
    EXPECT_EQ(ext4::lowerOf(remade.source).has_value(), c.standsOnIt) << c.what;
    EXPECT_EQ(listing(remade.source), c.standsOnIt ? layered : expected) << c.what;
  }
}

// A layer whose tar breaks off fails its unpack as a refused layer, whichever way would take it;
// one that is not its digest fails naming its blob and is stored again by the next load.
TEST_F(ImageStoreTest, AnUnpackChecksTheStoredLayersItReads) {
  const Platform amd64{"linux", "amd64"};
  for (const auto& c : hostile_layers::hostileCases(root.path() / "host")) {
    if (!c.afterwards) continue;
    SCOPED_TRACE(c.what);
    const auto file = hostile_layers::layerFiles(c, root.path(), "spoilt").back();
    ImageStore store(data);
    auto image = store.load(writeLayout({{slurp(file), kLayer}}, "spoilt")).at(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string message;
      EXPECT_EQ(codeOf([&] { store.unpack(image, amd64); }, &message), ErrorCode::invalidArgument);
      EXPECT_TRUE(message.starts_with("cannot apply layer ")) << message;
      EXPECT_NE(message.find(c.fails), std::string::npos) << message;
    }
    EXPECT_TRUE(!fs::exists(data / "tmp") || fs::is_empty(data / "tmp"));
  }

  // A plain layer whose file data has one byte changed is written as it is, then found out.
  const auto layer = makeTar({{"f", 'f', std::string(700 << 10, 'x')}});
  const auto layout = writeLayout({{layer, kLayer}}, "app");
  ImageStore store(data);
  auto image = store.load(layout).at(0);
  const auto blob = data / "content" / "blobs" / "sha256" / oci::digestHex(oci::sha256Digest(layer));
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300 << 10);
    f.put('y');
  }
  std::string message;
  EXPECT_EQ(codeOf([&] { store.unpack(image, amd64); }, &message), ErrorCode::internalError);
  EXPECT_EQ(message, "blob " + oci::sha256Digest(layer) +
                         " does not match its digest: set aside, to be stored again by the next pull or load");
  EXPECT_FALSE(fs::exists(blob));
  store.load(layout);
  EXPECT_EQ(slurp(blob), layer);
  EXPECT_TRUE(fs::is_regular_file(store.unpack(image, amd64).source));
}
