#pragma once
// DNS-forwarder containers of user networks (named "keelbridge-dns-" + network, labelled
// `keelbridge.role` = "dns").
//
// Concurrency: the fields are fixed at construction; the calls only touch the host service.

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <string>

#include <hostservice/Client.hpp>

namespace keelbridge {

class NetworkDNSManager {
 public:
  static constexpr const char* containerPrefix = "keelbridge-dns-";

  NetworkDNSManager(std::string appSupportPath, int dnsPort, std::shared_ptr<hostservice::ClientFactory> clients,
                    std::shared_ptr<spdlog::logger> log)
      : appSupportPath(std::move(appSupportPath)), dnsPort(dnsPort), clients_(std::move(clients)), log_(std::move(log)) {}

  const std::string appSupportPath;
  const int dnsPort;

  // Keeps the running forwarders whose network still exists and deletes the others. Never fails.
  boost::asio::awaitable<void> adoptOrRemoveSidecarsFromPreviousRun();

 private:
  std::shared_ptr<hostservice::ClientFactory> clients_;
  std::shared_ptr<spdlog::logger> log_;
};

struct NetworkDNSManagerKey {
  using Value = std::shared_ptr<NetworkDNSManager>;
};

}  // namespace keelbridge
