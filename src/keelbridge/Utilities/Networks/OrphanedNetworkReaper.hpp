#pragma once
// Removes, once at start-up, the host networks that no container uses any more. "default" is
// never removed. DNS-forwarder containers do not count as users (the network list leaves them out).

#include <boost/asio/awaitable.hpp>

#include <set>
#include <string>
#include <vector>

#include "Models/NetworkRecords.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

class ClientNetworkProtocol;

struct OrphanedNetworkReaper {
  static const std::set<std::string>& protectedNames();
  // Ids of the networks without containers, in list order.
  static std::vector<std::string> orphanedNetworkIDs(const std::vector<Models::RESTNetworkSummary>& networks);
  // Never fails: a failed listing ends it quietly, a failed deletion is logged and passed over.
  static boost::asio::awaitable<void> reap(ClientNetworkProtocol& networkClient, spdlog::logger& logger);
};

}  // namespace keelbridge
