/*
 * Turns a name that the plain look-up rejects into the stored image it abbreviates. resolve asks
 * for the name as given first; after a failure it collects, for each distinct digest in the image
 * list, the configuration digests of its platforms and lets matches decide whether the prefix
 * points to one image. The error of the first look-up is kept throughout and thrown again when the
 * name has no ID shape, matches nothing or is ambiguous.
 */
#include "Utilities/Bridge/ImageIDResolver.hpp"

#include <hostservice/oci/Reference.hpp>

#include <algorithm>
#include <set>

namespace keelbridge {

namespace {

// `id` is bare hex, as candidateID returns it, so the seven characters of "sha256:" are cut off
// before the comparison.
bool digestHasPrefix(std::string_view digest, std::string_view id) {
  return digest.starts_with("sha256:") && digest.substr(7).starts_with(id);
}

}  // namespace

std::optional<std::string> ImageIDResolver::candidateID(std::string_view name) {
  if (name.starts_with("sha256:")) name.remove_prefix(7);
  // The bounds apply once the optional prefix is gone: "sha256:" with 11 digits after it is
  // refused, and 64 digits are a whole digest.
  if (name.size() < 12 || name.size() > 64) return std::nullopt;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(name);
}

std::vector<ImageIDResolver::Match> ImageIDResolver::matches(std::string_view id,
                                                             const std::vector<Candidate>& candidates) {
  std::vector<Match> found;
  std::set<std::string> matchedDigests;  // the full digests the prefix stands for
  // Two images that share configuration c1 are both kept. An own-digest hit beside any other hit,
  // or hits on configurations c1 and c2, clear the result.
  bool ownDigest = false;
  for (const auto& candidate : candidates) {
    if (digestHasPrefix(candidate.digest, id)) {
      found.push_back(Match{candidate.digest, std::nullopt});
      matchedDigests.insert(candidate.digest);
      ownDigest = true;
      continue;
    }
    for (const auto& [platform, configDigest] : candidate.configs) {
      if (digestHasPrefix(configDigest, id)) {
        found.push_back(Match{candidate.digest, platform});
        matchedDigests.insert(configDigest);
        // One match per candidate: the first platform in list order is the one reported.
        break;
      }
    }
  }
  // Several images are one when they match through one and the same configuration.
  if (found.size() > 1 && (ownDigest || matchedDigests.size() != 1)) found.clear();
  return found;
}

std::optional<ImageIDResolver::Match> ImageIDResolver::uniqueMatch(std::string_view id,
                                                                   const std::vector<Candidate>& candidates) {
  auto found = matches(id, candidates);
  if (found.empty()) return std::nullopt;
  return found.front();
}

boost::asio::awaitable<ImageIDResolver::Resolved> ImageIDResolver::resolve(std::string name,
                                                                          hostservice::ImageClient& images) {
  // co_await is not allowed inside a catch handler, so the error is stored and the fallback runs
  // after the try block.
  std::exception_ptr lookupError;
  try {
    auto image = co_await images.get(name);
    co_return Resolved{std::move(image), std::nullopt, false};
  } catch (...) {
    lookupError = std::current_exception();
  }
  auto id = candidateID(name);
  if (!id) std::rethrow_exception(lookupError);

  auto all = co_await images.list();
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  for (const auto& image : all) {
    auto digest = image.digest();
    // Several references can share a digest. A second candidate with the same digest would give
    // two own-digest hits, which matches treats as ambiguous.
    if (!seen.insert(digest).second) continue;
    Candidate candidate{digest, {}};
    nlohmann::json index;
    bool haveIndex = true;
    try {
      index = co_await images.index(image);
    } catch (...) {
      // An image whose index cannot be read stays a candidate and can still match by its own
      // digest.
      haveIndex = false;
    }
    if (haveIndex && index.contains("manifests") && index["manifests"].is_array()) {
      for (const auto& descriptor : index["manifests"]) {
        if (!descriptor.contains("platform")) continue;
        hostservice::Platform platform;
        nlohmann::json manifest;
        try {
          platform = descriptor["platform"].get<hostservice::Platform>();
          manifest = co_await images.manifest(image, platform);
        } catch (...) {
          continue;
        }
        auto configDigest = manifest.contains("config") ? manifest["config"].value("digest", "") : "";
        candidate.configs.emplace_back(platform, configDigest);
      }
    }
    candidates.push_back(std::move(candidate));
  }
  auto found = matches(*id, candidates);
  auto matchOf = [&](const hostservice::ImageRecord& image) {
    return std::find_if(found.begin(), found.end(), [&](const Match& m) { return m.digest == image.digest(); });
  };
  // Of images that are one, a named one; else the first listed.
  const hostservice::ImageRecord* chosen = nullptr;
  // Walks the full list, not the candidates, because a record skipped above as a duplicate digest
  // may be the one with a name.
  for (const auto& image : all) {
    if (matchOf(image) == found.end()) continue;
    if (!chosen) chosen = &image;
    if (!hostservice::oci::isUnnamedReference(image.reference)) {
      chosen = &image;
      break;
    }
  }
  if (!chosen) std::rethrow_exception(lookupError);
  co_return Resolved{*chosen, matchOf(*chosen)->platform, true};
}

boost::asio::awaitable<hostservice::ImageRecord> ImageIDResolver::get(std::string name,
                                                                      hostservice::ImageClient& images) {
  auto resolved = co_await resolve(std::move(name), images);
  co_return std::move(resolved.image);
}

}  // namespace keelbridge
