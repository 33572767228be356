#pragma once
// The start-up's view of the host service: a bounded health ping, its version text and the
// default kernel's file name.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "Utilities/Server/AppleContainerBootstrap.hpp"
#include "Utilities/Server/AppleContainerVersionCheck.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

// The clients of the running host service (created once).
std::shared_ptr<hostservice::ClientFactory> hostServiceClients();

// Pings the host service; false when it does not answer within the time-out.
HostServicePing hostServicePing(std::shared_ptr<hostservice::ClientFactory> clients = hostServiceClients());
// The API-server version from a ping with the 2 s time-out; throws the host service's error.
AppleContainerVersionCheck::VersionSource hostServiceVersion(
    std::shared_ptr<hostservice::ClientFactory> clients = hostServiceClients());

// File name of the host service's default Linux kernel for the current platform; throws the
// host service's error.
boost::asio::awaitable<std::string> getLinuxDefaultKernelName(
    std::shared_ptr<hostservice::ClientFactory> clients = hostServiceClients());

}  // namespace keelbridge
