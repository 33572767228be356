/*
 * Pins how a platform request is read and how candidate platforms are ranked against it. A request
 * may be plain text or a JSON object, and the two forms fail with different errors. Ranking is a
 * less-than style predicate over optional platforms, so it is checked both pair by pair and as the
 * comparator of a sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <hostservice/Error.hpp>

#include "Http/HttpError.hpp"
#include "Utilities/Server/PlatformSelection.hpp"

using namespace keelbridge;
using hostservice::Platform;

namespace {
Platform P(const char* text) { return Platform::parse(text); }
}  // namespace

TEST(PlatformSelection, ParameterForms) {
  auto p = platformOrThrow("  linux/arm64 \n");
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.normalizedArchitecture(), "arm64");

  auto j = platformOrThrow(R"({"os":"linux","architecture":"arm","variant":"v7","extra":1})");
  EXPECT_EQ(j.os, "linux");
  EXPECT_EQ(j.architecture, "arm");
  EXPECT_EQ(j.variant, "v7");

  // The first text lacks its closing brace, the second has no architecture and the third gives it
  // as a number; the same 400 answer covers all three.
  for (const char* bad : {R"({"os":"linux","architecture":"amd64")", R"({"os":"linux"})",
                          R"({"os":"linux","architecture":5})"}) {
    try {
      platformOrThrow(bad);
      ADD_FAILURE() << bad;
    } catch (const Http::HttpError& e) {
      EXPECT_EQ(e.status(), 400u);
      EXPECT_EQ(e.reason(), "invalid JSON-encoded OCI platform object");
    }
  }
  EXPECT_THROW(platformOrThrow("a/b/c/d/e"), hostservice::HostError);
  EXPECT_EQ(requestedOrDefaultPlatform(std::nullopt), currentPlatform());
  EXPECT_EQ(requestedOrDefaultPlatform(P("linux/amd64")), P("linux/amd64"));
}

TEST(PlatformSelection, Ranking) {
  const Platform wanted = P("linux/arm64/v8");
  EXPECT_TRUE(preferredPlatformMatches(P("linux/arm64"), P("linux/amd64"), wanted));
  EXPECT_FALSE(preferredPlatformMatches(P("linux/amd64"), P("linux/arm64"), wanted));
  // Only the operating system separates these two.
  EXPECT_TRUE(preferredPlatformMatches(P("linux/amd64"), P("windows/amd64"), wanted));
  // Equal platforms must compare false both ways, because std::stable_sort requires a strict
  // ordering.
  EXPECT_FALSE(preferredPlatformMatches(P("linux/arm64"), P("linux/arm64"), wanted));
  EXPECT_FALSE(preferredPlatformMatches(std::nullopt, P("windows/amd64"), wanted) &&
               preferredPlatformMatches(std::nullopt, P("linux/amd64"), wanted));
  EXPECT_FALSE(preferredPlatformMatches(std::nullopt, P("linux/amd64"), wanted));
  EXPECT_TRUE(preferredPlatformMatches(P("linux/amd64"), std::nullopt, wanted));
  EXPECT_FALSE(preferredPlatformMatches(std::nullopt, std::nullopt, wanted));

  // Usable as a stable sort order.
  std::vector<std::optional<Platform>> list{P("windows/amd64"), std::nullopt, P("linux/amd64"), P("linux/arm64")};
  // The matching architecture comes first, then the matching operating system, then windows/amd64,
  // which leaves the missing platform last.
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return preferredPlatformMatches(a, b, wanted); });
  EXPECT_EQ(list[0], P("linux/arm64"));
  EXPECT_EQ(list[1], P("linux/amd64"));
  EXPECT_EQ(list[2], P("windows/amd64"));
}

TEST(PlatformSelection, DockerInfoArchitecture) {
  EXPECT_EQ(dockerInfoArchitecture("arm64"), "aarch64");
  EXPECT_EQ(dockerInfoArchitecture("aarch64"), "aarch64");
  EXPECT_EQ(dockerInfoArchitecture("amd64"), "x86_64");
  EXPECT_EQ(dockerInfoArchitecture("x86_64"), "x86_64");
  // Names are compared case-sensitively, and one that is not recognised comes back unchanged.
  EXPECT_EQ(dockerInfoArchitecture("ARM64"), "ARM64");
  EXPECT_EQ(dockerInfoArchitecture("riscv64"), "riscv64");
}
