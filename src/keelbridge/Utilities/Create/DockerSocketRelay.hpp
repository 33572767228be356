#pragma once
// A create request that binds the Docker socket into its container gets the server's own API
// socket at that path instead of the host path it named.
//
// Concurrency: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/HostConfig.hpp"

namespace keelbridge {

struct DockerSocketRelay {
  static constexpr std::string_view dockerSocketPath = "/var/run/docker.sock";

  struct Candidate {
    std::string source;
    std::string target;
    bool operator==(const Candidate&) const = default;
  };
  struct Match {
    std::string target;
    bool operator==(const Match&) const = default;
  };

  // The first two non-empty ":"-separated pieces of a bind, or none with fewer than two.
  static std::optional<Candidate> bindComponents(std::string_view bind);
  // The first candidate whose target is exactly the Docker socket path.
  static std::optional<Match> detect(const std::vector<Candidate>& candidates);
  // <home>/.keelbridge/container.sock, or none without a home directory.
  static std::optional<std::string> controlSocketPath(const std::optional<std::string>& homeDirectory);

  // Finds a bind of the Docker socket among Binds and bind-type Mounts and takes every such
  // entry out of the configuration; none (and nothing changed) when there is none.
  static std::optional<Match> takeSocketBinds(Models::HostConfig& hostConfig);
};

}  // namespace keelbridge
