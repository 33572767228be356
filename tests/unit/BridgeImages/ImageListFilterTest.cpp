/*
 * Checks the text side of image listing: which names an image shows, how a full reference is
 * shortened to the forms people type, and whether a filter pattern matches it. The tables call
 * static functions of ImageListFilter with plain strings, so a row needs no image store. The tests
 * build on one another: referenceMatches tries the shortened forms that FamiliarForms pins, and
 * Wildcard pins how the pattern characters behave.
 */
#include "Utilities/Images/ImageListFilter.hpp"

#include <gtest/gtest.h>

namespace keelbridge {
namespace {

using Forms = std::vector<std::string>;

TEST(ImageListFilter, RepoTagsHideUnnamedImages) {
  EXPECT_TRUE(ImageListFilter::repoTags("").empty());
  EXPECT_TRUE(ImageListFilter::repoTags("untagged@sha256:abc").empty());
  // "untagged@" marks an image without a name just at the start of the reference; with "x/" before
  // it, it is part of a real name and stays.
  EXPECT_EQ(ImageListFilter::repoTags("docker.io/library/nginx:latest"),
            Forms{"docker.io/library/nginx:latest"});
  EXPECT_EQ(ImageListFilter::repoTags("x/untagged@sha256:abc"), Forms{"x/untagged@sha256:abc"});
}

TEST(ImageListFilter, FamiliarForms) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // The first form keeps the tag and digest, the second drops both:
  // docker.io/user/app:1@sha256:... gives user/app. A reference with neither gives one form. The
  // colon in localhost:5000/app belongs to a port, so nothing is cut there.
  struct Case {
    std::string reference;
    Forms forms;
  } cases[] = {
      {"docker.io/library/nginx:latest", {"nginx:latest", "nginx"}},
      {"docker.io/user/app@" + digest, {"user/app@" + digest, "user/app"}},
      {"docker.io/user/app:1@" + digest, {"user/app:1@" + digest, "user/app"}},
      {"localhost:5000/app", {"localhost:5000/app"}},
      {"localhost:5000/app:1.0", {"localhost:5000/app:1.0", "localhost:5000/app"}},
      {"nginx", {"nginx"}},
      {"docker.io/libraryx/app", {"libraryx/app"}},
      {"quay.io/docker.io/library/a", {"quay.io/docker.io/library/a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageListFilter::familiarForms(c.reference), c.forms) << c.reference;
  }
}

TEST(ImageListFilter, ReferenceMatches) {
  struct Case {
    std::string pattern, reference;
    bool matches;
  } cases[] = {
      {"nginx", "docker.io/library/nginx:latest", true},
      {"nginx:*", "docker.io/library/nginx:latest", true},
      {"*", "docker.io/library/nginx:latest", true},
      {"*", "docker.io/user/app:1", false},
      {"*/*", "docker.io/user/app:1", true},
      {"user/*", "docker.io/user/app:1", true},
      {"ngin?", "docker.io/library/nginx:latest", true},
      {"ngin?", "docker.io/library/ngin:latest", false},
      {"localhost:5000/*", "localhost:5000/app:1.0", true},
      {"localhost:*", "localhost:5000/app:1.0", false},
      {"Nginx", "docker.io/library/nginx:latest", false},
      {"", "docker.io/library/nginx", false},
      {"a//b", "a//b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageListFilter::referenceMatches(c.pattern, c.reference), c.matches)
        << c.pattern << " vs " << c.reference;
  }
}

TEST(ImageListFilter, Wildcard) {
  // The pattern must cover the whole text. For "*ab" on "aaab" the star has to give back
  // characters it took until it holds just "aa".
  struct Case {
    std::string pattern, text;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"*", "", true},
      {"**", "", true},
      {"?", "", false},
      {"a", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b", "aXbYc", false},
      {"*ab", "aaab", true},
      {"?é?", "xéy", true},  // one character, two bytes
      {"??", "é", false},
      {"a?c", "abc", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageListFilter::wildcard(c.pattern, c.text), c.matches)
        << c.pattern << " vs " << c.text;
  }
}

}  // namespace
}  // namespace keelbridge
