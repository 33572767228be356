/*
 * Matches image references against glob patterns the way users type them. referenceMatches takes
 * the short forms from familiarForms, splits each form and the pattern at slashes, and compares
 * the parts pairwise with wildcard; one matching form is enough.
 */
#include "Utilities/Images/ImageListFilter.hpp"

#include "Utilities/Bridge/LabelNormalization.hpp"

namespace keelbridge {

namespace {

std::vector<std::string_view> splitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      // The last part is added even when empty, so "" gives one part and "a/" gives two.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::vector<std::string> ImageListFilter::repoTags(std::string_view reference) {
  if (reference.empty() || reference.starts_with("untagged@")) return {};
  return {std::string(reference)};
}

std::vector<std::string> ImageListFilter::familiarForms(std::string_view reference) {
  std::string library = std::string(defaultRegistryDomain) + "/library/";
  std::string domain = std::string(defaultRegistryDomain) + "/";
  std::string_view shortForm = reference;
  // The longer prefix is tested first, because the domain prefix also fits and would leave
  // "library/" in place.
  if (shortForm.starts_with(library)) {
    shortForm.remove_prefix(library.size());
  } else if (shortForm.starts_with(domain)) {
    shortForm.remove_prefix(domain.size());
  }
  std::string_view rest = shortForm;
  // The digest goes first, since its own colon would otherwise be taken for the tag's.
  if (auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // A slash after the last colon means a port: "localhost:5000/app" stays whole, while
    // "nginx:1.25" becomes "nginx".
    if (rest.substr(colon + 1).find('/') == std::string_view::npos) rest = rest.substr(0, colon);
  }
  if (rest == shortForm) return {std::string(shortForm)};
  return {std::string(shortForm), std::string(rest)};
}

bool ImageListFilter::referenceMatches(std::string_view pattern, std::string_view reference) {
  auto patternParts = splitParts(pattern);
  for (const auto& form : familiarForms(reference)) {
    auto formParts = splitParts(form);
    if (formParts.size() != patternParts.size()) continue;
    bool all = true;
    for (std::size_t i = 0; i < formParts.size() && all; ++i) {
      all = wildcard(patternParts[i], formParts[i]);
    }
    if (all) return true;
  }
  return false;
}

bool ImageListFilter::wildcard(std::string_view pattern, std::string_view text) {
  auto p = LabelNormalization::characters(pattern);
  auto t = LabelNormalization::characters(text);
  std::size_t pi = 0, ti = 0, mark = 0;
  std::size_t star = std::string_view::npos;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == "?" || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == "*") {
      star = pi;
      mark = ti;
      ++pi;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries. For "a*c" on "abcc" the star first
      // takes nothing, then "b", then "bc", after which the final "c" matches.
      pi = star + 1;
      ++mark;
      ti = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  // Once the text is used up, only stars, which can match nothing, may remain in the pattern.
  return pi == p.size();
}

}  // namespace keelbridge
