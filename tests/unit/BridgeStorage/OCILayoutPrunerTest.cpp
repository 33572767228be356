/*
 * Exercises OCILayoutPruner on image layouts built in temporary directories. A layout is assembled
 * from the leaves up: blobs first, then manifests naming them, then nested indexes, and last
 * index.json, because a parent embeds its children's digests. Pruning then drops entries whose
 * content is incomplete, writes changed nested indexes as new blobs and updates index.json. Tests
 * read the files back, or check the error kind and the log. They also pin down what must stay
 * untouched and which inputs are refused.
 */
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/OCILayoutPruner.hpp"

#include "StorageTestSupport.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <sstream>

using keelbridge::DockerContainerID;
using keelbridge::OCILayoutPruner;
using json = nlohmann::json;
using namespace storage_test;

namespace {

constexpr const char* kManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kIndex = "application/vnd.oci.image.index.v1+json";
// A second index type, used to show that a rewritten index keeps its own media type instead of
// becoming an OCI one.
constexpr const char* kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";

// An OCI layout under construction, with a logger that keeps its lines.
class Layout {
 public:
  // Leaves index.json unwritten, so a test must add one before pruning, or may put a symbolic link
  // in its place.
  Layout() {
    fs::create_directories(root() / "blobs/sha256");
    writeFile(root() / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }
  const fs::path& root() const { return dir_.path(); }

  static std::string digestOf(const std::string& bytes) { return "sha256:" + DockerContainerID::sha256Hex(bytes); }
  fs::path blobPath(const std::string& digest) const { return OCILayoutPruner::blobURL(digest, root()); }

  // Stores `bytes` (when `present`) and gives its descriptor.
  json blob(const std::string& bytes, const std::string& mediaType, bool present = true) {
    // The descriptor is built even when nothing is stored, which is how a manifest comes to name a
    // missing blob.
    auto digest = digestOf(bytes);
    if (present) writeFile(blobPath(digest), bytes);
    return json{{"mediaType", mediaType}, {"digest", digest}, {"size", bytes.size()}};
  }
  // A manifest whose configuration and layers exist as asked.
  json manifest(const std::string& tag, bool configPresent = true, std::vector<json> layers = {}) {
    // The tag makes the bytes, and so the digests, differ between manifests. The text is not JSON,
    // yet complete manifests survive, so the pruner needs the configuration to be present, not
    // readable.
    auto config = blob("config-" + tag, "application/vnd.oci.image.config.v1+json", configPresent);
    // An empty list is replaced by one stored layer, so this helper cannot make a manifest without
    // layers.
    if (layers.empty()) layers.push_back(blob("layer-" + tag, "application/vnd.oci.image.layer.v1.tar"));
    json m{{"schemaVersion", 2}, {"mediaType", kManifest}, {"config", config}, {"layers", layers}};
    // The manifest blob itself is stored in either case; only its configuration or caller-supplied
    // layers can be missing.
    return blob(m.dump(), kManifest);
  }
  // Takes finished descriptors, including any platform or annotations set on them, and returns one
  // that can be nested in turn.
  json index(const std::vector<json>& children, const std::string& mediaType = kIndex) {
    json i{{"schemaVersion", 2}, {"mediaType", mediaType}, {"manifests", children}};
    return blob(i.dump(), mediaType);
  }
  // Writes the document as given, so a test can leave out fields that writeTop would add.
  void writeIndex(const json& document) { writeFile(root() / "index.json", document.dump()); }
  void writeTop(const std::vector<json>& manifests) {
    writeIndex(json{{"schemaVersion", 2}, {"mediaType", kIndex}, {"manifests", manifests}});
  }
  json top() const { return json::parse(readFile(root() / "index.json")); }
  std::size_t blobCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root() / "blobs/sha256"), fs::directory_iterator()));
  }

  void prune() { OCILayoutPruner::pruneManifestsWithMissingBlobs(root(), log_.logger); }
  // Turns a PruneError into its kind and success into nullopt. Other exceptions pass through and
  // fail the test.
  std::optional<OCILayoutPruner::PruneError::Kind> pruneError() {
    try {
      prune();
    } catch (const OCILayoutPruner::PruneError& e) {
      return e.kind();
    }
    return std::nullopt;
  }
  std::string log() const { return log_.text(); }

 private:
  TempDir dir_;
  LogCapture log_;
};

// Keeps the order of the entries, so comparisons also show that pruning does not reorder
// survivors.
std::vector<std::string> digests(const json& index) {
  std::vector<std::string> out;
  for (auto& m : index["manifests"]) out.push_back(m["digest"]);
  return out;
}

}  // namespace

TEST(OCILayoutPruner, CompleteLayoutIsLeftByteForByte) {
  Layout layout;
  auto a = layout.manifest("a");
  auto nested = layout.index({layout.manifest("b"), layout.manifest("c")});
  // The missing mediaType is a tell-tale: a rewrite fills it in, so identical bytes afterwards
  // show that the file was not rewritten.
  layout.writeIndex(json{{"schemaVersion", 2}, {"manifests", {a, nested}}, {"annotations", json::object()}});
  auto before = readFile(layout.root() / "index.json");
  auto blobs = layout.blobCount();
  layout.prune();
  EXPECT_EQ(readFile(layout.root() / "index.json"), before);
  // An unchanged count shows that no new index blob was written for the complete nested index.
  EXPECT_EQ(layout.blobCount(), blobs);
}

TEST(OCILayoutPruner, IncompleteManifestIsDroppedAndNothingLeftFails) {
  Layout layout;
  auto good = layout.manifest("good");
  auto noConfig = layout.manifest("no-config", /*configPresent=*/false);
  // The incomplete entry comes first, so keeping the first entry regardless would fail. The
  // annotations check that unrelated fields survive the rewrite.
  layout.writeIndex(json{{"schemaVersion", 2}, {"manifests", {noConfig, good}}, {"annotations", {{"k", "v"}}}});
  layout.prune();
  auto top = layout.top();
  EXPECT_EQ(digests(top), std::vector<std::string>{good["digest"]});
  EXPECT_EQ(top["mediaType"], kIndex);  // filled in when the document had none
  EXPECT_EQ(top["annotations"], (json{{"k", "v"}}));

  Layout lonely;
  lonely.writeTop({lonely.manifest("x", /*configPresent=*/false)});
  EXPECT_EQ(lonely.pruneError(), OCILayoutPruner::PruneError::Kind::nothingLoadable);
  EXPECT_STREQ(OCILayoutPruner::PruneError(OCILayoutPruner::PruneError::Kind::nothingLoadable).what(),
               "the tarball contains no image manifest with complete content for any platform");

  Layout empty;
  // A layout that lists nothing from the start ends in the same error as one whose entries were
  // all dropped.
  empty.writeTop({});
  EXPECT_EQ(empty.pruneError(), OCILayoutPruner::PruneError::Kind::nothingLoadable);
}

TEST(OCILayoutPruner, OnlyPlainSha256BlobsCountAsPresent) {
  const std::string hex64 = DockerContainerID::sha256Hex("layer");
  std::string upper = hex64;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the file cases the bytes do exist on disk, so it is the form of the digest that must rule
  // them out. The sha512 case even has the proper 128 digits. The last two have a well-formed
  // digest but no regular file behind it.
  struct Case {
    const char* what;
    std::string digest;
    enum { file, directory, link, nothing } stored;
  } cases[] = {
      {"short hex", "sha256:" + hex64.substr(0, 31), Case::file},
      {"upper-case algorithm", "SHA256:" + hex64, Case::file},
      {"upper-case hex", "sha256:" + upper, Case::file},
      {"other algorithm", "sha512:" + hex64 + hex64, Case::file},
      {"traversal", "sha256:../../../../etc/passwd", Case::nothing},
      {"directory", "sha256:" + hex64, Case::directory},
      {"symbolic link", "sha256:" + hex64, Case::link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout;
    auto keep = layout.manifest("keep");
    auto colon = c.digest.find(':');
    // Joins the raw digest text instead of using blobPath, placing the content where a plain path
    // join would find it.
    auto path = layout.root() / "blobs" / c.digest.substr(0, colon) / c.digest.substr(colon + 1);
    if (c.stored == Case::file) writeFile(path, "layer");
    if (c.stored == Case::directory) fs::create_directories(path);
    if (c.stored == Case::link) {
      // The target holds exactly the bytes the digest names, so being a link is the sole reason to
      // drop the layer.
      writeFile(layout.root() / "elsewhere", "layer");
      fs::create_symlink(layout.root() / "elsewhere", path);
    }
    json layer{{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", c.digest}, {"size", 5}};
    auto drop = layout.manifest("drop", true, {layer});
    // The complete manifest keeps the layout loadable; with "drop" alone the run would end in
    // nothingLoadable.
    layout.writeTop({keep, drop});
    layout.prune();
    EXPECT_EQ(digests(layout.top()), std::vector<std::string>{keep["digest"]});
  }
}

TEST(OCILayoutPruner, LinkedBlobsDirectoryAndIndexAreNotFollowed) {
  Layout outside;
  auto complete = outside.manifest("outside");
  outside.writeTop({complete});

  Layout layout;
  fs::remove_all(layout.root() / "blobs");
  fs::create_symlink(outside.root() / "blobs", layout.root() / "blobs");
  // The manifest would be complete if the link were followed, so nothingLoadable shows that the
  // blobs behind it were not counted.
  layout.writeTop({complete});
  EXPECT_EQ(layout.pruneError(), OCILayoutPruner::PruneError::Kind::nothingLoadable);

  Layout linked;
  // Linking works because the constructor created no index.json. Here the failure is a system
  // error, not a PruneError.
  fs::create_symlink(outside.root() / "index.json", linked.root() / "index.json");
  EXPECT_THROW(linked.prune(), std::system_error);
}

TEST(OCILayoutPruner, UndecodableManifestIsDroppedWithADebugLineReadOnce) {
  Layout layout;
  auto good = layout.manifest("good");
  auto junk = layout.blob("not json at all", kManifest);
  // The junk manifest is reachable twice. The first index shrinks to the good manifest and is
  // rewritten; the second becomes empty and is dropped.
  layout.writeTop({good, layout.index({junk, good}), layout.index({junk})});
  layout.prune();
  auto log = layout.log();
  auto line = "manifest " + junk["digest"].get<std::string>() + " failed to decode, treating as absent: ";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "the verdict is cached";
  EXPECT_EQ(layout.top()["manifests"].size(), 2u);  // good, and the rewritten first index
}

TEST(OCILayoutPruner, NestedIndexIsRewrittenAndTheChangeClimbsToIndexJson) {
  Layout layout;
  auto complete = layout.manifest("arm64");
  auto incomplete = layout.manifest("amd64", /*configPresent=*/false);
  // The platform sits on the descriptor, not in the manifest's bytes, so the digest stays valid.
  // It must be set before the index below copies the descriptor.
  complete["platform"] = {{"architecture", "aarch64"}, {"os", "linux"}, {"variant", "v8"}};
  auto nested = layout.index({complete, incomplete}, kDockerList);
  // Annotations added to the descriptor after the index was stored belong to the entry in
  // index.json, and must move to its replacement.
  nested["annotations"] = {{"org.opencontainers.image.ref.name", "latest"}};
  auto oldPath = layout.blobPath(nested["digest"]);
  layout.writeTop({nested});
  layout.prune();

  auto top = layout.top();
  ASSERT_EQ(top["manifests"].size(), 1u);
  auto entry = top["manifests"][0];
  EXPECT_EQ(entry["mediaType"], kDockerList);
  EXPECT_EQ(entry["annotations"], nested["annotations"]);
  // Removing a child changes the index's bytes, so its digest must change, and with it the entry
  // in the parent.
  EXPECT_NE(entry["digest"], nested["digest"]);
  auto bytes = readFile(layout.blobPath(entry["digest"]));
  EXPECT_EQ(Layout::digestOf(bytes), entry["digest"]);
  EXPECT_EQ(entry["size"], bytes.size());
  auto rewritten = json::parse(bytes);
  ASSERT_EQ(rewritten["manifests"].size(), 1u);
  EXPECT_EQ(rewritten["manifests"][0]["digest"], complete["digest"]);
  // The rewrite also normalises the platform: "aarch64" went in and "arm64" comes out.
  EXPECT_EQ(rewritten["manifests"][0]["platform"]["architecture"], "arm64");
  // The replacement is stored beside the old blob, which is not deleted.
  EXPECT_TRUE(fs::exists(oldPath));
  EXPECT_NE(layout.log().find("info pruned index " + nested["digest"].get<std::string>() + " -> " +
                              entry["digest"].get<std::string>() + ": kept 1 manifest(s)"),
            std::string::npos)
      << layout.log();
}

TEST(OCILayoutPruner, EmptyNestedIndexesCyclesAndOtherTypes) {
  Layout layout;
  auto good = layout.manifest("good");
  // Its one child lacks a configuration, so the index ends up empty and must disappear from the
  // parent.
  auto allBad = layout.index({layout.manifest("bad", false)});
  // An index blob that names itself: stored under a digest of other bytes.
  auto selfDigest = Layout::digestOf("self");
  // The inner entry points back to the index being read. It must be dropped without endless
  // descent, while the good sibling survives.
  json self{{"schemaVersion", 2}, {"manifests", {{{"mediaType", kIndex}, {"digest", selfDigest}, {"size", 1}}, good}}};
  writeFile(layout.blobPath(selfDigest), self.dump());
  json selfRef{{"mediaType", kIndex}, {"digest", selfDigest}, {"size", 4}};
  // Types that are neither manifest nor index are judged by presence alone: the stored one stays
  // and the missing one goes.
  auto otherPresent = layout.blob("attestation", "application/vnd.in-toto+json");
  auto otherMissing = layout.blob("gone", "application/vnd.in-toto+json", false);
  layout.writeTop({allBad, selfRef, otherPresent, otherMissing});
  layout.prune();
  auto top = layout.top();
  // Two of four entries remain in their old order: the rewritten self index, then the attestation.
  ASSERT_EQ(top["manifests"].size(), 2u);
  auto rewrittenSelf = json::parse(readFile(layout.blobPath(top["manifests"][0]["digest"])));
  EXPECT_EQ(digests(rewrittenSelf), std::vector<std::string>{good["digest"]});
  EXPECT_EQ(top["manifests"][1]["digest"], otherPresent["digest"]);
}

TEST(OCILayoutPruner, NestingDepthIsBounded) {
  // The two values straddle the limit: 32 nested indexes below index.json pass, and 33 fail with
  // their own error kind. The leaf is complete, so depth alone decides.
  for (int chain : {32, 33}) {
    SCOPED_TRACE(chain);
    Layout layout;
    auto below = layout.manifest("leaf");
    for (int i = 0; i < chain; ++i) below = layout.index({below});
    layout.writeTop({below});
    if (chain == 32) {
      EXPECT_EQ(layout.pruneError(), std::nullopt);
    } else {
      EXPECT_EQ(layout.pruneError(), OCILayoutPruner::PruneError::Kind::indexNestingTooDeep);
    }
  }
}

TEST(OCILayoutPruner, MalformedIndexJsonIsThrownAndNothingWritten) {
  // The texts fail in turn for invalid JSON, a top level that is not an object, no schemaVersion,
  // no manifests, a descriptor without a size, and a platform without an architecture.
  for (const char* text : {"not json", "[]", R"({"manifests": []})", R"({"schemaVersion": 2})",
                           R"({"schemaVersion": 2, "manifests": [{"mediaType": "x", "digest": "y"}]})",
                           R"({"schemaVersion": 2, "manifests": [{"mediaType": "x", "digest": "y", "size": 1, "platform": {"os": "linux"}}]})"}) {
    SCOPED_TRACE(text);
    Layout layout;
    writeFile(layout.root() / "index.json", text);
    EXPECT_THROW(layout.prune(), std::exception);
    // The document must be decoded before anything is written, so a refused one keeps its exact
    // text.
    EXPECT_EQ(readFile(layout.root() / "index.json"), text);
  }
}
