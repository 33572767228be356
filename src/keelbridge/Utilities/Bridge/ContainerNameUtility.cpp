/*
 * Shortens long container names and applies the list's name filter. For the filter, compile() runs
 * once over the values and passes() then tests each container against the result.
 */
#include "Utilities/Bridge/ContainerNameUtility.hpp"

#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

#include <re2/re2.h>

namespace keelbridge {

std::string ContainerNameUtility::sanitize(std::string_view name) {
  auto characters = LabelNormalization::characters(name);
  if (characters.size() < 64) return std::string(name);
  std::string out;
  // 50 characters, the dash and 12 digits make 63. The digest covers the whole name, so names
  // sharing their first 50 characters still differ.
  for (std::size_t i = 0; i < 50; ++i) out += characters[i];
  out += '-';
  out += DockerContainerID::sha256Hex(name).substr(0, 12);
  return out;
}

bool DockerContainerNameMatcher::matches(const re2::RE2& expression, std::string_view name) {
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), expression);
}

std::vector<DockerContainerNameMatcher::Pattern> DockerContainerNameMatcher::compile(
    const std::vector<std::string>& values) {
  std::vector<Pattern> patterns;
  re2::RE2::Options options;
  // Values that do not compile are simply skipped, so RE2 is kept from logging them.
  options.set_log_errors(false);
  for (const auto& value : values) {
    if (value.size() > maximumPatternBytes) continue;
    auto expression = std::make_shared<const re2::RE2>(value, options);
    if (expression->ok()) patterns.push_back(std::move(expression));
  }
  return patterns;
}

bool DockerContainerNameMatcher::passes(const std::vector<Pattern>& patterns, std::string_view nativeId) {
  // The slash form lets an anchored filter such as "^/web$" find the container "web".
  const std::string withSlash = "/" + std::string(nativeId);
  for (const auto& pattern : patterns)
    if (matches(*pattern, nativeId) || matches(*pattern, withSlash)) return true;
  return false;
}

}  // namespace keelbridge
