/*
 * Provides one shared client factory for the host service, and coroutine wrappers around its
 * health and kernel clients that share ownership of the factory.
 */
#include "Utilities/Server/HostServiceAccess.hpp"

#include <hostservice/Client.hpp>

namespace asio = boost::asio;

namespace keelbridge {

std::shared_ptr<hostservice::ClientFactory> hostServiceClients() {
  // Connects on the first call; if that throws, the next call tries again.
  static const std::shared_ptr<hostservice::ClientFactory> clients = hostservice::connect();
  return clients;
}

HostServicePing hostServicePing(std::shared_ptr<hostservice::ClientFactory> clients) {
  // The captured pointer lives in the callable, not in the coroutine, so the callable must outlive
  // the awaitable it returns.
  return [clients](std::chrono::nanoseconds timeout) -> asio::awaitable<bool> {
    try {
      // The cast drops fractions: 1,500,000 ns becomes 1 ms.
      co_await clients->health()->ping(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
      co_return true;
    } catch (const std::exception&) {
      co_return false;
    }
  };
}

AppleContainerVersionCheck::VersionSource hostServiceVersion(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients]() -> asio::awaitable<std::string> {
    // Unlike in hostServicePing, a failed ping reaches the awaiting caller as an exception.
    auto status = co_await clients->health()->ping(std::chrono::milliseconds(2000));
    co_return status.version;
  };
}

asio::awaitable<std::string> getLinuxDefaultKernelName(std::shared_ptr<hostservice::ClientFactory> clients) {
  auto kernel = co_await clients->kernel()->defaultKernel(hostservice::Platform::current());
  co_return kernelFileName(kernel.path);
}

}  // namespace keelbridge
