/*
 * Resolves a client's network reference against a list of IDs by narrowing: an exact match wins,
 * then a sufficiently long prefix, and several prefix matches raise an error that names them all.
 */
#include "Utilities/Networks/NetworkReference.hpp"

#include <algorithm>

namespace keelbridge {

namespace {

std::string ambiguity(const std::string& reference, const std::vector<std::string>& matches) {
  std::string text = "ambiguous network reference " + reference + ": matches ";
  for (std::size_t i = 0; i < matches.size(); ++i) text += (i ? ", " : "") + matches[i];
  return text;
}

}  // namespace

// The base class is initialised first, so the message is built before the arguments are moved into
// the members.
AmbiguousNetworkReference::AmbiguousNetworkReference(std::string reference, std::vector<std::string> matches)
    : std::runtime_error(ambiguity(reference, matches)), reference_(std::move(reference)), matches_(std::move(matches)) {}

std::optional<std::string> NetworkReference::resolve(std::string_view reference, const std::vector<std::string>& ids) {
  if (reference.empty()) return std::nullopt;
  // With "production-db" and "production-db-2", the reference "production-db" finds the first,
  // while "production-d", at exactly 12 characters, starts both and throws.
  if (std::find(ids.begin(), ids.end(), reference) != ids.end()) return std::string(reference);
  if (reference.size() < kShortIdLength) return std::nullopt;
  std::vector<std::string> matches;
  for (const auto& id : ids)
    if (id.starts_with(reference)) matches.push_back(id);
  if (matches.size() > 1) throw AmbiguousNetworkReference(std::string(reference), std::move(matches));
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

}  // namespace keelbridge
