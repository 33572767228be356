#pragma once
// What a client's network reference names: a network ID, or the start of exactly one network's
// ID (`docker network ls` prints IDs cut to 12 characters). IDs are the networks' names here, so
// a shorter start would let "prod" name "production-db": only references of 12 characters or
// more match as a start.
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
  // The ID equal to `reference`; else, for a reference of at least kShortIdLength characters,
  // the one ID that starts with it; none otherwise. Throws AmbiguousNetworkReference, with the
  // matches in `ids` order, when several IDs start with it and none equals it.
  static constexpr std::size_t kShortIdLength = 12;
  static std::optional<std::string> resolve(std::string_view reference, const std::vector<std::string>& ids);
};

}  // namespace keelbridge
