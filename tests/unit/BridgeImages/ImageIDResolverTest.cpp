/*
 * Checks how a name is turned into a stored image, first by reference and then by a digest prefix
 * used as an ID. The static steps candidateID, matches and uniqueMatch run on hand-made
 * candidates, while ResolverTest runs resolve against a fake host filled with fakeImage. An ID can
 * match an image's own digest, or the configuration digest of one of its platforms, in which case
 * the platform is reported too. Call counts show which lookups were needed.
 */
#include "Utilities/Bridge/ImageIDResolver.hpp"

#include "ImageFixtures.hpp"

#include <gtest/gtest.h>

namespace keelbridge {
namespace {

using hostservice::ErrorCode;
using hostservice::HostError;
using test::fakeImage;
using test::hexDigest;

// An ID is 12 to 64 lowercase hex digits, optionally after a lowercase "sha256:", which is
// removed. The refused cases lie just outside: 11 digits, 65 digits, and one capital letter.
TEST(ImageIDResolver, CandidateIDShape) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"abcdef012345", "abcdef012345"},
      {"sha256:abcdef012345", "abcdef012345"},
      {"sha256:" + hex64, hex64},
      {"sha256:abcdef01234", std::nullopt},  // 11 digits
      {"abcdef01234A", std::nullopt},
      {hex64 + "a", std::nullopt},
      {"nginx:latest", std::nullopt},
      {"SHA256:abcdef012345", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageIDResolver::candidateID(c.name), c.id) << c.name;
}

TEST(ImageIDResolver, UniqueMatch) {
  auto amd = hostservice::Platform::parse("linux/amd64");
  auto arm = hostservice::Platform::parse("linux/arm64");
  // Each candidate holds an image digest and its platforms with their configuration digests. The
  // md5 entry is there so that "dddddddddddd" below would match if the algorithm were ignored.
  std::vector<ImageIDResolver::Candidate> candidates = {
      {hexDigest('a'), {{amd, hexDigest('c', "01")}, {arm, hexDigest('c', "02")}}},
      {hexDigest('b'), {{amd, hexDigest('a', "99")}}},
      {"md5:" + std::string(32, 'd'), {}},
  };
  using Match = ImageIDResolver::Match;
  // Own digest wins over a config digest of the same image.
  EXPECT_EQ(ImageIDResolver::uniqueMatch("bbbbbbbbbbbb", candidates), (Match{hexDigest('b'), std::nullopt}));
  // A config prefix shared by two variants of one image: the first variant.
  EXPECT_EQ(ImageIDResolver::uniqueMatch("cccccccccccc", candidates), (Match{hexDigest('a'), amd}));
  // substr(7) drops "sha256:". The full 64 digits end in "02", so they fit the arm64 variant
  // alone, unlike the 12-digit prefix above.
  EXPECT_EQ(ImageIDResolver::uniqueMatch(hexDigest('c', "02").substr(7), candidates), (Match{hexDigest('a'), arm}));
  // "aaaa…" is image a's own digest and image b's config digest: ambiguous.
  EXPECT_EQ(ImageIDResolver::uniqueMatch("aaaaaaaaaaaa", candidates), std::nullopt);
  EXPECT_EQ(ImageIDResolver::uniqueMatch("dddddddddddd", candidates), std::nullopt);
  EXPECT_EQ(ImageIDResolver::uniqueMatch("012345678901", candidates), std::nullopt);
}

class ResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<hostservice::fake::FakeHost> host = hostservice::fake::FakeHost::make();

  ImageIDResolver::Resolved resolve(const std::string& name) {
    auto images = host->images();
    return hostservice::runBlocking<ImageIDResolver::Resolved>(
        [&]() { return ImageIDResolver::resolve(name, *images); });
  }
  // Returns the code of the HostError that resolve throws. If the name resolves, the failure is
  // recorded and unknown is returned, so the caller's comparison fails as well.
  ErrorCode failure(const std::string& name) {
    try {
      resolve(name);
    } catch (const HostError& e) {
      return e.code();
    }
    ADD_FAILURE() << name << " resolved";
    return ErrorCode::unknown;
  }
};

TEST_F(ResolverTest, ByReferenceFirst) {
  // A reference that also looks like an ID is found by reference.
  host->addImage(fakeImage("abcdefabcdef", hexDigest('1'), {{"linux/amd64", hexDigest('2')}}));
  host->addImage(fakeImage("docker.io/library/x:1", hexDigest('a'), {{"linux/amd64", hexDigest('2')}}));
  auto r = resolve("abcdefabcdef");
  EXPECT_EQ(r.image.reference, "abcdefabcdef");
  EXPECT_FALSE(r.byID);
  EXPECT_FALSE(r.platform);
  // A hit by reference must not pay for listing all images.
  EXPECT_EQ(host->callCount("image.list"), 0u);
}

TEST_F(ResolverTest, ByIndexAndConfigDigest) {
  // The final true adds an attestation to the index, which has no configuration; the search must
  // get past it and still find the arm64 variant.
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'),
                           {{"linux/amd64", hexDigest('c')}, {"linux/arm64", hexDigest('d')}}, true));
  host->addImage(fakeImage("docker.io/library/b:1", hexDigest('b'), {{"linux/amd64", hexDigest('e')}}));

  auto byIndex = resolve("sha256:aaaaaaaaaaaa");
  EXPECT_EQ(byIndex.image.reference, "docker.io/library/a:1");
  EXPECT_TRUE(byIndex.byID);
  // A match on the image's own digest covers all its platforms, so none is singled out; the
  // configuration match below does name one.
  EXPECT_FALSE(byIndex.platform);

  auto byConfig = resolve("dddddddddddd");
  EXPECT_EQ(byConfig.image.reference, "docker.io/library/a:1");
  ASSERT_TRUE(byConfig.platform);
  EXPECT_EQ(byConfig.platform->description(), "linux/arm64");

  EXPECT_EQ(resolve(hexDigest('b')).image.reference, "docker.io/library/b:1");
}

TEST_F(ResolverTest, FailuresKeepTheLookupError) {
  // The digests differ in their last digit alone, so any shorter run of "a" fits both images.
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a', "1"), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("docker.io/library/b:1", hexDigest('a', "2"), {{"linux/amd64", hexDigest('e')}}));
  EXPECT_EQ(failure("aaaaaaaaaaaa"), ErrorCode::notFound);  // two images share the prefix
  EXPECT_EQ(failure("nothere"), ErrorCode::notFound);
  EXPECT_EQ(host->callCount("image.list"), 1u);  // "nothere" is no ID: no listing

  // An error from the listing must reach the caller unchanged and not be reported as notFound.
  host->inject("image.list", {HostError(ErrorCode::interrupted, "gone")});
  EXPECT_EQ(failure("cccccccccccc"), ErrorCode::interrupted);
}

TEST_F(ResolverTest, UnreadableIndexStillMatchesOwnDigest) {
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  host->inject("image.index", {HostError(ErrorCode::internalError, "broken"), false, {}, 2});
  // The image does have a configuration starting with these digits, but it is reached through the
  // index. The broken index makes it count as no match, so the result is notFound, not
  // internalError.
  EXPECT_EQ(failure("cccccccccccc"), ErrorCode::notFound);
  EXPECT_EQ(resolve("aaaaaaaaaaaa").image.reference, "docker.io/library/a:1");
}

TEST(ImageIDResolver, ImagesSharingOneConfigAreOne) {
  auto amd = hostservice::Platform::parse("linux/amd64");
  auto arm = hostservice::Platform::parse("linux/arm64");
  // A base image and a build that added nothing to it: two stored images, one configuration.
  std::vector<ImageIDResolver::Candidate> candidates = {
      {hexDigest('a'), {{amd, hexDigest('c', "01")}, {arm, hexDigest('c', "02")}}},
      {hexDigest('b'), {{amd, hexDigest('c', "01")}}},
      {hexDigest('e'), {{arm, hexDigest('c', "02")}}},
  };
  using Match = ImageIDResolver::Match;
  struct Case {
    std::string id;
    std::vector<Match> matches;
  } cases[] = {
      {hexDigest('c', "01").substr(7), {{hexDigest('a'), amd}, {hexDigest('b'), amd}}},
      {hexDigest('c', "02").substr(7), {{hexDigest('a'), arm}, {hexDigest('e'), arm}}},
      // The prefix covers both configurations: b and e match through different ones.
      {"cccccccccccc", {}},
  };
  // matches gives the whole group and uniqueMatch its first member, or nothing when the group is
  // empty. For the ID ending in "01" the group is a and b, both through amd64, so a is chosen.
  for (const auto& c : cases) {
    EXPECT_EQ(ImageIDResolver::matches(c.id, candidates), c.matches) << c.id;
    auto first = c.matches.empty() ? std::nullopt : std::optional<Match>(c.matches.front());
    EXPECT_EQ(ImageIDResolver::uniqueMatch(c.id, candidates), first) << c.id;
  }
  // An image's own digest never joins another through a configuration.
  candidates.push_back({hexDigest('c', "01"), {}});
  // The new candidate's own digest equals the configuration digest of a and b. These are different
  // kinds of match, so the ID is ambiguous and the group is empty.
  EXPECT_TRUE(ImageIDResolver::matches(hexDigest('c', "01").substr(7), candidates).empty());
}

TEST_F(ResolverTest, SharedConfigPrefersANamedImage) {
  // Two unnamed builds that added nothing to their base, which lists after them.
  host->addImage(fakeImage("untagged@" + hexDigest('b'), hexDigest('b'), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("untagged@" + hexDigest('e'), hexDigest('e'), {{"linux/amd64", hexDigest('c')}}));
  auto unnamed = resolve("cccccccccccc");
  // With no named image in the group, the one listed first is taken.
  EXPECT_EQ(unnamed.image.reference, "untagged@" + hexDigest('b'));
  EXPECT_TRUE(unnamed.byID);

  // This name lists after both "untagged@" references, so its choice below shows that having a
  // name counts for more than list order.
  host->addImage(fakeImage("zz.example/base:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  auto named = resolve(hexDigest('c'));
  EXPECT_EQ(named.image.reference, "zz.example/base:1");
  ASSERT_TRUE(named.platform);
  EXPECT_EQ(named.platform->description(), "linux/amd64");
}

TEST_F(ResolverTest, TwoReferencesOneDigestGiveTheFirstListed) {
  host->addImage(fakeImage("docker.io/library/a:1", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  host->addImage(fakeImage("docker.io/library/a:2", hexDigest('a'), {{"linux/amd64", hexDigest('c')}}));
  auto r = resolve("aaaaaaaaaaaa");
  EXPECT_EQ(r.image.reference, "docker.io/library/a:1");
  // Both references share one digest, so its index is read once.
  EXPECT_EQ(host->callCount("image.index"), 1u);
}

}  // namespace
}  // namespace keelbridge
