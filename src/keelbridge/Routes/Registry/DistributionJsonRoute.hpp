#pragma once
// GET /distribution/{name:.*}/json: asks the image's registry which descriptor the name
// resolves to and for which platforms it exists. Credentials come from "X-Registry-Auth"
// (an unusable header is ignored) or the host service's stored ones. Fails 400 for a bad
// name, 401 when the registry refuses access, 404 for an unknown manifest, 500 otherwise.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <hostservice/registry/RegistryClient.hpp>

#include "Http/Request.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class DistributionInspectProviding;

struct DistributionJsonRoute {
  static RouteHandler handler(std::shared_ptr<DistributionInspectProviding> inspectProvider);

  // Basic credentials from "X-Registry-Auth", or none (absent, undecodable, empty user name).
  static std::optional<hostservice::registry::BasicAuthentication> registryAuth(const Http::Request& request);
  // (username, password) of the header's base64 (standard or URL-safe, padding optional) JSON.
  static std::optional<std::pair<std::string, std::string>> decodeRegistryAuth(std::string_view header);
  // The HTTP failure for an error of the inspection; `reference` is the name as requested.
  static std::exception_ptr abort(const std::exception_ptr& error, const std::string& reference);
};

}  // namespace keelbridge
