#pragma once
// Finds a stored image by reference, by image ID or by a short ID (12 to 64 lower-case hex
// digits, "sha256:" optional). The host service looks images up by reference only; when
// that fails and the name has the shape of an ID, the name is matched as a digest prefix
// against every image's own digest and the configuration digests of its platforms. A match
// must designate one image; otherwise the look-up's error is thrown. Stored images that match
// only through one shared configuration (a build that added nothing to its base) are one
// image: a named one of them is taken, else the first listed.
//
// Concurrency: stateless; host calls run one after another in the caller's coroutine.

#include <hostservice/Client.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelbridge {

struct ImageIDResolver {
  struct Resolved {
    hostservice::ImageRecord image;
    std::optional<hostservice::Platform> platform;  // set when a config digest matched
    bool byID = false;
  };

  struct Match {
    std::string digest;
    std::optional<hostservice::Platform> platform;
    bool operator==(const Match&) const = default;
  };

  struct Candidate {
    std::string digest;
    std::vector<std::pair<hostservice::Platform, std::string>> configs;  // platform, config digest
  };

  static boost::asio::awaitable<Resolved> resolve(std::string name, hostservice::ImageClient& images);
  static boost::asio::awaitable<hostservice::ImageRecord> get(std::string name, hostservice::ImageClient& images);

  // The hex digits of an ID-shaped name, or none.
  static std::optional<std::string> candidateID(std::string_view name);
  // Every stored image that `id` designates as a digest prefix, in candidate order: one, or
  // several that match only through the same configuration. Empty for no match or an
  // ambiguous one.
  static std::vector<Match> matches(std::string_view id, const std::vector<Candidate>& candidates);
  // The first of `matches`, or none.
  static std::optional<Match> uniqueMatch(std::string_view id, const std::vector<Candidate>& candidates);
};

}  // namespace keelbridge
