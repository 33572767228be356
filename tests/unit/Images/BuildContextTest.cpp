// The build's inputs outside HTTP: key=value lists, the context terminator for each
// compression, the Dockerfile's containment, and the base images a Dockerfile names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <hostservice/Builder.hpp>
#include <hostservice/Error.hpp>

#include "../Core/TestSupport.hpp"
#include "BuildTestSupport.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Bridge/BuildContextUtility.hpp"

namespace keelbridge {
namespace {

namespace fs = std::filesystem;
using Compression = BuildContextUtility::Compression;

// Binary mode keeps archive bytes as they are. A file that cannot be opened yields an empty
// string, so a missing file shows up as a failed comparison, not as an exception.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns a JSON object of strings into KEY=value entries. Text that is absent, empty, not JSON or
// not an object gives an empty list, and so does a single number or nested object among the
// values. With skipNull a null value drops just its own key; without it, the whole list is lost.
TEST(BuildContext, KeyValueEntries) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string> text;
    bool skipNull;
    List expected;
  };
  const Case cases[] = {
      {std::nullopt, true, {}},
      {R"({"B":"2","A":"1"})", true, {"A=1", "B=2"}},
      {R"({"A":"x=y"})", false, {"A=x=y"}},
      {R"({"A":null,"B":"2"})", true, {"B=2"}},   // one null argument leaves only itself out
      {R"({"A":null,"B":"2"})", false, {}},       // labels keep the all-or-nothing rule
      {R"({"A":1,"B":"2"})", true, {}},
      {R"({"A":{"x":"y"}})", true, {}},
      {R"(["A=1"])", true, {}},
      {"not json", true, {}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    auto entries = BuildContextUtility::keyValueEntries(c.text, c.skipNull);
    // Sorted so that the comparison does not depend on the order in which the entries come back.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.expected) << c.text.value_or("<absent>");
  }
}

TEST(BuildContext, TerminatorStaysInsideEveryCompression) {
  for (auto compression : {Compression::none, Compression::gzip, Compression::bzip2, Compression::xz, Compression::zstd}) {
    test::TempDir dir;
    auto archive = dir.path() / "context.tar";
    test::writeTar(archive, "Dockerfile", "FROM busybox\n", compression);
    // The old size marks the seam: whatever lies from this offset on was added by
    // appendTarTerminator.
    auto before = fs::file_size(archive);
    // The first six bytes are enough to tell the five kinds apart, which is also how the added
    // part is recognised below.
    EXPECT_EQ(BuildContextUtility::compression(readAll(archive).substr(0, 6)), compression);
    BuildContextUtility::appendTarTerminator(archive);
    auto bytes = readAll(archive);
    if (compression == Compression::none) {
      // Asserted, not expected, because substr(before) on the next line throws if the file became
      // shorter than it was.
      ASSERT_EQ(bytes.size(), before + 4096);
      EXPECT_EQ(bytes.substr(before), std::string(4096, '\0'));
    } else {
      // A member of the same compression, not raw zero bytes.
      ASSERT_GT(bytes.size(), before);
      EXPECT_EQ(BuildContextUtility::compression(bytes.substr(before, 6)), compression) << static_cast<int>(compression);
      // 4096 zeros shrink to far fewer bytes when compressed, so a smaller growth confirms that
      // they were not added raw.
      EXPECT_LT(bytes.size(), before + 4096);
    }
    // The joined archive must still be readable as one: extraction has to get past the seam and
    // deliver the original Dockerfile.
    ArchiveUtility::extract(archive, dir.path() / "out");
    EXPECT_EQ(readAll(dir.path() / "out" / "Dockerfile"), "FROM busybox\n") << static_cast<int>(compression);
  }
}

TEST(BuildContext, ShortArchivesGetPlainZeros) {
  test::TempDir dir;
  auto archive = dir.path() / "context.tar";
  // One byte, 0x1f, is the start of the gzip signature but too short to be recognised, so the file
  // counts as uncompressed and grows to 1 + 4096 = 4097 bytes. The temporary stream closes at the
  // end of this statement, which puts the byte on disk before the next call.
  std::ofstream(archive, std::ios::binary) << "\x1f";
  BuildContextUtility::appendTarTerminator(archive);
  EXPECT_EQ(fs::file_size(archive), 4097u);
  EXPECT_THROW(BuildContextUtility::appendTarTerminator(dir.path() / "missing.tar"), std::system_error);
}

TEST(BuildContext, DockerfileIsReadOnlyFromInsideTheContext) {
  test::TempDir dir;
  auto context = dir.path() / "context";
  fs::create_directories(context / "sub");
  std::ofstream(context / "Dockerfile") << "FROM a\n";
  std::ofstream(context / "sub" / "Other") << "FROM b\n";
  std::ofstream(dir.path() / "outside") << "secret\n";
  // The two links differ in where they end up, not in being links: "escape" leads out of the
  // context and is refused, "inner" stays within it and is accepted.
  fs::create_symlink(dir.path() / "outside", context / "escape");
  fs::create_symlink("sub/Other", context / "inner");
  struct Case {
    std::string name;
    bool found;
  };
  // The resolved place decides, so "sub/../Dockerfile" is found although it contains "..". A
  // directory and a missing name give nullopt just like a path that leaves the context.
  const Case cases[] = {
      {"Dockerfile", true}, {"sub/Other", true},  {"sub/../Dockerfile", true}, {"inner", true},
      {"../outside", false}, {"escape", false},   {(dir.path() / "outside").string(), false},
      {"sub", false},        {"missing", false},
  };
  for (const auto& c : cases) {
    auto path = BuildContextUtility::resolveDockerfile(context, c.name);
    EXPECT_EQ(path.has_value(), c.found) << c.name;
  }
}

TEST(BuildContext, UUIDsAreCanonicalUpperCase) {
  auto id = BuildContextUtility::newUUID();
  // 36 characters are the 32 hex digits and 4 hyphens of a UUID's text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(id, BuildContextUtility::newUUID());
}

TEST(BuilderClient, BaseImagesOfADockerfile) {
  using List = std::vector<std::string>;
  struct Case {
    const char* dockerfile;
    List expected;
  };
  // The result names what has to be fetched. Stage names are left out, as in "FROM build" after
  // "AS build", and so are scratch, comments and a variable such as $BASE; repeated images are
  // listed once, and FROM is matched in any case.
  const Case cases[] = {
      {"FROM busybox\nRUN true\n", {"busybox"}},
      {"from --platform=linux/amd64 alpine:3 AS build\nFROM build\nFROM scratch\n", {"alpine:3"}},
      {"ARG BASE=x\nFROM $BASE\nFROM busybox AS a\nFROM busybox AS b\nCOPY --from=a / /\n", {"busybox"}},
      {"# FROM commented\nFROM a AS stage\nFROM stage AS other\nFROM other\nFROM b\n", {"a", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostservice::dockerfileBaseImages(c.dockerfile), c.expected) << c.dockerfile;
}

TEST(BuilderClient, ExportSpecifications) {
  // The destination is optional: a bare type parses and leaves it unset.
  auto oci = hostservice::BuildExport::parse("type=oci");
  EXPECT_EQ(oci.type, "oci");
  EXPECT_FALSE(oci.destination);
  auto file = hostservice::BuildExport::parse("type=oci,dest=/x/out.tar,name=a");
  EXPECT_EQ(file.destination, fs::path("/x/out.tar"));
  EXPECT_EQ(file.attributes.at("name"), "a");
  // Text without key=value form and a type that is not supported both throw, so neither is taken
  // for a default export.
  EXPECT_THROW(hostservice::BuildExport::parse("oci"), hostservice::HostError);
  EXPECT_THROW(hostservice::BuildExport::parse("type=registry"), hostservice::HostError);
}

}  // namespace
}  // namespace keelbridge
