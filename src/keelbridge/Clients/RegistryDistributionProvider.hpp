#pragma once
// Registry manifest inspection: which descriptor a reference resolves to in its registry and
// the platforms it offers. Nothing is pulled and the local image store is not read.
//
// Credentials: those given, else the host service's stored ones for the registry, else
// anonymous. Each inspection uses its own registry client; blocking calls run on the bridge's
// blocking pool.

#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/oci/Types.hpp>
#include <hostservice/registry/RegistryClient.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/Distribution.hpp"

namespace keelbridge {

class DistributionInspectProviding {
 public:
  virtual ~DistributionInspectProviding() = default;
  virtual boost::asio::awaitable<Models::RESTDistributionInspect> inspect(
      std::string reference, std::optional<hostservice::registry::BasicAuthentication> authentication) = 0;
};

class RegistryDistributionProvider final : public DistributionInspectProviding {
 public:
  RegistryDistributionProvider(std::shared_ptr<const hostservice::SystemConfiguration> containerSystemConfig,
                               std::filesystem::path dataDirectory);

  // HttpError 400 "invalid reference: <reference>" for a reference that does not normalise;
  // registry client errors pass through.
  boost::asio::awaitable<Models::RESTDistributionInspect> inspect(
      std::string reference, std::optional<hostservice::registry::BasicAuthentication> authentication) override;

  // A client for a registry host ("host", "host:port", "[v6]:port") with the scheme the host
  // gets. HttpError 400 "invalid registry host: <server>" when it does not form a URL.
  std::unique_ptr<hostservice::registry::RegistryClient> registryClient(
      const std::string& server, std::optional<hostservice::registry::BasicAuthentication> authentication) const;

  // The platforms behind a descriptor: an index's entries with a known OS and architecture,
  // a manifest's configuration, nothing for other media types.
  static std::vector<Models::RESTDistributionInspect::RESTPlatform> platforms(
      const hostservice::oci::Descriptor& descriptor, const std::string& name,
      hostservice::registry::RegistryClient& client);

 private:
  std::shared_ptr<const hostservice::SystemConfiguration> containerSystemConfig_;
  std::filesystem::path dataDirectory_;
};

}  // namespace keelbridge
