/*
 * Reads the volume-related part of an image's configuration and works out which anonymous volumes
 * a container still needs. Image paths, request paths and explicit mount targets all pass through
 * normalize() first, so that different spellings of one directory meet as equal strings.
 */
#include "Utilities/Create/ImageVolumeConfiguration.hpp"

#include <hostservice/Error.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>


#include <set>
#include <stdexcept>

namespace keelbridge {

namespace {

// Works for whichever kind of mount the variant holds, provided that every kind has a destination
// of the same type.
std::string destinationOf(const hostservice::MountItem& item) {
  return std::visit([](const auto& mount) { return mount.destination; }, item);
}

struct Document {
  std::optional<ImageVolumeConfiguration::Config> config;
  static constexpr auto fields = std::tuple{Models::optional("config", &Document::config)};
};

}  // namespace

std::optional<ImageVolumeConfiguration::Config> ImageVolumeConfiguration::fromDocument(const nlohmann::json& document) {
  return decode(document.dump());
}

std::optional<ImageVolumeConfiguration::Config> ImageVolumeConfiguration::decode(const std::string& blob) {
  return Models::decode<Document>(blob).config;
}

boost::asio::awaitable<std::optional<ImageVolumeConfiguration::Config>> ImageVolumeConfiguration::read(
    hostservice::ImageClient& images, const hostservice::ImageRecord& image, const hostservice::Platform& platform) {
  // The host service reads the platform's configuration blob from its content store.
  auto document = co_await images.config(image, platform);
  co_return fromDocument(document);
}

std::string ImageVolumeConfiguration::normalize(const std::string& path) {
  // The pieces are views into `path`, which outlives them here.
  std::vector<std::string_view> stack;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // At the root ".." has nothing to remove and is ignored, so "/../a" becomes "/a" and
      // "/a/./b/../c/" becomes "/a/c".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  std::string out;
  for (auto piece : stack) (out += '/') += piece;
  return out.empty() ? "/" : out;
}

std::vector<hostservice::VolumeMount> ImageVolumeConfiguration::mounts(
    const std::vector<std::string>& imagePaths, const std::vector<std::string>& requestPaths,
    const std::vector<hostservice::MountItem>& explicitMounts) {
  std::set<std::string> covered;
  for (const auto& item : explicitMounts) covered.insert(normalize(destinationOf(item)));
  // The set both removes duplicates and gives the sorted order of the result.
  std::set<std::string> wanted;
  for (const auto* paths : {&imagePaths, &requestPaths}) {
    for (const auto& path : *paths) {
      auto normal = normalize(path);
      // The leading slash is checked on the raw path, because normalize() would turn "data" into
      // "/data" and hide that it was relative. A bad path throws even if an explicit mount covers
      // it.
      if (!path.starts_with('/') || path.find('\0') != std::string::npos || normal == "/")
        throw hostservice::HostError(hostservice::ErrorCode::invalidArgument, "invalid volume destination: " + path);
      wanted.insert(std::move(normal));
    }
  }
  std::vector<hostservice::VolumeMount> out;
  boost::uuids::random_generator uuid;
  for (const auto& path : wanted) {
    // Only an exact match counts: a mount on "/data" does not cover "/data/db".
    if (covered.count(path)) continue;
    out.push_back(hostservice::VolumeMount{boost::uuids::to_string(uuid()), path, {}, true});
  }
  return out;
}

}  // namespace keelbridge
