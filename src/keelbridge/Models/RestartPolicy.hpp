#pragma once
// Restart policy and host port bindings, as create bodies send them and the server keeps them.

#include "Models/Codec.hpp"

namespace Models {

struct RestartPolicy {
  std::string Name;  // "no", "always", "on-failure", "unless-stopped"; empty means none
  std::optional<std::int64_t> MaximumRetryCount;

  bool operator==(const RestartPolicy&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &RestartPolicy::Name),
      optional("MaximumRetryCount", &RestartPolicy::MaximumRetryCount),
  };
};

struct PortBinding {
  std::optional<std::string> HostIp;
  std::optional<std::string> HostPort;  // text, also for a number; "8000-8010" names a range

  bool operator==(const PortBinding&) const = default;
  static constexpr auto fields = std::tuple{
      optional("HostIp", &PortBinding::HostIp),
      optional("HostPort", &PortBinding::HostPort),
  };
};

// Container port and protocol ("80/tcp") to its host bindings, in the client's order.
using PortBindings = std::map<std::string, std::vector<PortBinding>>;

}  // namespace Models
