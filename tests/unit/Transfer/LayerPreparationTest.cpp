// docker import's one-layer layouts: accepted sources, the expanded-size cap, stored blobs and
// the synthesized configuration, read back by skopeo.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../BridgeImages/TestLogger.hpp"
#include "../Core/TestSupport.hpp"
#include "TransferTestSupport.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Transfer/ContainerImageUtility.hpp"
#include "Utilities/Transfer/DockerfileChangeApplier.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
namespace CIU = ContainerImageUtility;
using Json = nlohmann::json;

using test::put;
using test::readAll;

// Turns the outcome of f into one comparable string: the reason of a CIU::Error, or "accepted"
// when f returns normally. An exception of another type is not caught here and fails the test.
std::string reason(const std::function<void()>& f) {
  try {
    f();
  } catch (const CIU::Error& e) {
    return e.reason();
  }
  return "accepted";
}

// Shared tail of two refusal messages; what differs between them is the text in front of it.
const std::string kFormats = "only a tar, optionally gzip/bzip2/xz/zstd-compressed, is supported";

// gtest builds a new fixture for each test, so every test starts with its own directory and its
// own freshly packed archives.
class LayerPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100 bytes fit in one 512-byte tar block. The size-cap test counts on that: a larger file
    // here would shift its 1535/1536 boundary.
    put(dir.path() / "root" / "file", std::string(100, 'x'));
    ArchiveUtility::create(at("plain.tar"), dir.path() / "root");
    // Each tool compresses to standard output (-c), so plain.tar stays in place for the tests that
    // hash it or measure it. All four tools must be on the PATH; if one fails, the assertion ends
    // SetUp and the test body does not run.
    for (auto [tool, suffix] : {std::pair{"gzip", ".gz"}, {"bzip2", ".bz2"}, {"xz", ".xz"}, {"zstd", ".zst"}}) {
      auto command = std::string(tool) + " -c " + at("plain.tar").string() + " > " + at("plain.tar").string() + suffix;
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
  }
  fs::path at(const std::string& name) const { return dir.path() / name; }
  // Builds a layout from a source named relative to the temp directory, with an image
  // configuration that holds nothing but a Cmd. It returns the manifest digest as bare hex, so
  // callers put "sha256:" in front when comparing it with JSON. A test states a reference, cap or
  // platform only when it matters there; the cap defaults to 1 GiB.
  std::string build(const std::string& source, const fs::path& layout, std::optional<std::string> reference = std::nullopt,
                    std::int64_t cap = 1 << 30, hostservice::Platform platform = hostservice::Platform::parse("linux/amd64")) {
    SynthesizedImageConfig config;
    DockerfileChangeApplier::applyOne("CMD [\"/file\"]", config);
    return CIU::buildSingleLayerOCILayout(at(source), layout, platform, config, std::nullopt, reference, *log.logger, cap);
  }
  test::TempDir dir;
  test::CapturedLog log;
};

TEST_F(LayerPreparation, SourcesAreClassifiedByTheirFirstBytes) {
  using S = CIU::LayerSource;
  struct Case {
    std::string bytes;
    S source;
    std::string name;
  };
  // An ISO 9660 image has its first volume descriptor in sector 16, and "CD001" follows that
  // descriptor's type byte: 16 * 2048 + 1 = 32769 bytes of padding.
  std::string iso(32769, '\0');
  iso += "CD001";
  // The xz signature ends in a zero byte, so its length is given explicitly; otherwise the string
  // would stop before it. Its literal is split because the digit 7 would be read as part of the
  // \xfd escape. Empty and unknown content count as plain: that says only that no signature
  // matched, and refusing such content is left to a later step.
  const std::vector<Case> cases = {
      {"\x1f\x8b rest", S::gzip, ""},         {"\x28\xb5\x2f\xfd", S::zstd, ""},
      {"BZh91AY", S::bzip2, ""},             {std::string("\xfd" "7zXZ\0", 6), S::xz, ""},
      {"PK\x03\x04", S::foreign, "zip"},      {"7z\xbc\xaf\x27\x1c", S::foreign, "7z"},
      {"Rar!\x1a\x07\x00", S::foreign, "rar"}, {"!<arch>\nx", S::foreign, "ar"},
      {"070701abc", S::foreign, "cpio"},      {iso, S::foreign, "iso9660"},
      {"", S::plain, ""},                     {"hello", S::plain, ""},
  };
  for (const auto& c : cases) {
    put(at("sample"), c.bytes);
    auto kind = CIU::classifyLayerSource(at("sample"));
    EXPECT_EQ(kind.source, c.source) << c.name;
    // Only foreign formats carry a name; for the other kinds it must be empty.
    EXPECT_EQ(kind.foreignName, c.name);
  }
}

// Three ways to be refused. A format known by its signature is named in the message, unknown text
// gets the same message without a name, and an empty source is reported as an empty request body
// before formats come into it.
TEST_F(LayerPreparation, RefusesWhatIsNoTar) {
  put(at("zip"), "PK\x03\x04 and more");
  put(at("text"), std::string(2000, 't'));
  put(at("empty"), "");
  auto layout = at("layout");
  EXPECT_EQ(reason([&] { build("zip", layout); }), "zip is not a supported docker import source; " + kFormats);
  EXPECT_EQ(reason([&] { build("text", layout); }), "not a supported docker import source; " + kFormats);
  EXPECT_EQ(reason([&] { build("empty", layout); }), "empty request body");
}

TEST_F(LayerPreparation, ExpandedSizeIsCappedByTarAccounting) {
  // One entry of 100 bytes plus the root directory entry: 512 + 512 + 512.
  EXPECT_EQ(reason([&] { CIU::validateTar(at("plain.tar"), 1535); }), "decompressed layer exceeds the 1535-byte limit");
  // The cap is inclusive: exactly 1536 bytes pass, while a cap one byte lower refuses the same
  // archive.
  EXPECT_EQ(reason([&] { CIU::validateTar(at("plain.tar"), 1536); }), "accepted");
  // The compressed archive passes at the same figure because the expanded entries are counted, not
  // the size of the .gz file.
  EXPECT_EQ(reason([&] { CIU::validateTar(at("plain.tar.gz"), 1536); }), "accepted");
  // The gzip reader's cap counts the decompressed bytes, the tar's end blocks included.
  auto size = static_cast<std::int64_t>(fs::file_size(at("plain.tar")));
  fs::create_directories(at("blobs"));
  // One byte less than the decompressed file is the largest cap that must still fail here.
  EXPECT_EQ(reason([&] { CIU::writeImportedLayerBlob(at("plain.tar.zst"), at("blobs"), size - 1); }),
            "decompressed layer exceeds the " + std::to_string(size - 1) + "-byte limit");
}

TEST_F(LayerPreparation, LayersAreStoredAsTheirKindAsks) {
  // The diffID is the hash of the uncompressed tar, so all five sources must report this one value
  // although their stored blobs differ.
  auto plainDigest = CIU::sha256Hex(readAll(at("plain.tar")));
  struct Case {
    std::string source;
    std::string mediaType;
    // True when the blob must be the uploaded file byte for byte. Gzip and zstd uploads are kept
    // as they came; plain, xz and bzip2 ones are stored under the gzip media type and so have to
    // be compressed anew.
    bool storedAsUploaded;
  };
  const std::vector<Case> cases = {
      {"plain.tar", CIU::gzipLayerMediaType, false},
      {"plain.tar.gz", CIU::gzipLayerMediaType, true},
      {"plain.tar.zst", CIU::zstdLayerMediaType, true},
      {"plain.tar.xz", CIU::gzipLayerMediaType, false},
      {"plain.tar.bz2", CIU::gzipLayerMediaType, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A directory for each source keeps the count of stored files below meaningful.
    auto blobs = at("blobs-" + c.source);
    fs::create_directories(blobs);
    auto blob = CIU::writeImportedLayerBlob(at(c.source), blobs, 1 << 30);
    EXPECT_EQ(blob.mediaType, c.mediaType);
    EXPECT_EQ(blob.diffID, plainDigest);
    // The blob's file name must be the hash of its own bytes, since readers of the layout look it
    // up by digest.
    EXPECT_EQ(CIU::sha256Hex(readAll(blobs / blob.digest)), blob.digest);
    if (c.storedAsUploaded) EXPECT_EQ(blob.digest, CIU::sha256Hex(readAll(at(c.source))));
    // The same content again leaves the blob as it is.
    EXPECT_EQ(CIU::writeImportedLayerBlob(at(c.source), blobs, 1 << 30).digest, blob.digest);
    // A single entry shows that the second write added no other blob and that neither write left a
    // working file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(blobs), fs::directory_iterator()), 1);
  }
  // The first two bytes classify this as gzip, so the failure comes from decompressing it, not
  // from refusing its kind.
  put(at("bad.gz"), "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff garbage");
  EXPECT_EQ(reason([&] { CIU::writeImportedLayerBlob(at("bad.gz"), at("blobs-plain.tar"), 1 << 30); }),
            "failed to decompress gzip layer");
}

TEST_F(LayerPreparation, LayoutReadsBackWithSkopeo) {
  auto layout = at("layout");
  // An xz source makes the diff_ids check below meaningful: the stored layer is gzip, yet the
  // recorded hash must be that of the plain tar.
  auto digest = build("plain.tar.xz", layout, "example.com/imported:1", 1 << 30, hostservice::Platform::parse("linux/arm64/v8"));
  auto index = Json::parse(readAll(layout / "index.json"));
  EXPECT_EQ(index["manifests"][0]["digest"], "sha256:" + digest);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "example.com/imported:1");
  auto manifest = Json::parse(readAll(layout / "blobs" / "sha256" / digest));
  EXPECT_EQ(manifest["mediaType"], CIU::manifestMediaType);
  // substr(7) drops the "sha256:" prefix, because blob files are named by the bare hex.
  auto config = Json::parse(readAll(layout / "blobs" / "sha256" / manifest["config"]["digest"].get<std::string>().substr(7)));
  // Comparing the whole object also shows that unset settings are left out instead of being
  // written as empty values.
  EXPECT_EQ(config["config"], (Json{{"Cmd", {"/file"}}}));
  EXPECT_EQ(config["variant"], "v8");
  EXPECT_EQ(config["history"][0]["comment"], "");
  EXPECT_EQ(config["rootfs"]["diff_ids"][0], "sha256:" + CIU::sha256Hex(readAll(at("plain.tar"))));
  // A UTC time in whole seconds, such as 2024-01-02T03:04:05Z, has 20 characters; fractional
  // seconds would make it longer.
  EXPECT_EQ(config["created"].get<std::string>().size(), 20u);

  ArchiveUtility::create(at("layout.tar"), layout);
  // Only the exit status counts: skopeo must be able to open the packed layout and find its
  // manifest.
  auto command = "skopeo inspect --raw oci-archive:" + at("layout.tar").string() + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);

  auto unnamed = at("unnamed");
  // Without a reference and with a platform that has no variant, both keys must be absent, not
  // null or empty.
  build("plain.tar", unnamed, std::nullopt, 1 << 30);
  index = Json::parse(readAll(unnamed / "index.json"));
  EXPECT_FALSE(index["manifests"][0].contains("annotations"));
  manifest = Json::parse(readAll(unnamed / "blobs" / "sha256" / index["manifests"][0]["digest"].get<std::string>().substr(7)));
  config = Json::parse(readAll(unnamed / "blobs" / "sha256" / manifest["config"]["digest"].get<std::string>().substr(7)));
  EXPECT_FALSE(config.contains("variant"));
}

}  // namespace
}  // namespace keelbridge
