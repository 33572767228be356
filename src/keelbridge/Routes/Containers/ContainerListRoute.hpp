#pragma once
// GET /containers/json (docker ps): the containers Docker clients may see, newest first, as
// container summaries. `all` (or a positive `limit`) includes stopped containers; `filters`
// as the bridge applies them plus `health`. Also the Docker state texts ("Up 5 minutes",
// "Exited (0) 10 minutes ago") that inspect shares. 400 for an unknown filter key or a
// malformed `all`/`limit`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/Container.hpp>

#include "Models/ContainerMembers.hpp"
#include "Models/ContainerRecords.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;
class HealthCheckManager;

struct ContainerListRoute {
  using Date = std::chrono::system_clock::time_point;

  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);

  // "1 second", "5 minutes", "2 days" for the whole seconds between the dates (negative: 0).
  static std::string humanReadableAge(Date since, Date now);
  // "Exited", "Exited (137)", "Exited (0) 10 minutes ago".
  static std::string exitedStatus(std::optional<std::int32_t> exitCode, std::optional<Date> finishedAt, Date now);
  // The `Status` text of a container before any health suffix.
  static std::string statusText(const hostservice::ContainerSnapshot& container, Date now);
  // One summary; `health` may be null.
  static Models::RESTContainerSummary summary(const hostservice::ContainerSnapshot& container,
                                              std::optional<Date> created, const HealthCheckManager* health);
};

}  // namespace keelbridge
