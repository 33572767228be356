#pragma once
// What the container start path does for containers found running when the server starts.

#include <spdlog/logger.h>

#include <hostservice/Container.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"

namespace keelbridge {

struct ContainerStartRoute {
  // Registers the container's ID, its `keelbridge.dns.names`, its compose service name and
  // service.project under each of its attachment addresses. Never fails.
  static void registerDNSAliasesOnResume(const hostservice::ContainerSnapshot& container,
                                         KeelbridgeDNSServer& dnsServer, spdlog::logger& logger);
};

}  // namespace keelbridge
