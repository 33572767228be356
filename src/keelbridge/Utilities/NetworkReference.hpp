#pragma once
// What a client's network reference names: a network ID, or the start of exactly one network's
// ID (`docker network ls` prints IDs cut to 12 characters).
//
// Concurrency: pure functions.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keelbridge {

// A reference that starts several networks' IDs; what() reads "ambiguous network reference
// <reference>: matches <id>, <id>...".
class AmbiguousNetworkReference : public std::runtime_error {
 public:
  AmbiguousNetworkReference(std::string reference, std::vector<std::string> matches);
  const std::string& reference() const noexcept { return reference_; }
  const std::vector<std::string>& matches() const noexcept { return matches_; }

 private:
  std::string reference_;
  std::vector<std::string> matches_;
};

struct NetworkReference {
  // The ID equal to `reference`; else the one ID that starts with it; none when no ID does (or
  // the reference is empty). Throws AmbiguousNetworkReference, with the matches in `ids` order,
  // when several IDs start with it and none equals it.
  static std::optional<std::string> resolve(std::string_view reference, const std::vector<std::string>& ids);
};

}  // namespace keelbridge
