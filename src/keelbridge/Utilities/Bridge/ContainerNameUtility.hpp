#pragma once
// Container names: the shortening of long native IDs to 63 characters, and the regular
// expressions of the container list's `name` filter (RE2).
//
// Concurrency: pure functions; compiled expressions are immutable and may be shared.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace keelbridge {

struct ContainerNameUtility {
  // Unchanged below 64 characters; otherwise the first 50 characters, "-" and the first 12
  // hexadecimal digits of the SHA-256 of the whole name (63 characters).
  static std::string sanitize(std::string_view name);
};

struct DockerContainerNameMatcher {
  // Filter values longer than this many UTF-8 bytes are never compiled.
  static constexpr std::size_t maximumPatternBytes = 4096;

  using Pattern = std::shared_ptr<const re2::RE2>;

  // True when the expression finds a match anywhere in `name`. RE2 searches in time linear in
  // the text, so a test cannot run away; no separate time budget is needed.
  static bool matches(const re2::RE2& expression, std::string_view name);

  // The `name` filter values compiled without options, in order; values that are too long or
  // do not compile are skipped.
  static std::vector<Pattern> compile(const std::vector<std::string>& values);

  // The `name` filter: some expression matches the native ID, or "/" + the native ID. With no
  // compiled expression nothing passes.
  static bool passes(const std::vector<Pattern>& patterns, std::string_view nativeId);
};

}  // namespace keelbridge
