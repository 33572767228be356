#pragma once
// The part of an image's configuration that container creation and image inspect read themselves: declared volume
// paths, health check and exposed ports; and the anonymous volumes for declared paths that a
// request does not already cover.
//
// Concurrency: stateless.

#include <hostservice/Client.hpp>
#include <hostservice/Parsers.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "Models/Healthcheck.hpp"

namespace keelbridge {

struct ImageVolumeConfiguration {
  struct Config {
    std::optional<std::map<std::string, Models::StringMap>> Volumes;  // keys: the declared paths
    std::optional<Models::HealthcheckConfig> Healthcheck;
    std::optional<std::map<std::string, Models::StringMap>> ExposedPorts;  // keys: the port specifications

    bool operator==(const Config&) const = default;
    static constexpr auto fields = std::tuple{
        Models::optional("Volumes", &Config::Volumes),
        Models::optional("Healthcheck", &Config::Healthcheck),
        Models::optional("ExposedPorts", &Config::ExposedPorts),
    };
  };

  // The `config` part of an image configuration document, or none without one. Throws when
  // it has the wrong shape.
  static std::optional<Config> fromDocument(const nlohmann::json& document);
  // The same from the configuration blob's text.
  static std::optional<Config> decode(const std::string& blob);
  // The image's configuration for the platform, read through the host service (which fails
  // when the blob is missing from its content store).
  static boost::asio::awaitable<std::optional<Config>> read(hostservice::ImageClient& images,
                                                            const hostservice::ImageRecord& image,
                                                            const hostservice::Platform& platform);

  // "/" followed by the path's components with "." dropped and ".." resolved.
  static std::string normalize(const std::string& path);

  // One new anonymous volume (lower-case UUID name) per distinct normalised path of the image
  // and the request that no explicit mount targets, sorted by path. A path that is relative,
  // holds a NUL or normalises to "/" throws HostError(invalidArgument,
  // "invalid volume destination: <path>").
  static std::vector<hostservice::VolumeMount> mounts(const std::vector<std::string>& imagePaths,
                                                      const std::vector<std::string>& requestPaths,
                                                      const std::vector<hostservice::MountItem>& explicitMounts);
};

}  // namespace keelbridge
