#pragma once
// How the image endpoints show an image's references: `RepoTags`, the short ("familiar")
// forms of a reference and the glob match of the image list's `reference` filter.
//
// Concurrency: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace keelbridge {

struct ImageListFilter {
  // Registry whose references are shown without their domain.
  static constexpr std::string_view defaultRegistryDomain = "docker.io";

  // Empty for "" and for the host service's unnamed images ("untagged@<digest>"), else the
  // reference itself.
  static std::vector<std::string> repoTags(std::string_view reference);
  // The reference without the default registry prefix, then (when different) also without
  // its tag and digest.
  static std::vector<std::string> familiarForms(std::string_view reference);
  // True when `pattern` matches some familiar form part by part ("/" separated, so "*" never
  // crosses a "/").
  static bool referenceMatches(std::string_view pattern, std::string_view reference);
  // Anchored glob over user-perceived characters: "*" any run, "?" exactly one.
  static bool wildcard(std::string_view pattern, std::string_view text);
};

}  // namespace keelbridge
