/*
 * Checks the value types that name and describe container images: references, platforms, digests
 * and the JSON documents built from them. Most tests are tables of input text with the expected
 * parts, run in a loop with SCOPED_TRACE so that a failure shows its row. Text goes through a
 * parser, and the result is compared both field by field and as text written back out. Malformed
 * input has to end in an exception, mostly a HostError whose code is invalidArgument. Nothing here
 * touches the network or the disk, and the tests share only one constant digest.
 */
#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Platform.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/oci/Types.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace hostservice;
using hosttest::codeOf;
using namespace hostservice::oci;

namespace {

// Well formed, which is enough here: 64 lowercase hex digits after the prefix. No test needs
// content that hashes to it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// One row of the table below. domainAsWritten is what plain parse() reports and is nullopt when
// the input names no domain; the other expected values come from the normalising calls.
struct NormaliseCase {
  std::string input;
  std::string normalised;
  std::optional<std::string> domainAsWritten;
  std::string resolvedDomain;
  std::string path;
};

TEST(Reference, NormalisesLikeTheDockerEcosystem) {
  // The first component counts as a domain only if it looks like a host: "localhost/app" keeps
  // localhost, while "user/app" is a path under docker.io. "alpine" gains the domain, the library/
  // prefix and :latest. A reference with a digest gains no tag, and one with both keeps both.
  // resolvedDomain differs from the written domain just for Docker Hub, whose API host is
  // registry-1.docker.io.
  const NormaliseCase cases[] = {
      {"alpine", "docker.io/library/alpine:latest", std::nullopt, "registry-1.docker.io", "library/alpine"},
      {"alpine:3.20", "docker.io/library/alpine:3.20", std::nullopt, "registry-1.docker.io", "library/alpine"},
      {"library/alpine", "docker.io/library/alpine:latest", std::nullopt, "registry-1.docker.io", "library/alpine"},
      {"user/app", "docker.io/user/app:latest", std::nullopt, "registry-1.docker.io", "user/app"},
      {"docker.io/alpine", "docker.io/library/alpine:latest", "docker.io", "registry-1.docker.io", "library/alpine"},
      {"index.docker.io/alpine", "docker.io/library/alpine:latest", "index.docker.io", "registry-1.docker.io",
       "library/alpine"},
      {"localhost/app", "localhost/app:latest", "localhost", "localhost", "app"},
      {"localhost:5000/a/b/c:v1", "localhost:5000/a/b/c:v1", "localhost:5000", "localhost:5000", "a/b/c"},
      {"127.0.0.1:5000/app@" + kDigest, "127.0.0.1:5000/app@" + kDigest, "127.0.0.1:5000", "127.0.0.1:5000", "app"},
      {"ghcr.io/o/r:t@" + kDigest, "ghcr.io/o/r:t@" + kDigest, "ghcr.io", "ghcr.io", "o/r"},
      {"[::1]:5000/app", "[::1]:5000/app:latest", "[::1]:5000", "[::1]:5000", "app"},
      {"a__b-c---d/e_f.g", "docker.io/a__b-c---d/e_f.g:latest", std::nullopt, "registry-1.docker.io",
       "a__b-c---d/e_f.g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = Reference::parse(c.input);
    // parse() must report the domain exactly as typed, so index.docker.io is still visible here
    // although normalising folds it into docker.io.
    EXPECT_EQ(parsed.domain(), c.domainAsWritten);
    auto ref = Reference::parseNormalized(c.input);
    EXPECT_EQ(ref.toString(), c.normalised);
    EXPECT_EQ(Reference::normalizeText(c.input), c.normalised);
    EXPECT_EQ(ref.resolvedDomain(), c.resolvedDomain);
    EXPECT_EQ(ref.path(), c.path);
    // Normalising twice changes nothing.
    EXPECT_EQ(Reference::normalizeText(c.normalised), c.normalised);
  }
}

TEST(Reference, UnnamedImageFormStaysAsItStands) {
  EXPECT_EQ(Reference::normalizeText("untagged@" + kDigest), "untagged@" + kDigest);
  // A default domain must not be put in front either, since this form names no repository that
  // could be pulled.
  EXPECT_EQ(Reference::normalizeText("untagged@" + kDigest, "registry.test:5000"), "untagged@" + kDigest);
  EXPECT_TRUE(isUnnamedReference("untagged@" + kDigest));
  // Only the exact form: a repository named untagged, or a bad digest, is an ordinary reference.
  EXPECT_FALSE(isUnnamedReference("x/untagged@" + kDigest));
  // The short digest makes this an ordinary reference, which is why normalising the same text
  // further down throws instead of returning it unchanged.
  EXPECT_FALSE(isUnnamedReference("untagged@sha256:abc"));
  EXPECT_EQ(Reference::normalizeText("untagged:1"), "docker.io/library/untagged:1");
  EXPECT_THROW(Reference::normalizeText("untagged@sha256:abc"), HostError);
}

TEST(Reference, CustomDefaultDomainGetsNoLibraryPrefix) {
  // The library/ prefix belongs to Docker Hub alone, so with another default domain "alpine" stays
  // a single path component.
  EXPECT_EQ(Reference::normalizeText("alpine", "registry.test:5000"), "registry.test:5000/alpine:latest");
  EXPECT_THROW(Reference::normalizeText("alpine", "bad domain"), HostError);
}

TEST(Reference, TagOrDigestPrefersDigest) {
  EXPECT_EQ(Reference::parse("a:1@" + kDigest).tagOrDigest(), kDigest);
  EXPECT_EQ(Reference::parse("a:1").tagOrDigest(), "1");
  EXPECT_EQ(Reference::parse("a").tagOrDigest(), "latest");
  auto ref = Reference::parse("a");
  // The "latest" from tagOrDigest() is a fallback computed on request; the stored tag stays empty
  // until setTag().
  EXPECT_FALSE(ref.tag());
  ref.setTag("v2");
  EXPECT_EQ(ref.toString(), "a:v2");
  // The setters validate as strictly as the parser, so a Reference cannot be brought into a form
  // that parse() would refuse by these values.
  EXPECT_THROW(ref.setTag(".bad"), HostError);
  EXPECT_THROW(ref.setDigest("sha256:abc"), HostError);
}

TEST(Reference, MalformedInputGivesInvalidArgument) {
  // Several rows sit just past a limit. A tag may have 128 characters, so 129 fail; port 99999
  // exceeds 65535; 250 letters after the 12 characters of "example.com/" make 262, above the 255
  // allowed for a name. A bare name of 64 hex digits is refused because it could be mistaken for
  // an image ID.
  const std::string cases[] = {
      "",
      ":",
      "Alpine",
      "alpine:",
      "alpine:-tag",
      "alpine:" + std::string(129, 'a'),
      "alpine@sha256:abc",
      "alpine@sha256:" + std::string(64, 'A'),
      "alpine@md5:" + std::string(32, 'a'),
      "/alpine",
      "alpine/",
      "a//b",
      "-a",
      "a-",
      "a..b",
      "a b",
      "host:99999/a",
      "host:port/a",
      "-host.com/a",
      "[::1/a",
      std::string(64, 'a'),
      "example.com/" + std::string(250, 'a'),
      "a\nb",
      "a@",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string message;
    EXPECT_EQ(codeOf([&] { Reference::parse(text); }, &message), ErrorCode::invalidArgument);
    EXPECT_FALSE(message.empty());
  }
}

TEST(Reference, UppercaseRepositoryNamesTheProblem) {
  std::string message;
  // The general error code is not enough here: the text must tell the user that upper case is the
  // cause.
  EXPECT_EQ(codeOf([] { Reference::parse("example.com/Foo"); }, &message), ErrorCode::invalidArgument);
  EXPECT_NE(message.find("must be lowercase"), std::string::npos) << message;
}

TEST(Platform, ParsesAndNormalises) {
  struct Case {
    std::string text, os, arch, normalisedArch;
    std::optional<std::string> variant;
    std::string description;
  };
  // arch keeps the spelling of the input, and only normalisedArch maps aliases such as x86_64 to
  // amd64. description() uses the mapped name and drops v8 for arm64, where it is the default, but
  // keeps v7 for arm. A lone "amd64" is read as an architecture and gets linux as its system.
  const Case cases[] = {
      {"linux/amd64", "linux", "amd64", "amd64", std::nullopt, "linux/amd64"},
      {"linux/x86_64", "linux", "x86_64", "amd64", std::nullopt, "linux/amd64"},
      {"linux/x86-64", "linux", "x86-64", "amd64", std::nullopt, "linux/amd64"},
      {"linux/aarch64", "linux", "aarch64", "arm64", std::nullopt, "linux/arm64"},
      {"linux/arm64/v8", "linux", "arm64", "arm64", "v8", "linux/arm64"},
      {"linux/arm/v7", "linux", "arm", "arm", "v7", "linux/arm/v7"},
      {"linux/armhf", "linux", "armhf", "arm", std::nullopt, "linux/arm"},
      {"linux/riscv64", "linux", "riscv64", "riscv64", std::nullopt, "linux/riscv64"},
      {"amd64", "linux", "amd64", "amd64", std::nullopt, "linux/amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Platform::parse(c.text);
    EXPECT_EQ(p.os, c.os);
    EXPECT_EQ(p.architecture, c.arch);
    EXPECT_EQ(p.normalizedArchitecture(), c.normalisedArch);
    EXPECT_EQ(p.variant, c.variant);
    EXPECT_EQ(p.description(), c.description);
  }
  // A lone system name takes the architecture of the machine running the test, so the expectation
  // is computed and not written out.
  EXPECT_EQ(Platform::parse("linux").normalizedArchitecture(), Platform::current().normalizedArchitecture());
}

TEST(Platform, MalformedTextIsRejected) {
  // Covers empty components, a fourth component and stray whitespace. The parser does not trim, so
  // a trailing newline from a file or command would be an error.
  for (std::string text : {"", "bogus", "/", "linux/", "/amd64", "linux//v7", "linux/amd64/v1/x",
                           "linux/am d64", " linux/amd64", "linux/amd64\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codeOf([&] { Platform::parse(text); }), ErrorCode::invalidArgument);
  }
}

TEST(Platform, EqualityTreatsArm64WithoutVariantAsV8) {
  EXPECT_EQ(Platform::parse("linux/arm64"), Platform::parse("linux/arm64/v8"));
  EXPECT_EQ(Platform::parse("linux/aarch64"), Platform::parse("linux/arm64/v8"));
  EXPECT_EQ(Platform::parse("linux/x86_64"), Platform::parse("linux/amd64"));
  // Only arm64 has an implied variant, and it is v8. For arm and amd64 an absent variant differs
  // from a stated one.
  EXPECT_FALSE(Platform::parse("linux/arm64/v9") == Platform::parse("linux/arm64"));
  EXPECT_FALSE(Platform::parse("linux/arm/v7") == Platform::parse("linux/arm"));
  EXPECT_FALSE(Platform::parse("linux/amd64/v2") == Platform::parse("linux/amd64"));
  EXPECT_FALSE(Platform::parse("windows/amd64") == Platform::parse("linux/amd64"));
  auto current = Platform::current();
  EXPECT_EQ(current.os, "linux");
  // description() may leave out v8, so on an arm64 machine this round trip relies on the equality
  // rule tested above.
  EXPECT_EQ(current, Platform::parse(current.description()));
}

TEST(Platform, JsonKeepsNamesAndOmitsAbsentKeys) {
  // The unknown key "extra" must be ignored, and the alias "aarch64" must be stored as read, with
  // mapping left to normalizedArchitecture().
  auto p = nlohmann::json::parse(R"({"architecture":"aarch64","os":"linux","os.version":"1","extra":1})")
               .get<Platform>();
  EXPECT_EQ(p.architecture, "aarch64");
  EXPECT_EQ(p.normalizedArchitecture(), "arm64");
  EXPECT_EQ(p.osVersion, "1");
  nlohmann::json back = Platform::parse("linux/amd64");
  // Comparing text is stable because nlohmann::json sorts object keys by default. Absent optional
  // fields must not appear as null.
  EXPECT_EQ(back.dump(), R"({"architecture":"amd64","os":"linux"})");
  // This conversion reports a missing key with the JSON library's own exception, unlike the
  // document decoders further down, which throw HostError.
  EXPECT_THROW(nlohmann::json::parse(R"({"os":"linux"})").get<Platform>(), nlohmann::json::exception);
}

TEST(Digest, ValidatesStrictly) {
  EXPECT_TRUE(isValidDigest(kDigest));
  EXPECT_FALSE(isValidDigest("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(isValidDigest("sha256:" + std::string(65, 'a')));
  // This and the next input have exactly 64 characters after the prefix, so a length check alone
  // would accept them; each character must be a hex digit.
  EXPECT_FALSE(isValidDigest("sha256:" + std::string(63, 'a') + "/"));
  EXPECT_FALSE(isValidDigest("sha256:../" + std::string(61, 'a')));
  EXPECT_FALSE(isValidDigest("sha512:" + std::string(64, 'a')));
  EXPECT_EQ(digestHex(kDigest), std::string(64, 'a'));
  // digestHex() has to validate before it returns anything, as its result could otherwise carry
  // path components.
  EXPECT_THROW(digestHex("sha256:../../etc/passwd"), HostError);
  // The published SHA-256 test value for "abc", which ties the function to the standard and not
  // just to itself.
  EXPECT_EQ(sha256Digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Types, DecodesIndexAndRejectsMalformedDocuments) {
  auto index = indexFromJson(nlohmann::json::parse(R"({"schemaVersion":2,
      "mediaType":"application/vnd.oci.image.index.v1+json",
      "manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                                                   kDigest + R"(","size":7,
      "platform":{"architecture":"arm64","os":"linux","variant":"v8"},
      "annotations":{"vnd.docker.reference.type":"attestation-manifest"}}]})"));
  ASSERT_EQ(index.manifests.size(), 1u);
  EXPECT_EQ(index.manifests[0].platform->description(), "linux/arm64");
  EXPECT_EQ(index.manifests[0].annotations.at("vnd.docker.reference.type"), "attestation-manifest");
  // Goes through text and back, so the written document is proven to be readable by the same
  // decoder.
  EXPECT_EQ(indexFromJson(nlohmann::json::parse(toJson(index).dump())).manifests[0].digest, kDigest);

  // Builds an index that is valid except for the raw JSON text put in as size, so a failure can
  // only come from that value.
  const auto entry = [&](const std::string& size) {
    return R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":")" + kDigest + R"(","size":)" + size +
           "}]}";
  };
  // Every row is valid JSON, so the error has to come from indexFromJson(). The numeric rows
  // matter because nlohmann::json converts between number types silently: 2.5 would become 2, and
  // true would become 1.
  const std::vector<std::string> malformed = {
      R"([])",
      R"({"schemaVersion":2})",
      R"({"schemaVersion":2,"manifests":{}})",
      R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":"sha256:12","size":1}]})",
      R"({"schemaVersion":2.5,"manifests":[]})",
      R"({"schemaVersion":99999999999,"manifests":[]})",
      entry(R"("1")"),
      entry("1.5"),
      entry("-1"),
      entry("true"),
  };
  for (const auto& bad : malformed) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(indexFromJson(nlohmann::json::parse(bad)), HostError);
  }
  EXPECT_THROW(parseDocument("{not json", "manifest"), HostError);
  // The manifest has its layers but no config, which is required.
  EXPECT_THROW(manifestFromJson(nlohmann::json::parse(R"({"schemaVersion":2,"layers":[]})")), HostError);
}

}  // namespace
