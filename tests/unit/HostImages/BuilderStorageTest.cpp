// The builder program's reading of a failed build's output, and the archive it writes from
// buildah's storage: base layers as the base image's blobs, blobs the image store holds left out,
// a built layer put together again byte for byte; the key of a whole build; a base image written
// straight into buildah's storage (the records, hostile layers, buildah reading it back), and its
// bottom layer read from an image's snapshot in place of its blob.

#include <BuildKey.hpp>
#include <Intake.hpp>
#include <StepLog.hpp>
#include <Storage.hpp>

#include "../HostLibs/TarFixture.hpp"
#include "../HostService/HostileLayers.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/xattr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The log is fed a build's output line by line and then asked for the failure. A failed command
// gives Docker's sentence with its code, followed by the last lines the step printed; another
// failing step gives buildah's error without its "Error: " prefix.
TEST(BuilderStepLog, AFailedStepGivesItsCommandCodeAndLastLines) {
  struct Case {
    const char* name;
    std::vector<std::string> output;
    int status;
    std::string expected;
  };
  // Becomes 32 lines: the STEP line, the numbers 1 to 30 and the Error line. The iterator
  // arithmetic below depends on this layout.
  std::vector<std::string> many{"STEP 2/2: RUN for i in $(seq 30); do echo $i; done; exit 2"};
  for (int i = 1; i <= 30; ++i) many.push_back(std::to_string(i));
  many.push_back("Error: building at STEP \"RUN for i in $(seq 30); do echo $i; done; exit 2\": exit status 2");
  // The expected tail is 11 to 30, which is 20 lines. Each carries its newline in front, so the
  // string can be appended directly to the sentence with the code.
  std::string last20;
  for (int i = 11; i <= 30; ++i) last20 += "\n" + std::to_string(i);
  // The order matters: the two cases added later take their expected text from cases[3], the long
  // output. In the exec form row the STEP line names two words and the Error line one, and "false
  // x" is expected, so the command comes from the STEP line.
  std::vector<Case> cases{
      {"shell form",
       {"STEP 1/3: FROM busybox", "STEP 2/3: RUN echo ok", "ok", "STEP 3/3: RUN cat /nope",
        "cat: can't open '/nope': No such file or directory", "subprocess exited with status 1",
        "Error: building at STEP \"RUN cat /nope\": exit status 1"},
       1,
       "The command '/bin/sh -c cat /nope' returned a non-zero code: 1\ncat: can't open '/nope': No such file or directory"},
      {"exec form in a later stage",
       {"[2/2] STEP 3/3: RUN [\"false\", \"x\"]", "Error: building at STEP \"RUN [\\\"false\\\"]\": exit status 1"},
       1,
       "The command 'false x' returned a non-zero code: 1"},
      {"a step that runs no command",
       {"STEP 2/2: COPY nope /", "Error: building at STEP \"COPY nope /\": checking on sources: no such file"},
       125,
       "building at STEP \"COPY nope /\": checking on sources: no such file"},
      {"long output", many, 2, "The command '/bin/sh -c for i in $(seq 30); do echo $i; done; exit 2' returned a non-zero code: 2" + last20},
      {"no error line", {"STEP 1/1: FROM x"}, 125, "build failed: exit status 125"},
  };
  // buildah's note on the step's exit comes on standard error and can land before the output
  // its relay still has to pass on; the Error line may come before the last of it too.
  std::vector<std::string> early{many.front(), "subprocess exited with status 2"};
  // Here the exit note stands both before and after the 30 numbers. It must neither end the
  // collected output nor appear in it.
  early.insert(early.end(), many.begin() + 1, many.end() - 1);
  early.insert(early.end(), {"subprocess exited with status 2", many.back()});
  // Drops the last six of the 32 lines, leaving the STEP line and 1 to 25. The Error line follows,
  // and then 26 to 30, so five lines of output arrive after the error.
  std::vector<std::string> late{many.begin(), many.end() - 6};
  late.push_back(many.back());
  late.insert(late.end(), many.end() - 6, many.end() - 1);
  cases.push_back({"exit note before the output", early, 2, cases[3].expected});
  cases.push_back({"error line before the last output", late, 2, cases[3].expected});
  for (const auto& c : cases) {
    // A new log for each case, since it gathers state from the lines it sees.
    builderd::StepLog log;
    for (const auto& line : c.output) log.see(line);
    EXPECT_EQ(log.failure(c.status), c.expected) << c.name;
  }
}

// The bare hex digest; callers put "sha256:" in front where a digest in OCI form is needed.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, and one more for the zero
  // EVP_EncodeBlock appends. For the 512 bytes of a tar header that is 4 * 171 + 1 = 685.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()));
  // The returned length leaves out the terminating zero, so this cuts it off the string.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Makes missing parent folders and replaces a file that is there. The stream is a temporary and
// closes at the end of its statement, so a read right after sees the bytes.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The blobs of an OCI archive by name.
std::map<std::string, std::string> archiveFiles(const fs::path& path) {
  std::map<std::string, std::string> files;
  auto* in = archive_read_new();
  archive_read_support_format_tar(in);
  // An EXPECT and not an ASSERT, because the fatal form returns without a value and does not
  // compile in a function that returns a map.
  EXPECT_EQ(archive_read_open_filename(in, path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    // Folder entries hold no bytes and are passed over, so a lookup in the result finds regular
    // files alone.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // The header gives the size, so the buffer is made in full before the data is read into it.
    std::string bytes(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(in, bytes.data(), bytes.size());
    files[archive_entry_pathname(entry)] = bytes;
  }
  archive_read_free(in);
  return files;
}

// Builds by hand a store with a base layer known by its record alone and a built layer with its
// files, then writes the archive twice: once with the built layer unknown to the image store and
// once with it known.
TEST(BuilderStorage, TheArchiveHoldsWhatTheImageStoreLacks) {
  auto root = fs::temp_directory_path() / ("builder-storage-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A built layer of one file, and the tar-split record buildah keeps of it.
  std::string content = "hello from a step\n";
  // A tar header is one block of 512 bytes with text fields at fixed offsets: the mode at 100, the
  // size at 124, the checksum at 148 and the entry type at 156. Zeroing it first terminates the
  // name and blanks the unused fields.
  char header[512] = {};
  std::strcpy(header, "greeting.txt");
  std::snprintf(header + 100, 8, "%07o", 0644);
  // Sizes are octal: the 18 bytes of content are written as 00000000022.
  std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
  // The checksum is defined as the sum of the header with its own field read as eight spaces, so
  // they must be in place before the sum is taken.
  std::memset(header + 148, ' ', 8);
  header[156] = '0';
  unsigned sum = 0;
  // Read as unsigned, since the format sums the bytes as values from 0 to 255.
  for (unsigned char c : header) sum += c;
  // Writes six digits and a zero, seven bytes in all; the eighth keeps its space, which is the
  // usual form of the field.
  std::snprintf(header + 148, 8, "%06o", sum);
  // 494 zeros fill the content up to a block of 512, and two more zero blocks end the archive.
  // Header, content and tail make 512 + 18 + 1518 = 2048 bytes.
  std::string tail(512 - content.size() + 1024, '\0');
  std::string tar = std::string(header, 512) + content + tail;
  auto layerDigest = "sha256:" + sha256Hex(tar);
  // The record alternates raw pieces (type 2, in base64) with a file named but not included (type
  // 1). Put together in order of position, with the file's bytes taken from the layer's folder,
  // the pieces give the tar exactly; one wrong byte of padding would change the layer's digest.
  std::string split = json{{"type", 2}, {"payload", base64(std::string(header, 512))}, {"position", 0}}.dump() + "\n" +
                      json{{"type", 1}, {"name", "greeting.txt"}, {"size", content.size()}, {"position", 1}}.dump() + "\n" +
                      json{{"type", 2}, {"payload", base64(tail)}, {"position", 2}}.dump() + "\n";
  fs::create_directories(root / "overlay-layers");
  auto* gz = gzopen((root / "overlay-layers" / "top.tar-split.gz").c_str(), "wb");
  gzwrite(gz, split.data(), static_cast<unsigned>(split.size()));
  gzclose(gz);
  // The content is stored here and not in the record, so the archive can be right only if both are
  // read.
  write(root / "overlay" / "top" / "diff" / "greeting.txt", content);
  // The base layer has neither a record of its tar nor files. Trying to write it out would fail,
  // so the writer has to use the descriptor given for it.
  write(root / "overlay-layers" / "layers.json",
        json::array({{{"id", "base"}, {"diff-digest", "sha256:" + std::string(64, 'b')}},
                     {{"id", "top"}, {"parent", "base"}, {"diff-digest", layerDigest}}})
            .dump());
  // The image: its configuration and the manifest buildah stored, with uncompressed layers.
  std::string config = R"({"architecture":"amd64","os":"linux"})";
  // An image's id is the digest of its configuration, so the file names below follow from the
  // bytes above.
  auto imageId = sha256Hex(config);
  json manifest{{"schemaVersion", 2},
                {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", "sha256:" + imageId}}},
                {"layers", json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                         {"digest", "sha256:" + std::string(64, 'b')}},
                                        {{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", layerDigest}}})},
                {"annotations", {{"org.opencontainers.image.base.name", "localhost/tmp/base/layout:base0"}}}};
  // The image names its top layer; the layers below are reached through the "parent" fields.
  write(root / "overlay-images" / "images.json", json::array({{{"id", imageId}, {"layer", "top"}}}).dump());
  write(root / "overlay-images" / imageId / "manifest", manifest.dump());
  // The configuration is kept under the key "sha256:" and the id. A key with such characters
  // becomes a file name as "=" and its base64, while the plain key "manifest" is used as it is.
  write(root / "overlay-images" / imageId / ("=" + base64("sha256:" + imageId)), config);

  builderd::Storage storage(root, "overlay");
  EXPECT_TRUE(storage.hasImage(imageId));
  // The chain includes the layer it starts from.
  EXPECT_EQ(builderd::Storage::chain("top", storage.layers()), (std::set<std::string>{"top", "base"}));
  // The compressed form of the base layer. Its digest, of c's, differs from the uncompressed one,
  // of b's, so the checks can tell which of the two ended up in the manifest.
  json baseBlob{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"}, {"digest", "sha256:" + std::string(64, 'c')}, {"size", 7}};
  // Keyed by the uncompressed digest, which is how the stored manifest names the layer.
  std::map<std::string, json> bases{{"sha256:" + std::string(64, 'b'), baseBlob}};
  // Both runs write the same path, so the second also replaces an archive that is there.
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "layer in the image store" : "layer not in the image store");
    auto out = root / "out.tar";
    std::set<std::string> known;
    if (stored) known.insert(layerDigest);
    storage.writeArchive(imageId, "docker.io/library/app:1", bases, known, out);
    auto files = archiveFiles(out);
    auto index = json::parse(files.at("index.json"));
    EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "docker.io/library/app:1");
    auto manifestDigest = index["manifests"][0]["digest"].get<std::string>();
    // Blobs are named by the hex alone; substr(7) takes off "sha256:".
    auto written = json::parse(files.at("blobs/sha256/" + manifestDigest.substr(7)));
    // The manifest is rewritten for the archive, so its name must be the digest of the new bytes
    // and not that of the stored ones.
    EXPECT_EQ("sha256:" + sha256Hex(files.at("blobs/sha256/" + manifestDigest.substr(7))), manifestDigest);
    // The base layer's uncompressed entry is replaced by the descriptor as given, with its media
    // type and size.
    EXPECT_EQ(written["layers"][0], baseBlob);
    EXPECT_EQ(written["layers"][1]["digest"], layerDigest);
    // The stored manifest's annotation names a temporary layout, which must not reach the image.
    EXPECT_FALSE(written.contains("annotations"));
    EXPECT_EQ(files.at("blobs/sha256/" + imageId), config);
    EXPECT_EQ(files.count("blobs/sha256/" + std::string(64, 'c')), 0u);  // the image store has the base's blobs
    // The manifest lists the built layer in both runs, as checked above; what depends on the image
    // store is whether the blob is packed as well. When it is, it must equal the tar made by hand.
    if (stored) EXPECT_EQ(files.count("blobs/sha256/" + layerDigest.substr(7)), 0u);
    else EXPECT_EQ(files.at("blobs/sha256/" + layerDigest.substr(7)), tar);
  }
  fs::remove_all(root);
}

using hostlibs_test::TarWriter;
using hostile_layers::Layer;

// A file that cannot be opened gives an empty string and no error, so a comparison with expected
// text is what reveals it.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An OCI layout in `dir` of one image, "base0", of `layers` (bottom first), each a blob of
// `filter`'s kind named as `mediaType`.
builderd::BaseImage writeLayout(const fs::path& dir, const std::vector<Layer>& layers,
                                TarWriter::Filter filter = TarWriter::Filter::gzip,
                                const std::string& mediaType = "application/vnd.oci.image.layer.v1.tar+gzip",
                                std::vector<std::size_t>* tarSizes = nullptr) {
  fs::create_directories(dir / "blobs" / "sha256");
  // Stores bytes under their own digest and returns it in OCI form, ready for a descriptor. Equal
  // bytes land in the same file.
  auto blob = [&](const std::string& bytes) {
    auto hex = sha256Hex(bytes);
    write(dir / "blobs" / "sha256" / hex, bytes);
    return "sha256:" + hex;
  };
  json diffIds = json::array(), descriptors = json::array();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Each layer is written twice: plain, because a diff id is the digest of the uncompressed tar,
    // and through the filter, because the descriptor names the compressed blob.
    for (auto kind : {TarWriter::Filter::none, filter}) {
      auto file = dir / ("layer" + std::to_string(i) + ".tar");
      TarWriter tar(file, kind);
      // The recipe is run once for each form, so it must write the same entries each time;
      // otherwise the diff id would not describe the blob.
      layers[i](tar);
      tar.finish();
      auto bytes = slurp(file);
      // The working file goes away, so the layout holds its blobs and index and nothing else.
      fs::remove(file);
      if (kind == TarWriter::Filter::none) diffIds.push_back("sha256:" + sha256Hex(bytes));
      if (kind == TarWriter::Filter::none && tarSizes) tarSizes->push_back(bytes.size());
      if (kind == filter) descriptors.push_back({{"mediaType", mediaType}, {"digest", blob(bytes)}, {"size", bytes.size()}});
    }
  }
  // The order of the diff ids must be that of the descriptors, bottom layer first, as the two
  // lists are matched by position.
  auto config = json{{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}}.dump();
  auto manifest = json{{"schemaVersion", 2},
                       {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                       {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", blob(config)}, {"size", config.size()}}},
                       {"layers", descriptors}}
                      .dump();
  // The digests force the order: the configuration's goes into the manifest, and the manifest's
  // into the index.
  auto manifestDigest = blob(manifest);
  write(dir / "index.json", json{{"schemaVersion", 2},
                                 {"manifests", json::array({{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                                             {"digest", manifestDigest},
                                                             {"size", manifest.size()},
                                                             {"annotations", {{"org.opencontainers.image.ref.name", "base0"}}}}})}}
                                .dump());
  // The layout is read back with the builder's own reader, so a test gets the image in the form a
  // real intake has it.
  return builderd::readLayoutImage(dir, "base0");
}

fs::path scratchDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  // The name carries the process id, so parallel runs do not meet. What an earlier use of the same
  // name left is removed first, which lets a test call this again in a loop.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// What a layer's files hold at `path`: "file:<bytes>", "dir", "opaque dir", "half-opaque dir", "whiteout",
// "link:<target>", "device" or "none".
std::string entryAt(const fs::path& path) {
  struct stat st{};
  // lstat, so that a link is reported as a link and not as what it points to.
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "file:" + slurp(path);
  if (S_ISLNK(st.st_mode)) return "link:" + fs::read_symlink(path).string();
  // In overlayfs a character device with device number 0 marks a name deleted from the layers
  // below.
  if (S_ISCHR(st.st_mode)) return st.st_rdev == 0 ? "whiteout" : "device";
  if (!S_ISDIR(st.st_mode)) return "other";
  // Opaque to an overlay of either kind: marked for trusted and for user attributes.
  int markers = 0;
  // The first attribute can be read by root alone. Exactly one marker present is told apart as
  // "half-opaque dir", so that a layer fit for one kind of mount does not pass.
  for (const char* marker : {"trusted.overlay.opaque", "user.overlay.opaque"}) {
    char value[8] = {};
    markers += ::lgetxattr(path.c_str(), marker, value, sizeof value) == 1 && value[0] == 'y';
  }
  return markers == 2 ? "opaque dir" : markers == 0 ? "dir" : "half-opaque dir";
}

// The upper layer covers the ways a layer hides things: "d/.wh.l" deletes the link d/l, and
// "o/.wh..wh..opq" hides what the lower layer had in o, while o/new remains visible. It also adds
// a plain file.
const std::vector<Layer> kTwoLayers{
    [](TarWriter& t) {
      t.dir("etc").file("etc/hello", "hi").dir("d").symlink("d/l", "/etc/hello").dir("o").file("o/old", "old");
      // The large file spans many blocks of a tar, and the hard link gives one inode two names;
      // the test with buildah looks at both after the merge.
      t.file("etc/big", std::string(100000, 'x')).hardlink("etc/again", "etc/hello");
    },
    [](TarWriter& t) { t.file("etc/two", "two").file("d/.wh.l", "").dir("o").file("o/.wh..wh..opq", "").file("o/new", "new"); },
};

// Each case adds an image to a new store and then reads the files, records and locks from disk.
// One case is to be turned down, and must then leave the store as it was.
TEST(BuilderIntake, ABaseImageIsRecordedAsBuildahRecordsAPulledOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for whiteouts and trusted attributes";
  struct Case {
    const char* what;
    std::string driver;
    std::vector<Layer> layers;
    bool bottomStored;  // the bottom layer is in the store already, as a pull of another image left it
    bool written;
    std::map<std::string, std::string> entries;  // "<layer>:<path>" -> entryAt
  };
  const std::map<std::string, std::string> overlayEntries{
      {"0:etc/hello", "file:hi"}, {"0:d/l", "link:/etc/hello"}, {"0:o/old", "file:old"},
      {"1:etc/two", "file:two"},  {"1:d/l", "whiteout"},        {"1:o", "opaque dir"},
      {"1:o/new", "file:new"},    {"1:etc/hello", "none"},      {"1:o/.wh..wh..opq", "none"}};
  // With overlay a layer holds its own changes, so any number can be unpacked side by side. With
  // vfs each layer is a whole tree, so an upper layer needs a copy of the one below; the intake
  // answers false and leaves that to a pull.
  const std::vector<Case> cases{
      {"overlay, two layers", "overlay", kTwoLayers, false, true, overlayEntries},
      {"overlay, the bottom layer stored", "overlay", kTwoLayers, true, true, overlayEntries},
      {"vfs, one layer", "vfs", {kTwoLayers[0]}, false, true, {{"0:etc/hello", "file:hi"}, {"0:d/l", "link:/etc/hello"}}},
      {"vfs, two layers: a pull copies the lower one", "vfs", kTwoLayers, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = scratchDir("builder-intake");
    auto root = dir / "storage";
    builderd::Storage storage(root, c.driver);
    const bool overlay = c.driver == "overlay";
    // The drivers keep layers in different places: overlay in a folder for each id with the files
    // in "diff", vfs directly in "dir" under the id.
    const auto driverDir = overlay ? root / "overlay" : root / "vfs" / "dir";
    std::vector<std::size_t> tarSizes;
    auto image = writeLayout(dir / "layout", c.layers, TarWriter::Filter::gzip,
                             "application/vnd.oci.image.layer.v1.tar+gzip", &tarSizes);
    std::vector<std::string> diffIds;
    for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
    auto ids = builderd::layerIds(diffIds);
    ASSERT_EQ(ids.size(), c.layers.size());
    // The bottom layer's id is the hex of its diff id; a higher one is the digest of the parent's
    // id, "+" and its own diff id's hex. Images that share their lower layers therefore share
    // those ids, and the layer is found in the store.
    EXPECT_EQ(ids[0], image.layers[0].diffId.substr(7));
    if (ids.size() > 1) {
      EXPECT_EQ(ids[1], sha256Hex(ids[0] + "+" + image.layers[1].diffId.substr(7)));
    }
    // Another image with the same bottom layer puts that layer into the store first, under the id
    // computed above.
    if (c.bottomStored) {
      auto other = writeLayout(dir / "other", {c.layers[0]});
      ASSERT_TRUE(builderd::addImage(storage, other));
    }
    // Counted after the other image went in, so that a refused intake is compared with the store
    // as it found it.
    auto before = storage.layers().size();
    // A known mark in both lock files, so that it shows below whether the intake wrote its own.
    write(root / (c.driver + "-layers") / "layers.lock", std::string(64, '0'));
    write(root / (c.driver + "-images") / "images.lock", std::string(64, '0'));

    ASSERT_EQ(builderd::addImage(storage, image), c.written);
    // A refusal leaves no image, no further layer and no unpacked remains, and does not touch the
    // lock of the layers: no other process is told of a change that did not happen.
    if (!c.written) {
      EXPECT_FALSE(storage.hasImage(image.id));
      EXPECT_EQ(storage.layers().size(), before);
      EXPECT_FALSE(fs::exists(root / "tmp") && !fs::is_empty(root / "tmp"));
      EXPECT_EQ(slurp(root / (c.driver + "-layers") / "layers.lock"), std::string(64, '0'));
      fs::remove_all(dir);
      continue;
    }
    EXPECT_TRUE(storage.hasWholeImage(image.id));
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the unpack's directory stays";
    // The locks carry a new writer's mark.
    EXPECT_NE(slurp(root / (c.driver + "-layers") / "layers.lock"), std::string(64, '0'));
    EXPECT_NE(slurp(root / (c.driver + "-images") / "images.lock"), std::string(64, '0'));
    auto layers = storage.layers();
    auto records = json::parse(slurp(root / (c.driver + "-layers") / "layers.json"));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Asserted before the map is indexed, since operator[] would add an empty record for an id
      // that is missing.
      ASSERT_TRUE(layers.count(ids[i])) << i;
      EXPECT_EQ(layers[ids[i]].parent, i == 0 ? "" : ids[i - 1]);
      EXPECT_EQ(layers[ids[i]].diffDigest, image.layers[i].diffId);
      // Looked up by id, so the order of the records is left open.
      for (const auto& record : records)
        if (record["id"] == ids[i]) {
          EXPECT_EQ(record["compressed-diff-digest"], image.layers[i].digest);
          EXPECT_EQ(record["compressed-size"], image.layers[i].size);
          EXPECT_EQ(record["compression"], 2);
          // The size of the uncompressed tar, as the fixture measured it; "compressed-size" above
          // is that of the blob.
          EXPECT_EQ(record["diff-size"], tarSizes[i]);
        }
      auto files = overlay ? driverDir / ids[i] / "diff" : driverDir / ids[i];
      EXPECT_EQ(fs::status(files).permissions(), fs::perms(0555));
      if (!overlay) continue;
      auto link = slurp(driverDir / ids[i] / "link");
      // The short name under "l" stands for the long id in mount options, whose length is limited.
      // It is a link to the layer's files with a relative target, so it still resolves if the
      // store is seen under another path.
      EXPECT_EQ(link.size(), 26u);
      EXPECT_TRUE(fs::equivalent(driverDir / "l" / link, files));
      EXPECT_EQ(fs::read_symlink(driverDir / "l" / link), fs::path("../" + ids[i] + "/diff"));
      if (i == 0) {
        EXPECT_TRUE(fs::is_directory(driverDir / ids[i] / "empty"));
      } else {
        // Each upper layer names the one directly below through its short link, here with one
        // entry as there are two layers. The bottom layer has an "empty" folder in place of this
        // file.
        EXPECT_EQ(slurp(driverDir / ids[i] / "lower"), "l/" + slurp(driverDir / ids[i - 1] / "link"));
      }
    }
    for (const auto& [where, expected] : c.entries) {
      // "1:o/new" is split at its first colon into the layer's index 1 and the path "o/new".
      auto colon = where.find(':');
      auto id = ids[std::stoul(where.substr(0, colon))];
      EXPECT_EQ(entryAt((overlay ? driverDir / id / "diff" : driverDir / id) / where.substr(colon + 1)), expected) << where;
    }
    auto images = json::parse(slurp(root / (c.driver + "-images") / "images.json"));
    // The image just added is the last record. Where the bottom layer was stored beforehand,
    // another image comes before it.
    auto entry = images.back();
    EXPECT_EQ(entry["id"], image.id);
    EXPECT_EQ(entry["digest"], image.manifestDigest);
    EXPECT_EQ(entry["layer"], ids.back());
    // The manifest is kept twice, under the plain name and under one with its digest, and the
    // configuration under its own digest. All three must be the exact bytes, since digests are
    // computed over them.
    EXPECT_EQ(storage.imageData(image.id, "manifest"), image.manifest);
    EXPECT_EQ(storage.imageData(image.id, "manifest-" + image.manifestDigest), image.manifest);
    EXPECT_EQ(storage.imageData(image.id, "sha256:" + image.id), image.config);
    // A name listed without a digest would leave the record inconsistent for its readers.
    for (const auto& name : entry["big-data-names"]) EXPECT_TRUE(entry["big-data-digests"].contains(name)) << name;
    // A second intake finds it there.
    auto recordsBefore = slurp(root / (c.driver + "-layers") / "layers.json");
    // Returns true as for a new image, but with the records byte for byte as before.
    EXPECT_TRUE(builderd::addImage(storage, image));
    EXPECT_EQ(slurp(root / (c.driver + "-layers") / "layers.json"), recordsBefore);
    fs::remove_all(dir);
  }
}

// A record of the storage cut short (a power cut, a full disk) is never read as an empty one:
// buildah's own make the intake and the check refuse, naming the file, and stay as they were;
// builderd's own are kept aside and rebuilt with every stored image kept; a clearing keeps what
// it cannot read aside.
TEST(BuilderIntake, RecordsThatCannotBeReadAreNeverWrittenOver) {
  // Either record is damaged in turn in a store that already holds an image, so there is something
  // to lose.
  for (const std::string torn : {"overlay-layers/layers.json", "overlay-images/images.json"}) {
    SCOPED_TRACE(torn);
    auto dir = scratchDir("builder-torn");
    auto root = dir / "storage";
    builderd::Storage storage(root, "overlay");
    auto first = writeLayout(dir / "first", {kTwoLayers[0]});
    ASSERT_TRUE(builderd::addImage(storage, first));
    const auto whole = slurp(root / torn);
    // Half of a JSON list is not valid JSON, as after a write that was cut off.
    const auto cut = whole.substr(0, whole.size() / 2);
    write(root / torn, cut);
    try {
      builderd::addImage(storage, writeLayout(dir / "second", kTwoLayers));
      // Reached when the call does not throw. Without it, an intake that wrote over the torn
      // record would pass unnoticed.
      ADD_FAILURE() << "taken";
    } catch (const builderd::UnreadableRecords& e) {
      EXPECT_NE(std::string(e.what()).find((root / torn).string() + " cannot be read"), std::string::npos) << e.what();
    }
    EXPECT_THROW(storage.checkRecords(), builderd::UnreadableRecords);
    // Neither the refused intake nor the check may have repaired, emptied or rewritten the file.
    EXPECT_EQ(slurp(root / torn), cut);
    write(root / torn, "{}");  // whole, but no list
    EXPECT_THROW(storage.checkRecords(), builderd::UnreadableRecords);
    // Puts the torn text back, so that the copy kept aside can be compared with it.
    write(root / torn, cut);
    storage.clearUnreadable();
    // The folder becomes part of the name: "overlay-layers/layers.json" is kept as
    // "overlay-layers-layers.json.unreadable" directly in the store's root, outside the folders
    // that are cleared.
    const auto kept = root / (fs::path(torn).parent_path().string() + "-" + fs::path(torn).filename().string() + ".unreadable");
    EXPECT_EQ(slurp(kept), cut);
    // The layers' files go as well, since without records nothing could refer to them. What
    // remains is a store that reads as empty and passes the check.
    EXPECT_FALSE(fs::exists(root / "overlay"));
    EXPECT_NO_THROW(storage.checkRecords());
    EXPECT_TRUE(storage.images().empty());
    fs::remove_all(dir);
  }
  auto dir = scratchDir("builder-torn-records");
  builderd::Storage storage(dir / "storage", "overlay");
  auto image = writeLayout(dir / "first", {kTwoLayers[0]});
  ASSERT_TRUE(builderd::addImage(storage, image));
  const auto path = dir / "storage" / "builderd-records.json";
  // This record is the builder's own and can be derived from the images in the store, so reading
  // it repairs it and does not throw.
  write(path, R"({"bases":{"x":)");
  auto records = storage.records();
  // The stored image comes back under its id, but the value the lost file had for it cannot be
  // recovered and is left empty.
  EXPECT_EQ(records.bases, (std::map<std::string, std::string>{{image.id, ""}}));
  EXPECT_EQ(slurp(dir / "storage" / "builderd-records.json.unreadable"), R"({"bases":{"x":)");
  EXPECT_EQ(storage.records().bases, records.bases) << "the rebuilt records are saved";
  fs::remove_all(dir);
}

// Two ways of saying no: false where the image is sound but the intake does not handle it, so that
// a pull can, and an exception where the layout itself cannot be believed.
TEST(BuilderIntake, WhatCannotBeTakenIsLeftToAPull) {
  auto dir = scratchDir("builder-intake-refused");
  builderd::Storage storage(dir / "storage", "overlay");
  auto foreign = writeLayout(dir / "foreign", {kTwoLayers[0]}, TarWriter::Filter::gzip,
                             "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip");
  EXPECT_FALSE(builderd::addImage(storage, foreign));
  // A storage driver the intake does not write. The layout is an ordinary one, so the driver is
  // the reason for the answer.
  EXPECT_FALSE(builderd::addImage(builderd::Storage(dir / "storage", "btrfs"), writeLayout(dir / "plain", {kTwoLayers[0]})));
  EXPECT_TRUE(storage.layers().empty());
  // A layout whose manifest is not what its digest says is not read.
  auto image = writeLayout(dir / "changed", {kTwoLayers[0]});
  // A trailing space leaves the JSON valid with the same content, so nothing but a comparison with
  // the digest can notice it.
  write(dir / "changed" / "blobs" / "sha256" / image.manifestDigest.substr(7), image.manifest + " ");
  EXPECT_THROW(builderd::readLayoutImage(dir / "changed", "base0"), std::runtime_error);
  // A name that the layout's index does not list.
  EXPECT_THROW(builderd::readLayoutImage(dir / "changed", "base1"), std::runtime_error);
  fs::remove_all(dir);
}

// Runs each hostile case through both drivers and compares a hash of a host folder from before and
// after. A layer may be taken or refused, but the folder must stay as it was.
TEST(BuilderIntake, HostileLayersLeaveTheHostAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for whiteouts and trusted attributes";
  auto dir = scratchDir("builder-intake-hostile");
  auto host = dir / "host";
  int n = 0;
  for (const auto& c : hostile_layers::hostileCases(host)) {
    if (c.afterwards) continue;  // a spoilt layer file: the layouts here are made from the entries
    for (const char* driver : {"overlay", "vfs"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + driver);
      // Made anew for each driver, so that damage done in one run is not blamed on the next.
      hostile_layers::makeHost(host);
      const auto before = hostile_layers::treeHash(host);
      // Numbers the stores and layouts, so that no run finds layers of an earlier one.
      auto name = std::to_string(n++);
      builderd::Storage storage(dir / ("storage" + name), driver);
      // vfs takes one layer alone, and leaves more to a pull.
      auto add = [&] { return builderd::addImage(storage, writeLayout(dir / ("layout" + name), c.layers)); };
      if (std::string(driver) == "overlay" && c.layers.size() > 1 && c.fails) {
        // Each layer in a directory of its own goes through no link of those below it: what
        // fails over them may be taken, and a failure is still the case's own.
        try {
          add();
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()).find(c.fails), std::string::npos) << e.what();
        }
      } else {
        // With one layer, or under vfs, or where no failure is expected, the case's own outcome is
        // held to.
        hostile_layers::expectOutcome(c, add);
      }
      EXPECT_TRUE(hostile_layers::treeHash(host) == before) << "the host folder changed, now\n" << hostile_layers::treeHash(host);
    }
  }
  // Nothing but the stores and the layouts was added beside the host folder.
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "host" || name.starts_with("storage") || name.starts_with("layout")) << name;
  }
  hostile_layers::removeTree(dir);
}

// The tars applied in turn to a new ext4 image, as the image store makes an image's snapshot:
// with a journal, and a balloon holding what the image may grow into.
void makeSnapshot(const fs::path& image, const std::vector<fs::path>& tars) {
  struct FileSource : hostservice::ext4::ContentSource {
    std::ifstream in;
    explicit FileSource(const fs::path& path) : in(path, std::ios::binary) {}
    ssize_t read(void* buffer, std::size_t length) override {
      in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
      // The last read usually comes up short and sets the stream's end and fail flags, though its
      // bytes are good. So only bad() counts as an error, and a read past the end returns 0.
      return in.bad() ? -1 : static_cast<ssize_t>(in.gcount());
    }
  };
  hostservice::ext4::FormatterOptions options;
  options.minimumSize = 256 << 20;  // a block for each directory of the hostile tree 40,000 deep
  options.journal = true;
  options.journalBytes = 4 << 20;
  options.room = 8 << 20;
  hostservice::ext4::Formatter formatter(image, options);
  // Applied in order to one formatter, so a later tar changes the tree the earlier ones made.
  for (const auto& tar : tars) {
    FileSource source(tar);
    formatter.applyLayer(source);
  }
  // The balloon is added through the image's path and not through the formatter, so the image has
  // to be finished first. The size given is the room the image was formatted with.
  formatter.close();
  hostservice::ext4::inflateBalloon(image, options.room);
}

// The store's files of a one-layer image's layer.
fs::path layerFiles(const fs::path& root, const builderd::BaseImage& image) {
  // With a single layer the id follows from its diff id alone, so the folder can be named without
  // reading the records.
  return root / "overlay" / builderd::layerIds({image.layers[0].diffId})[0] / "diff";
}

std::string attribute(const fs::path& path, const char* name) {
  char value[64];
  auto n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  // The length is passed on because a value may hold zero bytes. A value longer than the buffer
  // makes the call fail and reads as "none" too, so this serves short attributes.
  return n < 0 ? "none" : std::string(value, static_cast<std::size_t>(n));
}

// A one-layer base whose snapshot the intake reads in place of its gzip blob gets the tree the
// blob gives, and the layer's own records; where the snapshot cannot stand for the blob (no
// image, marked with errors, an upper layer, a tree other than the blob's), the blob is read.
TEST(BuilderIntake, ABaseTakenFromItsSnapshotIsTheTreeItsBlobGives) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for owners, devices and capabilities";
  // The length 20 must be given: built from the literal alone, the string would end at the first
  // zero byte, after one character.
  const std::string capability("\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  // One entry for each thing a copy can lose: hard and symbolic links, a setuid bit, foreign
  // owners, times, two kinds of extended attribute, a device, a FIFO, an empty folder with a
  // narrow mode, and a file of 3 MiB.
  const Layer layer = [&](TarWriter& t) {
    t.dir("etc").file("etc/hello", "hi").hardlink("etc/again", "etc/hello").symlink("etc/link", "/etc/hello");
    t.dir("bin").file("bin/ping", "elf", 04755, 0, 0, 1600000000, {{"security.capability", capability}});
    t.dir("home", 0700).dir("home/app", 0750).file("home/app/own", "mine", 0640, 1000, 1001, 1650000000, {{"user.note", "n"}});
    t.dir("dev").device("dev/null", false, 1, 3).dir("run").fifo("run/fifo").dir("empty", 0700);
    t.file("big", std::string(3 << 20, 'b'));
  };
  auto dir = scratchDir("builder-intake-snapshot");
  auto image = writeLayout(dir / "layout", {layer});
  std::vector<std::size_t> tarSizes;
  // Writes the same layer a second time for the size of its uncompressed tar, which the records
  // are checked against below.
  writeLayout(dir / "sizes", {layer}, TarWriter::Filter::gzip, "application/vnd.oci.image.layer.v1.tar+gzip", &tarSizes);
  auto tar = dir / "layer.tar";
  {
    TarWriter out(tar);
    layer(out);
    out.finish();
  }
  // A second tar to apply over the layer, so that the snapshot holds files the blob does not; the
  // padding makes it 2 MiB larger.
  auto marker = dir / "marker.tar";
  {
    TarWriter out(marker);
    out.file("from-snapshot", "yes");
    out.file("padding", std::string(2 << 20, 'p'));
    out.finish();
  }
  auto blobRoot = dir / "from-blob";
  // The reference: a store filled from the blob, with no snapshot named. The hash of its tree is
  // what each case below must arrive at.
  ASSERT_TRUE(builderd::addImage(builderd::Storage(blobRoot, "overlay"), image));
  const auto expected = hostile_layers::treeHash(layerFiles(blobRoot, image));

  // How each case spoils the snapshot, and whether the intake reads it.
  struct Case {
    const char* what;
    std::vector<fs::path> tars;
    std::function<void(const fs::path&)> spoil;
    bool read;
  };
  // Overwrites bytes in place and leaves the file's size alone, so a refusal is due to the changed
  // field.
  auto patch = [](const fs::path& file, off_t at, const std::string& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // An ext4 superblock starts at byte 1024. At 58 within it is the state, where 2 means errors
  // were found, and at 120 the volume name. "upper-layer" has 11 characters, so the 12 bytes
  // written include its terminating zero.
  const std::vector<Case> cases{
      {"a whole snapshot of the layer", {tar}, {}, true},
      {"no image", {tar}, [](const fs::path& p) { write(p, std::string(1 << 20, '\0')); }, false},
      {"marked with errors", {tar}, [&](const fs::path& p) { patch(p, 1024 + 58, std::string("\x02\x00", 2)); }, false},
      {"an upper layer", {tar}, [&](const fs::path& p) { patch(p, 1024 + 120, std::string("upper-layer\0", 12)); }, false},
      {"a tree other than the blob's", {tar, marker}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = dir / "store";
    fs::remove_all(root);
    // A copy, as the snapshot and blob are changed for the case while the original image still
    // serves the next one.
    auto taken = image;
    taken.layers[0].snapshot = dir / "snapshot";
    fs::remove(taken.layers[0].snapshot);
    // Made again for each case, because spoiling changes the file itself.
    makeSnapshot(taken.layers[0].snapshot, c.tars);
    if (c.spoil) c.spoil(taken.layers[0].snapshot);
    auto blob = taken.layers[0].blob;
    if (c.read) {
      // Read from the snapshot only: the blob keeps its size but no longer inflates.
      taken.layers[0].blob = dir / "spoiled-blob";
      auto bytes = slurp(blob);
      // The first 10 bytes are the gzip header and the last 8 its checksum and length. Both stay,
      // so the file still looks like gzip and fails once its data is inflated.
      std::fill(bytes.begin() + 10, bytes.end() - 8, 'x');
      write(taken.layers[0].blob, bytes);
    }
    ASSERT_TRUE(builderd::addImage(builderd::Storage(root, "overlay"), taken));
    const auto files = layerFiles(root, taken);
    // The same tree is due whichever source was read: from the snapshot in the first case, from
    // the intact blob in the others.
    EXPECT_EQ(hostile_layers::treeHash(files), expected);
    // A folder that belongs to the ext4 file system and not to the layer, so it must not be copied
    // with the rest.
    EXPECT_FALSE(fs::exists(files / "lost+found"));
    EXPECT_EQ(attribute(files / "bin" / "ping", "security.capability"), capability);
    EXPECT_EQ(attribute(files / "home" / "app" / "own", "user.note"), "n");
    struct stat st{};
    ASSERT_EQ(::lstat((files / "dev" / "null").c_str(), &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    auto records = json::parse(slurp(root / "overlay-layers" / "layers.json"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["diff-digest"], image.layers[0].diffId);
    // The size of the layer's tar, recorded the same when the tree came from a snapshot, whose own
    // size is quite different.
    EXPECT_EQ(records[0]["diff-size"], tarSizes[0]);
    EXPECT_EQ(records[0]["compressed-diff-digest"], image.layers[0].digest);
  }
  fs::remove_all(dir);
}

// Names that no directory of a mounted file system holds, linked by hand into the root of the
// image `image` to its file `target`: read as named, they would lead out of where they are
// written.
void linkCraftedNames(const fs::path& image, const std::string& target, const std::vector<std::string>& names) {
  // Works with libext2fs on the unmounted image, as the kernel accepts no name with a slash in it.
  ext2_filsys fs = nullptr;
  ASSERT_EQ(ext2fs_open(image.c_str(), EXT2_FLAG_RW, 0, 0, unix_io_manager, &fs), 0);
  ext2_ino_t ino = 0;
  EXPECT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, target.c_str(), &ino), 0);
  // The library stores the names as given and adds directory entries alone; it does not raise the
  // inode's link count.
  for (const auto& name : names) EXPECT_EQ(ext2fs_link(fs, EXT2_ROOT_INO, name.c_str(), ino, EXT2_FT_REG_FILE), 0) << name;
  ext2_inode inode{};
  EXPECT_EQ(ext2fs_read_inode(fs, ino, &inode), 0);
  // Raised by hand by the number of names added, four in the test below, so that the count agrees
  // with the entries and the names are what is odd about the image.
  inode.i_links_count = static_cast<__u16>(inode.i_links_count + names.size());
  EXPECT_EQ(ext2fs_write_inode(fs, ino, &inode), 0);
  // Closing writes the changes to the image file, so this comes before the intake reads it.
  EXPECT_EQ(ext2fs_close_free(&fs), 0);
}

// A snapshot holding the trees hostile layers make (links out of the root among them) writes
// nothing outside the store when the intake reads it; with names through such a link or above the
// root that only a crafted image holds, the intake refuses the snapshot and reads the blob, and
// writes nothing outside either.
TEST(BuilderIntake, AHostileSnapshotLeavesTheHostAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for whiteouts and trusted attributes";
  auto dir = scratchDir("builder-intake-hostile-snapshot");
  auto host = dir / "host";
  // The file "from-snapshot" is in no blob, so finding it in the store shows that the snapshot was
  // read. The link "out" leads to the host folder and gives the crafted names a way through it.
  // Unlike the marker of the test above it has no padding, and the snapshot is expected to be
  // accepted with it.
  auto marker = dir / "marker.tar";
  {
    TarWriter out(marker);
    out.file("from-snapshot", "yes").symlink("out", (host / "data").string());
    out.finish();
  }
  // Two names pass through the link "out", one climbs above the root and one is absolute.
  const std::vector<std::string> crafted{"out/secret", "out/sub/deep", "../../../../escape", (host / "data" / "planted").string()};
  int n = 0;
  for (const auto& c : hostile_layers::hostileCases(host)) {
    if (c.afterwards) continue;  // a spoilt layer file: the layouts here are made from the entries
    SCOPED_TRACE(c.what);
    hostile_layers::makeHost(host);
    const auto before = hostile_layers::treeHash(host);
    auto name = std::to_string(n++);
    auto image = writeLayout(dir / ("layout" + name), {c.layers[0]});
    auto tars = hostile_layers::layerFiles(c, dir / ("layout" + name), "layer");
    // Applied last, so that nothing in a hostile layer can replace the marker.
    tars.push_back(marker);
    image.layers[0].snapshot = dir / ("layout" + name) / "snapshot";
    // Here the failure is due from the formatter, before there is an image to read. The returned
    // true is what expectOutcome takes for success, should nothing be thrown.
    if (c.fails) {  // no snapshot holds it
      hostile_layers::expectOutcome(c, [&] {
        makeSnapshot(image.layers[0].snapshot, tars);
        return true;
      });
      continue;
    }
    makeSnapshot(image.layers[0].snapshot, tars);
    // The order matters: the names are linked into the same snapshot file, so the run without them
    // has to come first. Each run has a store of its own.
    for (const bool craft : {false, true}) {
      if (craft) linkCraftedNames(image.layers[0].snapshot, "from-snapshot", crafted);
      auto root = dir / ("storage" + name + (craft ? "-crafted" : ""));
      try {
        ASSERT_TRUE(builderd::addImage(builderd::Storage(root, "overlay"), image));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      // With the crafted names the marker must be missing: the image was still added, so its files
      // came from the blob.
      EXPECT_EQ(entryAt(layerFiles(root, image) / "from-snapshot"), craft ? "none" : "file:yes")
          << (craft ? "the crafted snapshot was read" : "the blob was read");
      EXPECT_TRUE(hostile_layers::treeHash(host) == before) << "the host folder changed, now\n" << hostile_layers::treeHash(host);
    }
  }
  // Looks for anything written beside the stores and layouts, such as the name that climbs, which
  // the hash of the host folder would not show.
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "host" || name == "marker.tar" || name.starts_with("storage") || name.starts_with("layout")) << name;
  }
  hostile_layers::removeTree(dir);  // deeper than a descriptor for each level allows
}

// buildah itself reads the image back: a container of it holds the layers merged, the
// whiteouts and the opaque directory hiding what the lower layer had.
TEST(BuilderIntake, BuildahMountsTheImageWithItsLayersMerged) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/buildah")) GTEST_SKIP() << "needs root and buildah";
  for (const char* driver : {"overlay", "vfs"}) {
    SCOPED_TRACE(driver);
    auto dir = scratchDir("builder-intake-buildah");
    builderd::Storage storage(dir / "storage", driver);
    const bool overlay = std::string(driver) == "overlay";
    // One layer for vfs, since the intake leaves more than one to a pull.
    auto image = writeLayout(dir / "layout", overlay ? kTwoLayers : std::vector<Layer>{kTwoLayers[0]});
    ASSERT_TRUE(builderd::addImage(storage, image));
    // Points buildah at the test's own storage and run folders, so the machine's real store takes
    // no part.
    auto buildah = "/usr/bin/buildah --root " + (dir / "storage").string() + " --runroot " + (dir / "run").string() +
                   " --storage-driver " + driver + " ";
    std::string container, mounted, out;
    // Never pulling means the container can come from the recorded image alone. Standard error is
    // captured too, so a failure prints buildah's reason.
    ASSERT_EQ(hostlibs_test::run(buildah + "from --pull=never --quiet " + image.id + " 2>&1", &container), 0) << container;
    // buildah ends the container's id with a newline, which would split the next command in two.
    container.erase(container.find_last_not_of("\n") + 1);
    ASSERT_EQ(hostlibs_test::run(buildah + "mount " + container + " 2>&1", &mounted), 0) << mounted;
    fs::path merged = mounted.substr(0, mounted.find_last_not_of("\n") + 1);
    EXPECT_EQ(entryAt(merged / "etc" / "hello"), "file:hi");
    // The merged tree must show one inode with two names, not two copies.
    EXPECT_EQ(fs::hard_link_count(merged / "etc" / "again"), 2u);
    EXPECT_EQ(fs::file_size(merged / "etc" / "big"), 100000u);
    if (overlay) {
      EXPECT_EQ(entryAt(merged / "etc" / "two"), "file:two");
      // Seen through the mount a whiteout is simply absent, where the layer's own folder has a
      // device of that name.
      EXPECT_EQ(entryAt(merged / "d" / "l"), "none");
      EXPECT_EQ(entryAt(merged / "o" / "old"), "none");
      EXPECT_EQ(entryAt(merged / "o" / "new"), "file:new");
    }
    // The container goes first, because an image in use by one cannot be removed.
    EXPECT_EQ(hostlibs_test::run(buildah + "umount " + container + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(hostlibs_test::run(buildah + "rm " + container + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(hostlibs_test::run(buildah + "inspect --type image " + image.id + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(hostlibs_test::run(buildah + "rmi " + image.id + " 2>&1", &out), 0) << out;
    // buildah could follow the records down to each layer and delete it, so nothing is left behind
    // that it does not know of.
    EXPECT_TRUE(storage.layers().empty());
    fs::remove_all(dir);
  }
}

// The standing store's lock files are buildah's: once made, each stays the file a lock is held on
// while more images are recorded beside it.
TEST(BuilderIntake, TheStandingStoresLocksAreNeverReplaced) {
  auto dir = scratchDir("builder-standing-locks");
  const auto store = dir / "store";
  builderd::addStandingImage(store, writeLayout(dir / "one", {kTwoLayers[0]}), {}, {});
  // Descriptors opened before the second image is added, standing for a process that holds its
  // locks across that time.
  std::vector<std::pair<fs::path, int>> held;
  for (const auto& lock : {store / "overlay-layers" / "layers.lock", store / "overlay-images" / "images.lock"})
    held.emplace_back(lock, ::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  builderd::addStandingImage(store, writeLayout(dir / "two", kTwoLayers), {}, {});
  for (const auto& [lock, fd] : held) {
    struct stat atPath {}, heldOne {};
    ASSERT_GE(fd, 0) << lock;
    ASSERT_EQ(::stat(lock.c_str(), &atPath), 0) << lock;
    ASSERT_EQ(::fstat(fd, &heldOne), 0);
    // A lock belongs to the inode, so a file renamed over the path would leave the holder with a
    // lock no one else sees. The open descriptor keeps the old inode in use, so its number cannot
    // be given to a replacement.
    EXPECT_EQ(atPath.st_ino, heldOne.st_ino) << lock;
    ::close(fd);
  }
  fs::remove_all(dir);
}

// Each mount stands for the top layer of those its image of the stack holds (here an upper image
// of two layers over a whole one of the bottom layer); the others are empty. Counts that do not
// go down from the image's layers to fewer at each mount stand for nothing.
TEST(BuilderIntake, AStandingImagesMountsStandForTheTopLayerOfTheirOwn) {
  auto dir = scratchDir("builder-standing-counts");
  const std::vector<Layer> three{kTwoLayers[0], kTwoLayers[1], [](TarWriter& t) { t.file("three", "3"); }};
  auto image = writeLayout(dir / "layout", three);
  const std::vector<std::string> mounts{(dir / "upper").string(), (dir / "whole").string()};
  for (const auto& m : mounts) fs::create_directories(m);
  // One way of being wrong in each: one count for two mounts, a first count that is not the
  // image's three layers, two equal counts, rising counts, and a mount of no layers.
  const std::vector<std::vector<std::size_t>> refused{{3}, {2, 1}, {3, 3}, {1, 3}, {3, 0}};
  for (const auto& counts : refused) {
    EXPECT_THROW(builderd::addStandingImage(dir / "refused", image, mounts, counts), std::runtime_error);
    // No image is recorded for a refused list of counts.
    EXPECT_FALSE(fs::exists(dir / "refused" / "overlay-images" / "images.json"));
  }
  const auto store = dir / "store";
  // The first mount holds the three layers merged and the second the bottom one alone. A count of
  // n stands for the layer at index n - 1, so the links belong at 2 and 0, and layer 1 gets an
  // empty folder.
  builderd::addStandingImage(store, image, mounts, {3, 1});
  std::vector<std::string> diffIds;
  for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
  const auto ids = builderd::layerIds(diffIds);
  ASSERT_EQ(ids.size(), 3u);
  // For a layer with a mount this path is a link to the mount in place of a folder of files.
  auto diff = [&](std::size_t i) { return store / "overlay" / ids[i] / "diff"; };
  EXPECT_EQ(fs::read_symlink(diff(0)), mounts[1]);
  EXPECT_FALSE(fs::is_symlink(diff(1)));
  EXPECT_TRUE(fs::is_empty(diff(1)));
  EXPECT_EQ(fs::read_symlink(diff(2)), mounts[0]);
  fs::remove_all(dir);
}

// A key is given where the inputs can be known in advance. Whatever brings in content from
// elsewhere, such as a remote ADD, a base named by a variable, or an image that is no stage, rules
// it out, and so do an escape directive and a continuation with nothing after it.
TEST(BuilderBuildKey, DockerfilesThatReadWhatTheKeyCannotSeeHaveNone) {
  struct Case {
    const char* dockerfile;
    bool keyable;
  };
  // The row with curl is keyable although the command fetches something: a RUN is judged by its
  // text, as Docker's cache does, and not by what it downloads.
  const Case cases[] = {
      {"FROM debian\nRUN useradd app\nCOPY . /app\n", true},
      {"FROM golang AS build\nRUN make\nFROM debian\nCOPY --from=build /out /\nCOPY --from=0 /x /\n", true},
      {"FROM debian\nRUN --mount=type=cache,target=/c make\n", true},
      {"FROM debian\nRUN curl https://example.invalid/x\n", true},
      {"FROM debian\nADD https://example.invalid/x /x\n", false},
      {"FROM debian\nADD \\\n  --chown=1 https://example.invalid/x /x\n", false},
      {"FROM debian\nADD git@example.invalid:a/b.git /src\n", false},
      {"ARG BASE=debian\nFROM $BASE\n", false},
      {"FROM debian\nCOPY --from=nginx /etc/nginx /etc/nginx\n", false},
      {"FROM debian\nRUN --mount=type=bind,from=other,target=/o cat /o/x\n", false},
      {"# escape=`\nFROM debian\nRUN echo `\n  hi\n", false},
      {"FROM debian\nRUN echo \\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(builderd::keyable(c.dockerfile), c.keyable) << c.dockerfile;
}

// Of the context, the key reads what the steps read: a change elsewhere in it is the same build
// (as Docker's cache has it), unless a read cannot be followed or a base's triggers may read it.
TEST(BuilderBuildKey, TheKeyReadsOfTheContextWhatTheStepsRead) {
  using Reads = std::optional<std::vector<std::string>>;
  // Three kinds of answer: an empty list where no step reads the context, a list of paths, and no
  // list where the whole context has to count. Paths come out relative and without a trailing
  // slash, so "./sub/" gives "sub" and "/a.tar" gives "a.tar".
  const std::vector<std::pair<const char*, Reads>> cases{
      {"FROM b\nRUN make\nRUN --mount=type=cache,target=/c make\n", std::vector<std::string>{}},
      {"FROM b\nCOPY app.txt ./sub/ /d/\nADD --chown=1 /a.tar /\n", std::vector<std::string>{"app.txt", "sub", "a.tar"}},
      {"FROM b AS build\nRUN make\nFROM b\nCOPY --from=build /out /\nRUN --mount=type=bind,from=build,target=/o ls\n",
       std::vector<std::string>{}},
      {"FROM b\nCOPY . /app\n", std::nullopt},
      {"FROM b\nCOPY *.txt /\n", std::nullopt},
      {"FROM b\nARG F\nCOPY $F /\n", std::nullopt},
      {"FROM b\nCOPY [\"a\", \"/b\"]\n", std::nullopt},
      {"FROM b\nCOPY ../x /\n", std::nullopt},
      {"FROM b\nONBUILD COPY . /\n", std::nullopt},
      {"FROM b\nRUN --mount=target=/s cat /s/x\n", std::nullopt},
  };
  for (const auto& [dockerfile, reads] : cases) EXPECT_EQ(builderd::contextReads(dockerfile), reads) << dockerfile;

  auto root = fs::temp_directory_path() / ("builder-reads-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(root / "app.txt", "a\n");
  write(root / "other.txt", "o\n");
  // The base has a fixed id, so a key that changes below does so because of the context.
  json request{{"contextDir", root.string()}, {"bases", json::array({{{"written", "b"}, {"id", std::string(64, 'a')}}})}};
  const std::string copies = "FROM b\nCOPY app.txt /\nRUN true\n", runs = "FROM b\nRUN true\n";
  // Three keys of the same context: for a Dockerfile that copies one file, for one that copies
  // nothing, and for the first again with the flag that the base may have triggers.
  const auto copied = builderd::buildKey(request, copies, false), ran = builderd::buildKey(request, runs, false),
             triggered = builderd::buildKey(request, copies, true);
  // Two absent keys compare equal, so the checks below would prove nothing without this.
  ASSERT_TRUE(copied && ran && triggered);
  write(root / "other.txt", "changed\n");
  write(root / "sub" / "new.txt", "");
  EXPECT_EQ(builderd::buildKey(request, copies, false), copied) << "a file no step reads";
  EXPECT_EQ(builderd::buildKey(request, runs, false), ran);
  EXPECT_NE(builderd::buildKey(request, copies, true), triggered) << "a base's triggers may read it";
  write(root / "app.txt", "b\n");
  EXPECT_NE(builderd::buildKey(request, copies, false), copied) << "a file a step copies";
  // Taken again, because app.txt has changed since the first key.
  const auto before = builderd::buildKey(request, copies, false);
  write(root / ".dockerignore", "app.txt\n");
  EXPECT_NE(builderd::buildKey(request, copies, false), before) << "what the steps may read";
  fs::remove(root / "app.txt");
  // app.txt now points to a file that no instruction names, and a change to that file must still
  // reach the key.
  fs::create_symlink("other.txt", root / "app.txt");
  const auto linked = builderd::buildKey(request, copies, false);
  write(root / "other.txt", "changed again\n");
  // other.txt was of no account while app.txt was a plain file; reached through the link, it now
  // changes the key.
  EXPECT_NE(builderd::buildKey(request, copies, false), linked) << "a source that is a link reads the whole context";
  fs::remove_all(root);
}

// Starts from one request and changes one input after another, expecting a key not seen before
// each time. The tag is checked separately, as it must not count.
TEST(BuilderBuildKey, EveryInputOfTheBuildChangesTheKey) {
  auto root = fs::temp_directory_path() / ("builder-key-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto context = root / "context";
  fs::create_directories(context / "sub");
  // Unlike the file's own write(), which it hides here, this one makes no parent folders.
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(context / "app.txt", "from the context\n");
  write(context / "sub" / "b.txt", "b\n");
  fs::create_symlink("app.txt", context / "link");
  // Copies the whole context, so that a change to any file in it has to show.
  const std::string dockerfile = "FROM base\nCOPY . /app\n";
  json request{{"tag", "docker.io/library/app:1"},
               {"platform", "linux/amd64"},
               {"buildArgs", json::array({"A=1"})},
               {"labels", json::array()},
               {"target", ""},
               {"contextDir", context.string()},
               {"bases", json::array({{{"written", "base"}, {"id", std::string(64, 'a')}}})}};
  auto first = builderd::buildKey(request, dockerfile);
  ASSERT_TRUE(first);
  auto other = request;
  other["tag"] = "docker.io/library/app:2";
  // The same image under another name can thus be found by its key.
  EXPECT_EQ(builderd::buildKey(other, dockerfile), first) << "the tag is no input of the image";

  struct Change {
    const char* name;
    std::function<void(json&, std::string&)> apply;
  };
  auto stamp = [](const fs::path& path, long seconds) {
    // Sets access and modification time to a whole second, and does so on a link itself if the
    // path is one.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // The changes to files are not undone, so they add up from row to row, whereas the request and
  // the Dockerfile are copied afresh for each. The order of the rows therefore decides which
  // context a key is made from.
  const Change changes[] = {
      {"a file's bytes", [&](json&, std::string&) { write(context / "app.txt", "from the context!\n"); }},
      {"a file's mode", [&](json&, std::string&) { fs::permissions(context / "sub" / "b.txt", fs::perms::owner_all); }},
      {"a file's time", [&](json&, std::string&) { stamp(context / "sub" / "b.txt", 1000); }},
      {"a new file", [&](json&, std::string&) { write(context / "sub" / "c.txt", ""); }},
      {"a link's target", [&](json&, std::string&) {
         fs::remove(context / "link");
         fs::create_symlink("sub", context / "link");
       }},
      {"the Dockerfile", [](json&, std::string& text) { text += "RUN true\n"; }},
      {"a build argument", [](json& r, std::string&) { r["buildArgs"] = json::array({"A=2"}); }},
      {"a label", [](json& r, std::string&) { r["labels"] = json::array({"l=1"}); }},
      {"the target", [](json& r, std::string&) { r["target"] = "final"; }},
      {"the platform", [](json& r, std::string&) { r["platform"] = "linux/arm64"; }},
      {"a base image", [](json& r, std::string&) { r["bases"][0]["id"] = std::string(64, 'b'); }},
  };
  // Holds the keys so far, so a change is compared with all earlier ones and not just with the
  // first.
  std::set<std::string> seen{*first};
  for (const auto& change : changes) {
    auto changed = request;
    auto text = dockerfile;
    change.apply(changed, text);
    auto key = builderd::buildKey(changed, text);
    ASSERT_TRUE(key) << change.name;
    EXPECT_TRUE(seen.insert(*key).second) << change.name << " left the key as it was";
  }
  // A context over the limit given here gets no key at all, rather than one made from part of it.
  EXPECT_FALSE(builderd::buildKey(request, dockerfile, true, 4)) << "a context past the limit";
  // The key function makes the check of the Dockerfile itself, so a caller need not ask keyable()
  // first.
  EXPECT_FALSE(builderd::buildKey(request, "FROM base\nADD https://example.invalid/x /\n"));
  fs::remove_all(root);
}

}  // namespace
