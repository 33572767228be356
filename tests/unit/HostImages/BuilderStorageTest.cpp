// The builder program's reading of a failed build's output, and the archive it writes from
// buildah's storage: base layers as the base image's blobs, blobs the image store holds left out,
// a built layer put together again byte for byte; the key of a whole build.

#include <BuildKey.hpp>
#include <StepLog.hpp>
#include <Storage.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(BuilderStepLog, AFailedStepGivesItsCommandCodeAndLastLines) {
  struct Case {
    const char* name;
    std::vector<std::string> output;
    int status;
    std::string expected;
  };
  std::vector<std::string> many{"STEP 2/2: RUN for i in $(seq 30); do echo $i; done; exit 2"};
  for (int i = 1; i <= 30; ++i) many.push_back(std::to_string(i));
  many.push_back("Error: building at STEP \"RUN for i in $(seq 30); do echo $i; done; exit 2\": exit status 2");
  std::string last20;
  for (int i = 11; i <= 30; ++i) last20 += "\n" + std::to_string(i);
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
  early.insert(early.end(), many.begin() + 1, many.end() - 1);
  early.insert(early.end(), {"subprocess exited with status 2", many.back()});
  std::vector<std::string> late{many.begin(), many.end() - 6};
  late.push_back(many.back());
  late.insert(late.end(), many.end() - 6, many.end() - 1);
  cases.push_back({"exit note before the output", early, 2, cases[3].expected});
  cases.push_back({"error line before the last output", late, 2, cases[3].expected});
  for (const auto& c : cases) {
    builderd::StepLog log;
    for (const auto& line : c.output) log.see(line);
    EXPECT_EQ(log.failure(c.status), c.expected) << c.name;
  }
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The blobs of an OCI archive by name.
std::map<std::string, std::string> archiveFiles(const fs::path& path) {
  std::map<std::string, std::string> files;
  auto* in = archive_read_new();
  archive_read_support_format_tar(in);
  EXPECT_EQ(archive_read_open_filename(in, path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string bytes(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(in, bytes.data(), bytes.size());
    files[archive_entry_pathname(entry)] = bytes;
  }
  archive_read_free(in);
  return files;
}

TEST(BuilderStorage, TheArchiveHoldsWhatTheImageStoreLacks) {
  auto root = fs::temp_directory_path() / ("builder-storage-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A built layer of one file, and the tar-split record buildah keeps of it.
  std::string content = "hello from a step\n";
  char header[512] = {};
  std::strcpy(header, "greeting.txt");
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
  std::memset(header + 148, ' ', 8);
  header[156] = '0';
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  std::string tail(512 - content.size() + 1024, '\0');
  std::string tar = std::string(header, 512) + content + tail;
  auto layerDigest = "sha256:" + sha256Hex(tar);
  std::string split = json{{"type", 2}, {"payload", base64(std::string(header, 512))}, {"position", 0}}.dump() + "\n" +
                      json{{"type", 1}, {"name", "greeting.txt"}, {"size", content.size()}, {"position", 1}}.dump() + "\n" +
                      json{{"type", 2}, {"payload", base64(tail)}, {"position", 2}}.dump() + "\n";
  fs::create_directories(root / "overlay-layers");
  auto* gz = gzopen((root / "overlay-layers" / "top.tar-split.gz").c_str(), "wb");
  gzwrite(gz, split.data(), static_cast<unsigned>(split.size()));
  gzclose(gz);
  write(root / "overlay" / "top" / "diff" / "greeting.txt", content);
  write(root / "overlay-layers" / "layers.json",
        json::array({{{"id", "base"}, {"diff-digest", "sha256:" + std::string(64, 'b')}},
                     {{"id", "top"}, {"parent", "base"}, {"diff-digest", layerDigest}}})
            .dump());
  // The image: its configuration and the manifest buildah stored, with uncompressed layers.
  std::string config = R"({"architecture":"amd64","os":"linux"})";
  auto imageId = sha256Hex(config);
  json manifest{{"schemaVersion", 2},
                {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", "sha256:" + imageId}}},
                {"layers", json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                         {"digest", "sha256:" + std::string(64, 'b')}},
                                        {{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", layerDigest}}})},
                {"annotations", {{"org.opencontainers.image.base.name", "localhost/tmp/base/layout:base0"}}}};
  write(root / "overlay-images" / "images.json", json::array({{{"id", imageId}, {"layer", "top"}}}).dump());
  write(root / "overlay-images" / imageId / "manifest", manifest.dump());
  write(root / "overlay-images" / imageId / ("=" + base64("sha256:" + imageId)), config);

  builderd::Storage storage(root, "overlay");
  EXPECT_TRUE(storage.hasImage(imageId));
  EXPECT_EQ(builderd::Storage::chain("top", storage.layers()), (std::set<std::string>{"top", "base"}));
  json baseBlob{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"}, {"digest", "sha256:" + std::string(64, 'c')}, {"size", 7}};
  std::map<std::string, json> bases{{"sha256:" + std::string(64, 'b'), baseBlob}};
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
    auto written = json::parse(files.at("blobs/sha256/" + manifestDigest.substr(7)));
    EXPECT_EQ("sha256:" + sha256Hex(files.at("blobs/sha256/" + manifestDigest.substr(7))), manifestDigest);
    EXPECT_EQ(written["layers"][0], baseBlob);
    EXPECT_EQ(written["layers"][1]["digest"], layerDigest);
    EXPECT_FALSE(written.contains("annotations"));
    EXPECT_EQ(files.at("blobs/sha256/" + imageId), config);
    EXPECT_EQ(files.count("blobs/sha256/" + std::string(64, 'c')), 0u);  // the image store has the base's blobs
    if (stored) EXPECT_EQ(files.count("blobs/sha256/" + layerDigest.substr(7)), 0u);
    else EXPECT_EQ(files.at("blobs/sha256/" + layerDigest.substr(7)), tar);
  }
  fs::remove_all(root);
}

TEST(BuilderBuildKey, DockerfilesThatReadWhatTheKeyCannotSeeHaveNone) {
  struct Case {
    const char* dockerfile;
    bool keyable;
  };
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

TEST(BuilderBuildKey, EveryInputOfTheBuildChangesTheKey) {
  auto root = fs::temp_directory_path() / ("builder-key-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto context = root / "context";
  fs::create_directories(context / "sub");
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(context / "app.txt", "from the context\n");
  write(context / "sub" / "b.txt", "b\n");
  fs::create_symlink("app.txt", context / "link");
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
  EXPECT_EQ(builderd::buildKey(other, dockerfile), first) << "the tag is no input of the image";

  struct Change {
    const char* name;
    std::function<void(json&, std::string&)> apply;
  };
  auto stamp = [](const fs::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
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
  std::set<std::string> seen{*first};
  for (const auto& change : changes) {
    auto changed = request;
    auto text = dockerfile;
    change.apply(changed, text);
    auto key = builderd::buildKey(changed, text);
    ASSERT_TRUE(key) << change.name;
    EXPECT_TRUE(seen.insert(*key).second) << change.name << " left the key as it was";
  }
  EXPECT_FALSE(builderd::buildKey(request, dockerfile, 4)) << "a context past the limit";
  EXPECT_FALSE(builderd::buildKey(request, "FROM base\nADD https://example.invalid/x /\n"));
  fs::remove_all(root);
}

}  // namespace
