/*
 * Recognises Docker socket binds in both notations a request can use, and strips them from the
 * host configuration. Both notations are reduced to source and target pairs, so one comparison
 * decides for both.
 */
#include "Utilities/Create/DockerSocketRelay.hpp"

#include <algorithm>

#include <boost/algorithm/string/case_conv.hpp>

namespace keelbridge {

namespace {

// Upper and lower case are treated alike, so "Bind" counts too.
bool isBindType(const Models::Mount& mount) { return boost::algorithm::to_lower_copy(mount.MountType) == "bind"; }

}  // namespace

std::optional<DockerSocketRelay::Candidate> DockerSocketRelay::bindComponents(std::string_view bind) {
  std::vector<std::string> pieces;
  // Stops after two pieces, so options are never looked at: "/a:/b:ro" gives /a and /b. Empty
  // pieces are skipped, so "/a::/b" gives the same, while "/a" alone gives none.
  while (pieces.size() < 2 && !bind.empty()) {
    auto colon = bind.find(':');
    auto piece = bind.substr(0, colon);
    if (!piece.empty()) pieces.emplace_back(piece);
    bind = colon == std::string_view::npos ? std::string_view{} : bind.substr(colon + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  return Candidate{pieces[0], pieces[1]};
}

std::optional<DockerSocketRelay::Match> DockerSocketRelay::detect(const std::vector<Candidate>& candidates) {
  for (const auto& candidate : candidates)
    if (candidate.target == dockerSocketPath) return Match{candidate.target};
  return std::nullopt;
}

std::optional<std::string> DockerSocketRelay::controlSocketPath(const std::optional<std::string>& homeDirectory) {
  if (!homeDirectory) return std::nullopt;
  return *homeDirectory + "/.keelbridge/container.sock";
}

std::optional<DockerSocketRelay::Match> DockerSocketRelay::takeSocketBinds(Models::HostConfig& hostConfig) {
  std::vector<Candidate> candidates;
  if (hostConfig.Binds)
    for (const auto& bind : *hostConfig.Binds)
      if (auto candidate = bindComponents(bind)) candidates.push_back(std::move(*candidate));
  if (hostConfig.Mounts)
    for (const auto& mount : *hostConfig.Mounts)
      if (isBindType(mount)) candidates.push_back({mount.Source, mount.Target});
  // The search is complete before anything is erased, which is what leaves a configuration without
  // a match untouched.
  auto match = detect(candidates);
  if (!match) return std::nullopt;
  if (hostConfig.Binds)
    std::erase_if(*hostConfig.Binds, [](const std::string& bind) {
      // Parses the entry as the search did, so whatever was found is also removed; entries that
      // don't parse are kept.
      auto candidate = bindComponents(bind);
      return candidate && candidate->target == dockerSocketPath;
    });
  if (hostConfig.Mounts)
    std::erase_if(*hostConfig.Mounts, [](const Models::Mount& mount) {
      return isBindType(mount) && mount.Target == dockerSocketPath;
    });
  return match;
}

}  // namespace keelbridge
