#include "Clients/ClientNetworkService.hpp"

#include "Clients/ClientContainerService.hpp"
#include "Models/ContainerStats.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/MobyBool.hpp"
#include "Utilities/Networks/NetworkReference.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>

namespace keelbridge {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kNetworkPlugin = "container-network-vmnet";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return lower(text).find(lower(part)) != std::string::npos;
}

std::optional<std::string> labelValue(const std::map<std::string, std::string>& labels, const std::string& key) {
  if (auto it = labels.find(key); it != labels.end()) return it->second;
  if (auto it = labels.find(LabelNormalization::sanitizeKey(key)); it != labels.end()) return it->second;
  return std::nullopt;
}

// The reason a record fails the filters, or none when it passes.
std::optional<std::string> exclusion(const Models::RESTNetworkSummary& n, const std::map<std::string, std::vector<std::string>>& filters) {
  std::optional<std::string> reason;
  auto values = [&](const char* key) -> const std::vector<std::string>* {
    auto it = filters.find(key);
    return it == filters.end() || it->second.empty() ? nullptr : &it->second;
  };
  auto anyOf = [](const std::vector<std::string>& list, auto predicate) { return std::any_of(list.begin(), list.end(), predicate); };

  if (auto* v = values("dangling")) {
    if (auto wanted = MobyBool::parse(v->front())) {
      bool dangling = !n.Containers || n.Containers->empty();
      if (*wanted != dangling) reason = "dangling mismatch";
    }
  }
  if (auto* v = values("driver"))
    if (!anyOf(*v, [&](const std::string& d) { return lower(d) == lower(n.Driver); })) reason = "driver mismatch";
  if (auto* v = values("id"))
    if (!anyOf(*v, [&](const std::string& s) { return containsIgnoringCase(n.Id, s); })) reason = "id mismatch";
  if (auto* v = values("label")) {
    for (const auto& condition : *v) {
      auto eq = condition.find('=');
      if (eq == std::string::npos) {
        if (!labelValue(n.Labels, condition)) reason = "label key missing";
        continue;
      }
      // Split at the first "=", empty pieces skipped: key, then the whole rest as the value.
      std::vector<std::string> pieces;
      if (eq > 0) pieces.push_back(condition.substr(0, eq));
      if (eq + 1 < condition.size()) pieces.push_back(condition.substr(eq + 1));
      auto actual = pieces.empty() ? std::nullopt : labelValue(n.Labels, pieces[0]);
      if (pieces.size() < 2 || !actual || *actual != pieces[1]) reason = "label key=value mismatch";
    }
  }
  if (auto* v = values("name"))
    if (!anyOf(*v, [&](const std::string& s) { return containsIgnoringCase(n.Name, s); })) reason = "name mismatch";
  if (auto* v = values("scope"))
    if (!anyOf(*v, [&](const std::string& s) { return containsIgnoringCase(n.Scope, s); })) reason = "scope mismatch";
  if (auto* v = values("type")) {
    bool custom = n.Driver != "bridge" && n.Driver != "host" && n.Driver != "null";
    if (!anyOf(*v, [&](const std::string& t) { return (t == "custom" && custom) || (t == "builtin" && !custom); }))
      reason = "type mismatch";
  }
  return reason;
}

}  // namespace

ClientNetworkService::ClientNetworkService(std::shared_ptr<hostservice::ClientFactory> clients)
    : clients_(std::move(clients)),
      networkClient_(std::make_shared<NetworkClient>([factory = clients_] { return factory->networks(); })) {}

Models::RESTNetworkSummary ClientNetworkService::summary(const hostservice::NetworkState& network) {
  const auto& config = network.configuration;
  std::optional<AppleContainerTimestampResolver::Date> created;
  if (config.creationDate && *config.creationDate > AppleContainerTimestampResolver::epoch) created = config.creationDate;
  else created = AppleContainerTimestampResolver::legacyLabelCreationDate(config.labels);

  auto subnet = config.ipv4Subnet.value_or(network.status.ipv4Subnet);
  const auto& gateway = network.status.ipv4Gateway;
  Models::NetworkIPAMConfig ipam;
  ipam.Subnet = subnet;
  ipam.Gateway = gateway;

  Models::RESTNetworkSummary n{};
  n.Name = config.id;
  n.Id = config.id;
  n.Created = created ? Models::RESTContainerStats::iso8601(*created) : "1970-01-01T00:00:00Z";
  n.Scope = "local";
  n.Driver = "nat";
  n.EnableIPv4 = true;
  n.EnableIPv6 = network.status.ipv6Subnet.has_value();
  n.Internal = config.mode == hostservice::NetworkMode::hostOnly;
  n.Attachable = false;
  n.Ingress = false;
  n.IPAM.Driver = "default";
  n.IPAM.Config = {ipam};
  n.Labels = LabelNormalization::restore(config.labels);
  n.Subnet = subnet;
  n.Gateway = gateway;
  return n;
}

void ClientNetworkService::attachContainers(std::vector<Models::RESTNetworkSummary>& networks,
                                            const std::vector<hostservice::ContainerSnapshot>& containers,
                                            spdlog::logger& logger) {
  // Keyed by the Docker ID, as clients look containers up in it.
  std::vector<std::string> dockerIds;
  dockerIds.reserve(containers.size());
  for (const auto& c : containers) dockerIds.push_back(DockerContainerID::hexId(c));
  for (auto& n : networks) {
    std::map<std::string, Models::NetworkContainer> attached;
    for (std::size_t i = 0; i < containers.size(); ++i) {
      const auto& c = containers[i];
      auto role = c.configuration.labels.find(ClientContainerService::roleLabel);
      if (role != c.configuration.labels.end() && role->second == ClientContainerService::dnsRole) continue;
      const auto& id = c.configuration.id;
      for (const auto& a : c.networks) {
        if (a.network != n.Id && a.network != n.Name) continue;
        Models::NetworkContainer entry{};
        entry.Name = id;
        entry.IPv4Address = a.ipv4Address;
        attached[dockerIds[i]] = std::move(entry);
        logger.debug("Container {} attached to network {} (ID: {})", id, n.Name, n.Id);
      }
    }
    if (!attached.empty()) n.Containers = std::move(attached);
  }
}

std::vector<Models::RESTNetworkSummary> ClientNetworkService::applyFilters(std::vector<Models::RESTNetworkSummary> networks,
                                                                           const std::optional<std::string>& filters,
                                                                           spdlog::logger& logger) {
  if (!filters) return networks;
  json document = json::parse(*filters, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return networks;
  std::map<std::string, std::vector<std::string>> parsed;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_array()) return networks;
    for (const auto& v : value)
      if (!v.is_string()) return networks;
    parsed[key] = value.get<std::vector<std::string>>();
  }
  static const char* known[] = {"dangling", "driver", "id", "label", "name", "scope", "type"};
  bool anyKnown = std::any_of(parsed.begin(), parsed.end(), [](const auto& entry) {
    return std::find_if(std::begin(known), std::end(known), [&](const char* k) { return entry.first == k; }) != std::end(known);
  });
  if (!parsed.empty() && !anyKnown) {
    std::string keys;
    for (const auto& [key, _] : parsed) keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
    logger.info("All filter keys are unknown: [{}]. Returning empty result.", keys);
    return {};
  }
  std::vector<Models::RESTNetworkSummary> kept;
  for (auto& n : networks) {
    if (auto reason = exclusion(n, parsed)) {
      logger.debug("Excluding network {} (ID: {}) due to: {}", n.Name, n.Id, *reason);
      continue;
    }
    kept.push_back(std::move(n));
  }
  return kept;
}

asio::awaitable<std::vector<Models::RESTNetworkSummary>> ClientNetworkService::list(std::optional<std::string> filters,
                                                                                    spdlog::logger& logger) {
  auto listNetworks = [](hostservice::NetworkClient& c) { return c.list(); };
  auto states = co_await networkClient_->withClient(listNetworks);
  std::vector<Models::RESTNetworkSummary> networks;
  networks.reserve(states.size());
  for (const auto& s : states) networks.push_back(summary(s));

  ClientContainerService containerService(clients_);
  DockerFilters noFilters;
  auto containers = co_await containerService.list(true, std::move(noFilters));
  attachContainers(networks, containers, logger);
  co_return applyFilters(std::move(networks), filters, logger);
}

asio::awaitable<std::optional<Models::RESTNetworkSummary>> ClientNetworkService::getNetwork(std::string id,
                                                                                           spdlog::logger& logger) {
  auto networks = co_await list(std::nullopt, logger);
  for (auto& n : networks)
    if (n.Id == id || n.Name == id) co_return std::move(n);
  // An ID cut short, as `docker network ls` prints it.
  std::vector<std::string> ids;
  for (const auto& n : networks) ids.push_back(n.Id);
  if (auto resolved = NetworkReference::resolve(id, ids))
    for (auto& n : networks)
      if (n.Id == *resolved) co_return std::move(n);
  co_return std::nullopt;
}

asio::awaitable<void> ClientNetworkService::remove(std::string id, spdlog::logger& logger) {
  auto removeNetwork = [&id](hostservice::NetworkClient& c) { return c.remove(id); };
  co_await networkClient_->withClient(removeNetwork);
  logger.debug("Deleted network with id: {}", id);
}

asio::awaitable<Models::RESTNetworkCreate> ClientNetworkService::create(std::string name,
                                                                        std::map<std::string, std::string> labels,
                                                                        std::optional<std::string> ipv4Subnet,
                                                                        hostservice::NetworkMode mode, spdlog::logger& logger) {
  std::optional<std::string> subnet;
  if (ipv4Subnet) subnet = hostservice::Ipv4Subnet::parse(*ipv4Subnet).toString();
  hostservice::NetworkConfiguration configuration(name, mode, subnet);
  configuration.ipv6Subnet = std::nullopt;
  configuration.labels = std::move(labels);
  configuration.plugin = kNetworkPlugin;
  configuration.options = {};
  auto createNetwork = [&configuration](hostservice::NetworkClient& c) { return c.create(configuration); };
  co_await networkClient_->withClient(createNetwork);
  logger.debug("Created network with id: {}", name);
  Models::RESTNetworkCreate reply{};
  reply.Id = name;
  reply.Warning = "";
  co_return reply;
}

}  // namespace keelbridge
