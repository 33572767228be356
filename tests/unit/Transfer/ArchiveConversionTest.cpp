// Docker save archives to OCI layouts and back, read back by skopeo; names from archives never
// escape their directories, and every blob is stored under the digest of its own bytes.
#include <gtest/gtest.h>

#include <hostservice/oci/Digest.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "../BridgeImages/TestLogger.hpp"
#include "../Core/TestSupport.hpp"
#include "TransferTestSupport.hpp"
#include "Models/DecodingError.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Transfer/ContainerImageUtility.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
namespace CIU = ContainerImageUtility;
using Json = nlohmann::json;

using test::put;
using test::readAll;

std::string hexOf(const std::string& bytes) { return CIU::sha256Hex(bytes); }

// Runs the skopeo tool on an image reference and returns the raw manifest. The error stream is
// merged into the output so that a failed run shows its message in the test report. The target
// sits in single quotes for the shell and must not contain one itself.
std::string skopeo(const std::string& target) {
  auto command = "skopeo inspect --raw '" + target + "' 2>&1";
  std::string out;
  auto pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose returns the wait status, which is 0 only for a normal exit with code 0. EXPECT does not
  // stop the test, so the caller still gets the text that was read.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

// Gives each test its own temporary directory with the unpacked Docker archive in docker/ and the
// OCI layout in layout/. Tests write the first, call convert() and inspect the second. Neither
// directory exists until a test or a conversion creates it.
class ArchiveConversion : public ::testing::Test {
 protected:
  fs::path docker() const { return dir.path() / "docker"; }
  fs::path layout() const { return dir.path() / "layout"; }
  fs::path blobs() const { return layout() / "blobs" / "sha256"; }
  // Parsed from disk on each call, so a test sees the file as the latest conversion or its own
  // edit left it.
  Json index() const { return Json::parse(readAll(layout() / "index.json")); }
  Json manifestAt(std::size_t i) const {
    // A descriptor's digest reads "sha256:<hex>", and blob files are named by the hex part alone.
    // Dropping the first 7 characters gives the file name.
    return Json::parse(readAll(blobs() / index()["manifests"][i]["digest"].get<std::string>().substr(7)));
  }
  std::vector<std::string> convert() { return CIU::convertDockerTarToOCI(docker(), layout(), *log.logger); }

  test::TempDir dir;
  test::CapturedLog log;
};

// The list of diff_ids stays empty although tests pair this config with layers, so conversions
// that use it cannot depend on the two matching.
const std::string kConfig = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";

TEST_F(ArchiveConversion, DockerEntriesBecomeManifestsUnderRealDigests) {
  auto idA = std::string(64, 'a'), idB = std::string(64, 'b');
  put(docker() / (hexOf(kConfig) + ".json"), kConfig);
  put(docker() / idA / "layer.tar", "layer one");  // named by an ID, not by its digest
  put(docker() / idB / "layer.tar", "layer two");
  // Four entries cover the outcomes side by side: two are converted and two are skipped. The index
  // must therefore end up with two manifests, and the tag of the entry without a config must not
  // be returned.
  put(docker() / "manifest.json", Json::array({
      {{"Config", hexOf(kConfig) + ".json"}, {"RepoTags", {"one:1", "one:2"}}, {"Layers", {idA + "/layer.tar", idB + "/layer.tar"}}},
      {{"Config", hexOf(kConfig) + ".json"}, {"Layers", {idA + "/layer.tar"}}},             // shares a layer, no tags
      {{"Config", "missing.json"}, {"Layers", Json::array()}},                              // skipped with a warning
      {{"RepoTags", {"no-config:1"}}, {"Layers", Json::array()}},                           // skipped silently
  }).dump());

  EXPECT_EQ(convert(), (std::vector<std::string>{"one:1", "one:2"}));
  // The second conversion goes into the same layout. The index still has two manifests afterwards,
  // so a run replaces the index and does not append to it. The result has one list per converted
  // entry: the untagged entry keeps its place with an empty list, while skipped entries leave no
  // gap.
  EXPECT_EQ(CIU::convertDockerTarToOCIByEntry(docker(), layout(), *log.logger),
            (std::vector<std::vector<std::string>>{{"one:1", "one:2"}, {}}));
  EXPECT_EQ(readAll(layout() / "oci-layout").size(), 31u);
  auto idx = index();
  ASSERT_EQ(idx["manifests"].size(), 2u);
  // The descriptor carries the first tag. The second one, one:2, gets no manifest of its own and
  // reaches the caller through the returned list.
  EXPECT_EQ(idx["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "one:1");
  EXPECT_FALSE(idx["manifests"][1].contains("annotations"));
  auto layers = manifestAt(0)["layers"];
  EXPECT_EQ(layers[0]["digest"], "sha256:" + hexOf("layer one"));
  EXPECT_EQ(layers[1]["digest"], "sha256:" + hexOf("layer two"));
  EXPECT_EQ(layers[0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
  EXPECT_FALSE(manifestAt(0).contains("mediaType"));
  // Both entries name the same layer file, so their manifests must point to the same blob.
  EXPECT_EQ(manifestAt(1)["layers"][0]["digest"], layers[0]["digest"]);
  // The directory name is taken as the claimed digest. A wrong claim is logged and the blob goes
  // under its real digest, which is why no blob named idA may exist below.
  EXPECT_TRUE(log.contains("Blob digest mismatch: expected " + idA + ", got " + hexOf("layer one")));
  // This entry has no tags, so nothing stands between "Skipping" and the colon.
  EXPECT_TRUE(log.contains("Skipping : config missing.json missing from archive"));
  EXPECT_FALSE(fs::exists(blobs() / idA));
  // Every blob file carries its own digest.
  for (const auto& entry : fs::directory_iterator(blobs()))
    EXPECT_EQ(hexOf(readAll(entry.path())), entry.path().filename().string());
}

TEST_F(ArchiveConversion, LayersAreTypedByTheirBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the literals; a plain C string would end at the first
  // one and cut the gzip sample to three bytes. Gzip and zstd are told apart by their leading
  // bytes, and bytes of other kinds, bzip2 and the empty layer included, get the plain tar type.
  struct Case {
    std::string bytes;
    std::string mediaType;
  } cases[] = {
      {"\x1f\x8b\x08\x00gzip"s, "application/vnd.oci.image.layer.v1.tar+gzip"},
      {"\x28\xb5\x2f\xfdzstd"s, "application/vnd.oci.image.layer.v1.tar+zstd"},
      {"BZh91AY"s, "application/vnd.oci.image.layer.v1.tar"},
      {"file\0\0\0\0"s, "application/vnd.oci.image.layer.v1.tar"},
      {""s, "application/vnd.oci.image.layer.v1.tar"},
  };
  put(docker() / (hexOf(kConfig) + ".json"), kConfig);
  Json layerNames = Json::array();
  // Each layer lies in a directory named by its position, such as "2/layer.tar", so neither the
  // path nor the file name hints at the type or the digest.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto name = std::to_string(i) + "/layer.tar";
    put(docker() / name, cases[i].bytes);
    layerNames.push_back(name);
  }
  put(docker() / "manifest.json",
      Json::array({{{"Config", hexOf(kConfig) + ".json"}, {"RepoTags", {"typed:1"}}, {"Layers", layerNames}}}).dump());
  convert();
  auto layers = manifestAt(0)["layers"];
  // An assertion that stops the test: the loop below indexes the layers by case number, and layer
  // order must follow the order in the archive's manifest.
  ASSERT_EQ(layers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(layers[i]["digest"], "sha256:" + hexOf(cases[i].bytes)) << i;
    EXPECT_EQ(layers[i]["mediaType"], cases[i].mediaType) << i;
  }
}

TEST_F(ArchiveConversion, NamesFromTheArchiveStayInside) {
  // Placed next to docker/, so "../outside.tar" really leads to an existing file and the refusal
  // cannot come from a missing one.
  auto outside = dir.path() / "outside.tar";
  put(outside, "secret");
  auto id = std::string(64, 'c');
  auto config = hexOf(kConfig) + ".json";
  put(docker() / config, kConfig);
  put(docker() / id / "layer.tar", "good layer");
  // A regular file inside the archive, so it passes the file check and is refused for its blob
  // name alone.
  put(docker() / "a" / id / "layer.tar", "nested layer");
  fs::create_directories(docker() / "linked");
  // Three kinds of link are set up: a layer file that leads out of the archive, a config file that
  // stays inside, and a directory that stays inside. The last two show that a link is refused
  // wherever it points.
  fs::create_symlink(outside, docker() / "linked" / "layer.tar");
  fs::create_symlink(docker() / config, docker() / "config-link.json");
  fs::create_symlink(docker() / id, docker() / "dir-link");
  // Builds the text of a manifest.json with one tagged entry. The parameter config hides the outer
  // variable of that name.
  auto entry = [](const std::string& config, const std::vector<std::string>& layers) {
    return Json::array({{{"Config", config}, {"RepoTags", {"x:1"}}, {"Layers", layers}}}).dump();
  };
  // A refused or missing config or layer fails the whole conversion: an image short of a layer
  // would only fail when it runs.
  struct Case {
    std::string manifest;
    std::string reason;
  } refused[] = {
      {entry(config, {id + "/layer.tar", "../outside.tar"}), "layer ../outside.tar is not a regular file inside the archive"},
      {entry(config, {"linked/layer.tar"}), "layer linked/layer.tar is not a regular file inside the archive"},
      {entry(config, {"dir-link/layer.tar"}), "layer dir-link/layer.tar is not a regular file inside the archive"},
      {entry(config, {"/etc/hostname"}), "layer /etc/hostname is not a regular file inside the archive"},
      {entry(config, {id}), "layer " + id + " is not a regular file inside the archive"},
      {entry(config, {"gone/layer.tar"}), "layer gone/layer.tar missing from archive"},
      {entry("../outside.tar", {id + "/layer.tar"}), "config ../outside.tar is not a regular file inside the archive"},
      {entry("config-link.json", {id + "/layer.tar"}), "config config-link.json is not a regular file inside the archive"},
      // A name that keeps directory parts names no blob.
      {entry(config, {"a/" + id + "/layer.tar"}), "invalid blob name a/" + id},
  };
  for (const auto& c : refused) {
    // Each round overwrites the manifest while the other files and the layout stay, so only the
    // names in the entry differ between cases.
    put(docker() / "manifest.json", c.manifest);
    try {
      convert();
      ADD_FAILURE() << c.manifest;
    } catch (const CIU::Error& e) {
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  // Checked after the whole loop: none of the refused conversions may have copied the outside
  // file's bytes into the layout, not even before it failed.
  EXPECT_FALSE(fs::exists(blobs() / hexOf("secret")));

  // A manifest.json that is a link is not read.
  fs::remove(docker() / "manifest.json");
  // The linked file holds an entry whose names are acceptable, so the link itself is what makes
  // the conversion fail. The old manifest.json had to go first because create_symlink throws when
  // the path exists.
  put(dir.path() / "elsewhere.json", entry(config, {id + "/layer.tar"}));
  fs::create_symlink(dir.path() / "elsewhere.json", docker() / "manifest.json");
  try {
    convert();
    ADD_FAILURE();
  } catch (const CIU::Error& e) {
    EXPECT_EQ(e.reason(), "manifest.json not found");
  }
}

TEST_F(ArchiveConversion, FileNamesOfOtherToolsAreStoredUnderTheirDigests) {
  // The form other tools write: "<hex>.json" and "<hex>.tar" at the top, or any plain name.
  auto layerHex = hexOf("plain layer");
  put(docker() / (hexOf(kConfig) + ".json"), kConfig);
  put(docker() / (layerHex + ".tar"), "plain layer");
  put(docker() / "short" / "layer.tar", "short");
  // The first layer's name holds the correct digest plus ".tar", the second a plain word. Both
  // have to be accepted, as names do not decide where a blob is stored.
  put(docker() / "manifest.json", Json::array({{{"Config", hexOf(kConfig) + ".json"}, {"RepoTags", {"tool:1"}},
                                                {"Layers", {layerHex + ".tar", "short/layer.tar"}}}}).dump());
  EXPECT_EQ(convert(), std::vector<std::string>{"tool:1"});
  auto layers = manifestAt(0)["layers"];
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0]["digest"], "sha256:" + layerHex);
  EXPECT_EQ(layers[1]["digest"], "sha256:" + hexOf("short"));
  // The suffix is part of the claimed name, so a mismatch is logged even though the hex part is
  // right.
  EXPECT_TRUE(log.contains("Blob digest mismatch: expected " + layerHex + ".tar, got " + layerHex));
  // The names claimed never became files; every blob carries its own digest.
  for (const auto& entry : fs::directory_iterator(blobs()))
    EXPECT_EQ(hexOf(readAll(entry.path())), entry.path().filename().string());
}

TEST_F(ArchiveConversion, ConfigAndLayerClaimingOneNameKeepTheirOwnBytes) {
  // The config is stored under the name first; the layer must not be taken for it.
  auto name = hexOf(kConfig);
  put(docker() / (name + ".json"), kConfig);
  put(docker() / name / "layer.tar", "the real layer");
  // The config's claim is true and the layer's is false. A lookup by claimed name would find the
  // config's blob and put its digest in the layer list.
  put(docker() / "manifest.json", Json::array({{{"Config", name + ".json"}, {"Layers", {name + "/layer.tar"}}}}).dump());
  convert();
  auto manifest = manifestAt(0);
  EXPECT_EQ(manifest["config"]["digest"], "sha256:" + name);
  EXPECT_EQ(manifest["layers"][0]["digest"], "sha256:" + hexOf("the real layer"));
  EXPECT_EQ(readAll(blobs() / hexOf("the real layer")), "the real layer");
}

TEST_F(ArchiveConversion, UndecodableRecordsFail) {
  // Valid JSON of the wrong shape, an object where a list of entries belongs, is a decoding error.
  // A manifest.json that is absent gives CIU::Error instead.
  put(docker() / "manifest.json", R"({"Config":"x.json"})");
  EXPECT_THROW(convert(), Models::DecodingError);
  fs::remove(docker() / "manifest.json");
  EXPECT_THROW(convert(), CIU::Error);

  fs::create_directories(layout());
  fs::create_directories(docker());
  // The size is a string here, so decoding fails before a blob is looked up.
  put(layout() / "index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":"sha256:00","size":"1"}]})");
  EXPECT_THROW(CIU::convertOCIToDockerTar(layout(), docker(), {}, *log.logger), Models::DecodingError);
  // This record decodes, but joined to blobs/sha256 its digest would climb two directories up, to
  // a path directly under the layout. It has to be refused with CIU::Error.
  put(layout() / "index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"m","digest":"sha256:../../x","size":1}]})");
  EXPECT_THROW(CIU::convertOCIToDockerTar(layout(), docker(), {}, *log.logger), CIU::Error);
}

TEST_F(ArchiveConversion, RoundTripReadBackBySkopeo) {
  // A Docker archive, converted to a layout and back, as skopeo reads both.
  std::string layer;
  {
    auto root = dir.path() / "root";
    // The layer is a real tar made from a small tree, since the result is read back by another
    // program.
    put(root / "etc" / "hello", "hello\n");
    ArchiveUtility::create(dir.path() / "layer.tar", root);
    layer = readAll(dir.path() / "layer.tar");
  }
  // A diff_id is the digest of the uncompressed layer. This layer is never compressed, so the same
  // hash serves as diff_id, directory name and blob digest.
  auto config = Json{{"architecture", "amd64"}, {"os", "linux"},
                     {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + hexOf(layer)}}}}}.dump();
  put(docker() / (hexOf(config) + ".json"), config);
  put(docker() / hexOf(layer) / "layer.tar", layer);
  put(docker() / "manifest.json", Json::array({{{"Config", hexOf(config) + ".json"}, {"RepoTags", {"example.com/rt:1"}},
                                                {"Layers", {hexOf(layer) + "/layer.tar"}}}}).dump());
  convert();
  ArchiveUtility::create(dir.path() / "oci.tar", layout());
  auto oci = Json::parse(skopeo("oci-archive:" + (dir.path() / "oci.tar").string()));
  EXPECT_EQ(oci["layers"][0]["digest"], "sha256:" + hexOf(layer));

  auto back = dir.path() / "back";
  fs::create_directories(back);
  auto entries = CIU::convertOCIToDockerTar(layout(), back, {"example.com/rt:1"}, *log.logger);
  // The conversion returns the manifest entries as JSON, and the test writes them out. The file
  // must be there before the directory is packed, or the archive would lack its manifest.
  put(back / "manifest.json", entries.dump(2));
  ArchiveUtility::create(dir.path() / "docker.tar", back);
  auto saved = Json::parse(skopeo("docker-archive:" + (dir.path() / "docker.tar").string()));
  // The digests can only match if the config and the layer came through both conversions byte for
  // byte; a config written out anew with other spacing would change its hash.
  EXPECT_EQ(saved["config"]["digest"], "sha256:" + hexOf(config));
  EXPECT_EQ(entries[0]["RepoTags"], Json::array({"example.com/rt:1"}));
  EXPECT_EQ(readAll(back / hexOf(layer) / "layer.tar"), layer);

  // Fewer references than descriptors, and descriptors of other kinds.
  auto idx = index();
  // The index now has three descriptors: the original, a copy of it and one of an unknown kind.
  // With one reference given, the copy falls back to "unknown:latest" and the third is skipped
  // with a log line, which leaves two entries.
  idx["manifests"].push_back(idx["manifests"][0]);
  idx["manifests"].push_back({{"mediaType", "application/vnd.example"}, {"digest", idx["manifests"][0]["digest"]}, {"size", 1}});
  put(layout() / "index.json", idx.dump());
  entries = CIU::convertOCIToDockerTar(layout(), back, {"example.com/rt:1"}, *log.logger);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["RepoTags"], Json::array({"unknown:latest"}));
  EXPECT_TRUE(log.contains("Skipping descriptor with unknown mediaType: application/vnd.example"));
}

}  // namespace
}  // namespace keelbridge
