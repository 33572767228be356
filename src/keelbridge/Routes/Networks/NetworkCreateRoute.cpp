/*
 * Creates a network on the host service, choosing a subnet when the client names none. The handler
 * checks and rewrites the labels, then createPinned tries subnets until one is accepted. Failures
 * are sorted by error code or by message text into a 400, an answer for a network that already
 * exists, or a rethrow. Only a network created here publishes an event.
 */
#include "Routes/Networks/NetworkCreateRoute.hpp"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Networks/SubnetAllocator.hpp"
#include "Routes/ResourceEvents.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/RequestBody.hpp"

namespace keelbridge {

namespace {

using ContainerRouteSupport::errorText;

// Bounds the retries when the host keeps refusing the chosen subnets, after which the network is
// created without one.
constexpr int maxPinnedAttempts = 5;

std::string lowered(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can give for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The host's own text when it refused a name or setting that the client chose.
std::optional<std::string> refusedInput(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const hostservice::HostError& e) {
    // Other host error codes fall through to nullopt, so the caller goes on to its remaining
    // checks.
    if (e.code() == hostservice::ErrorCode::invalidArgument) return e.message();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> NetworkCreateRoute::unsupportedIPAMFields(const std::optional<Models::NetworkIPAM>& ipam) {
  if (!ipam) return {};
  // The set names each field once however many configs use it, in alphabetical order.
  std::set<std::string> names;
  for (const auto& config : ipam->Config) {
    if (config.Gateway && !config.Gateway->empty()) names.insert("Gateway");
    if (config.IPRange && !config.IPRange->empty()) names.insert("IPRange");
    if (config.AuxiliaryAddresses && !config.AuxiliaryAddresses->empty()) names.insert("AuxiliaryAddresses");
  }
  return {names.begin(), names.end()};
}

bool NetworkCreateRoute::isSubnetConflict(const std::exception_ptr& error) {
  const auto d = lowered(errorText(error));
  // Tested first, because a message such as "network my-subnet already exists" also contains
  // "subnet", and another subnet would not free a taken name.
  if (contains(d, "already exists")) return false;
  return contains(d, "subnet") || contains(d, "overlap") || contains(d, "in use");
}

boost::asio::awaitable<Models::RESTNetworkCreate> NetworkCreateRoute::createPinned(
    ClientNetworkProtocol& client, std::string name, std::map<std::string, std::string> labels,
    std::optional<Models::NetworkIPAM> ipam, hostservice::NetworkMode mode, spdlog::logger& logger) {
  if (auto unsupported = unsupportedIPAMFields(ipam); !unsupported.empty()) {
    std::string joined;
    for (const auto& field : unsupported) joined += (joined.empty() ? "" : ", ") + field;
    logger.warn("[networks] ignoring IPAM fields unsupported by the Apple Container backend: {}", joined);
  }
  if (ipam) {
    for (const auto& config : ipam->Config) {
      // The first config with a subnet decides; configs after it are not looked at.
      if (!config.Subnet || config.Subnet->empty()) continue;
      try {
        // Parsed only to refuse bad text with a 400; the client's own text is what gets passed on.
        hostservice::Ipv4Subnet::parse(*config.Subnet);
      } catch (const std::exception&) {
        throw Http::HttpError(400, "invalid subnet '" + *config.Subnet + "'");
      }
      // A subnet the client asked for is tried once, and a conflict goes to the caller instead of
      // being replaced by another choice.
      co_return co_await client.create(name, labels, *config.Subnet, mode, logger);
    }
  }

  std::vector<std::string> usedSubnets;
  try {
    for (const auto& network : co_await client.list(std::nullopt, logger))
      if (network.Subnet) usedSubnets.push_back(*network.Subnet);
  } catch (const std::exception&) {
    // A failed listing does not stop the creation: the search starts with no known subnets and
    // relies on the conflict retries below.
    usedSubnets.clear();
  }

  std::set<int> excluded;
  for (int attempt = 0; attempt < maxPinnedAttempts; ++attempt) {
    auto subnet = SubnetAllocator::nextFreeSubnet(usedSubnets, excluded);
    if (!subnet) break;
    std::exception_ptr failure;
    try {
      // Name and labels are passed without a move, because a later attempt needs them again.
      co_return co_await client.create(name, labels, *subnet, mode, logger);
    } catch (...) {
      failure = std::current_exception();
    }
    // Only a subnet conflict is worth another attempt; anything else, such as a taken name, leaves
    // at once.
    if (!isSubnetConflict(failure)) std::rethrow_exception(failure);
    // Remembers the refused choice for the next search, since the host may hold ranges that the
    // listing did not show.
    if (auto octet = SubnetAllocator::thirdOctet(*subnet)) excluded.insert(*octet);
  }
  // Reached when no candidate is left or all five attempts met conflicts.
  logger.warn("[networks] no free pinnable subnet for {}; creating without a pinned subnet", name);
  co_return co_await client.create(name, labels, std::nullopt, mode, logger);
}

RouteHandler NetworkCreateRoute::handler(std::shared_ptr<ClientNetworkProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    const auto body = co_await request.collectBody();
    auto query = decodeRequestBody<NetworksCreateQuery>(body);

    auto labels = query.Labels.value_or(Models::StringMap{});
    // The key is reserved for the mapping stored below, which would overwrite a client's value.
    if (labels.count(LabelNormalization::originalKeysLabel)) throw Http::HttpError(400, LabelNormalization::reservedKeyReason);
    auto stored = LabelNormalization::sanitize(labels);
    // The mapping is built from the labels as sent, not from the sanitised copy, and is added only
    // when there is one.
    if (auto mapping = LabelNormalization::buildMapping(labels)) stored[LabelNormalization::originalKeysLabel] = *mapping;
    const bool internal = query.Internal.value_or(false);
    const auto mode = internal ? hostservice::NetworkMode::hostOnly : hostservice::NetworkMode::nat;

    // The error is kept and handled after the catch block, because the lookup below needs
    // co_await, which C++ does not allow inside a handler.
    std::exception_ptr failure;
    std::optional<Models::RESTNetworkCreate> created;
    try {
      created = co_await createPinned(*client, query.Name, std::move(stored), query.IPAM, mode, *logger);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (auto reason = refusedInput(failure)) throw Http::HttpError(400, *reason);
      if (!contains(lowered(errorText(failure)), "already exists")) std::rethrow_exception(failure);
      auto existing = co_await client->getNetwork(query.Name, *logger);
      // The network may be gone again by the time of the lookup; the first error is then the one
      // reported.
      if (!existing) std::rethrow_exception(failure);
      // Creating an existing name again succeeds with its ID when Internal matches; an absent
      // Internal counts as false.
      if (existing->Internal != internal)
        throw Http::HttpError(409, "Network '" + query.Name + "' already exists with a different Internal setting");
      co_return Http::Response::jsonText(201, Models::encode(Models::RESTNetworkCreate{existing->Id, ""}));
    }

    ResourceEvents::publish(request, "network", "create", created->Id, {{"name", query.Name}, {"type", "nat"}});
    co_return Http::Response::jsonText(201, Models::encode(*created));
  };
}

}  // namespace keelbridge
