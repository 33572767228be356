#pragma once
// DNS-forwarder containers of user networks: one per network, named "keelbridge-dns-" +
// network (shortened like any container name), labelled `keelbridge.role` = "dns" and
// `keelbridge.network` = network, running "/dns-forwarder" of the built-in image with
// DNS_UPSTREAM = <gateway>:<DNS port>.
//
// Concurrency: a std::mutex guards `pendingCreation` only. A creation runs as its own detached
// task; callers for the same network wait for that one task (one creation in flight per network).

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <hostservice/Client.hpp>

namespace keelbridge {

class KeelbridgeDNSServer;

// The built-in forwarder image in the host's image store, imported from the archive the server
// carries when it is missing. Concurrent imports are funnelled into one.
struct EmbeddedDNSImage {
  enum class Error { importReturnedNoImage };
  class EmbeddedDNSError : public std::runtime_error {
   public:
    explicit EmbeddedDNSError(Error error)
        : std::runtime_error("the DNS forwarder image archive held no image"), error(error) {}
    const Error error;
  };

  static boost::asio::awaitable<hostservice::ImageRecord> ensure(std::shared_ptr<hostservice::ClientFactory> clients,
                                                                 std::shared_ptr<spdlog::logger> log);
  static boost::asio::awaitable<hostservice::ImageRecord> importAndTag(
      std::shared_ptr<hostservice::ClientFactory> clients, std::shared_ptr<spdlog::logger> log);
};

class NetworkDNSManager {
 public:
  static constexpr const char* containerPrefix = "keelbridge-dns-";
  static constexpr std::uint64_t sidecarMemoryInBytes = 256ull * 1024 * 1024;

  NetworkDNSManager(std::string appSupportPath, int dnsPort, std::shared_ptr<hostservice::ClientFactory> clients,
                    std::shared_ptr<spdlog::logger> log, std::shared_ptr<KeelbridgeDNSServer> dnsServer = nullptr);

  const std::string appSupportPath;
  const int dnsPort;
  // Pause between the removal attempts of cleanupDNSContainer (tests shorten it).
  std::chrono::milliseconds removalRetryDelay{300};

  // The forwarder's container ID for a network.
  static std::string containerId(const std::string& networkId);
  // The forwarder's configuration for network N with gateway G.
  hostservice::ContainerConfiguration forwarderConfiguration(const std::string& networkId, const std::string& gateway,
                                                             const hostservice::ImageRecord& image) const;

  // The forwarder's IPv4 address on the network, creating and starting it when needed.
  boost::asio::awaitable<std::string> ensureDNSContainer(std::string networkId);
  // Stops and deletes the network's forwarder and its state directory. Never fails.
  boost::asio::awaitable<void> cleanupDNSContainer(std::string networkId);
  // Keeps the running forwarders whose network still exists and deletes the others. Never fails.
  boost::asio::awaitable<void> adoptOrRemoveSidecarsFromPreviousRun();

 private:
  struct Creation;
  boost::asio::awaitable<std::string> createDNSContainerWork(std::string networkId);
  boost::asio::awaitable<void> startDNSContainer(std::string id, std::shared_ptr<hostservice::ContainerClient> client);
  void allowClients(const std::string& cidr) const;

  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<spdlog::logger> log_;
  std::weak_ptr<KeelbridgeDNSServer> dnsServer_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Creation>> pendingCreation_;
};

struct NetworkDNSManagerKey {
  using Value = std::shared_ptr<NetworkDNSManager>;
};

}  // namespace keelbridge
