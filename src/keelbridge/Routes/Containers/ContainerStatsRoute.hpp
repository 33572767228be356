#pragma once
// GET /containers/{id}/stats: Docker statistics records from the host service's counters, one
// JSON line per interval while streaming (the default), or one record without a line feed with
// stream=false. A container that does not run gets one zero record. Sampling stops at the first
// failed sample or when the client leaves. 404 unknown, 400 ambiguous reference.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <hostservice/Container.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Models/ContainerStats.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

struct ContainerStatsRoute {
  using Sample = std::function<boost::asio::awaitable<hostservice::ContainerStats>(std::string nativeId)>;
  using Clock = std::chrono::system_clock;

  struct Host {
    std::int64_t processors = 1;
    std::uint64_t physicalMemory = 0;
    static Host current();
  };

  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client, Sample sample,
                              std::chrono::milliseconds sampleInterval);
  // A sample through a new container client of `clients` each time.
  static Sample defaultSample(std::shared_ptr<hostservice::ClientFactory> clients);

  static Models::RESTContainerStats runningRecord(const std::string& hexId, const std::string& name,
                                                  const hostservice::ContainerStats& current,
                                                  const hostservice::ContainerStats& previous, Clock::time_point now,
                                                  Clock::time_point previousRead, const Host& host);
  static Models::RESTContainerStats notRunningRecord(const std::string& hexId, const std::string& name,
                                                     Clock::time_point now);
};

}  // namespace keelbridge
