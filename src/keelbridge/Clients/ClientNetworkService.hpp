#pragma once
// Networks of the host service as Docker network records: list (with the attached
// containers and the Docker network filters), look-up by identifier or name, create, delete.
//
// Every network call goes through one shared reconnecting network client (an interrupted
// connection rebuilds it and retries once). Each list also lists the containers, through a
// container service value with a reconnecting client of its own for that one call.
//
// Concurrency: a value holds only shared, thread-safe parts; any number of requests may use
// it at once.

#include "Clients/ReconnectingContainerClient.hpp"
#include "Models/NetworkRecords.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/Network.hpp>

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

class ClientNetworkProtocol {
 public:
  virtual ~ClientNetworkProtocol() = default;
  // `filters`: the raw `filters` query text, or none.
  virtual boost::asio::awaitable<std::vector<Models::RESTNetworkSummary>> list(std::optional<std::string> filters,
                                                                               spdlog::logger& logger) = 0;
  // The network whose Id or Name equals `id`, else the one whose Id starts with it; throws
  // AmbiguousNetworkReference when several do.
  virtual boost::asio::awaitable<std::optional<Models::RESTNetworkSummary>> getNetwork(std::string id,
                                                                                       spdlog::logger& logger) = 0;
  virtual boost::asio::awaitable<void> remove(std::string id, spdlog::logger& logger) = 0;
  // `labels` as the host service is to store them; `ipv4Subnet` in CIDR form.
  virtual boost::asio::awaitable<Models::RESTNetworkCreate> create(std::string name,
                                                                   std::map<std::string, std::string> labels,
                                                                   std::optional<std::string> ipv4Subnet,
                                                                   hostservice::NetworkMode mode,
                                                                   spdlog::logger& logger) = 0;
};

class ClientNetworkService final : public ClientNetworkProtocol {
 public:
  using NetworkClient = ReconnectingContainerClient<hostservice::NetworkClient>;

  // A reconnecting network client rebuilt from `clients`.
  explicit ClientNetworkService(std::shared_ptr<hostservice::ClientFactory> clients);

  boost::asio::awaitable<std::vector<Models::RESTNetworkSummary>> list(std::optional<std::string> filters,
                                                                       spdlog::logger& logger) override;
  boost::asio::awaitable<std::optional<Models::RESTNetworkSummary>> getNetwork(std::string id,
                                                                               spdlog::logger& logger) override;
  boost::asio::awaitable<void> remove(std::string id, spdlog::logger& logger) override;
  boost::asio::awaitable<Models::RESTNetworkCreate> create(std::string name, std::map<std::string, std::string> labels,
                                                           std::optional<std::string> ipv4Subnet,
                                                           hostservice::NetworkMode mode, spdlog::logger& logger) override;

  const std::shared_ptr<NetworkClient>& networkClient() const noexcept { return networkClient_; }

  // The Docker record of one host network, without its containers.
  static Models::RESTNetworkSummary summary(const hostservice::NetworkState& network);
  // Fills `Containers` of each record from the containers' attachments, keyed by Docker ID.
  static void attachContainers(std::vector<Models::RESTNetworkSummary>& networks,
                               const std::vector<hostservice::ContainerSnapshot>& containers, spdlog::logger& logger);
  // The records that pass the Docker network filters, in order.
  static std::vector<Models::RESTNetworkSummary> applyFilters(std::vector<Models::RESTNetworkSummary> networks,
                                                              const std::optional<std::string>& filters,
                                                              spdlog::logger& logger);

 private:
  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<NetworkClient> networkClient_;
};

}  // namespace keelbridge
