/*
 * Answers the container listing and builds the state texts shown in it. The handler reads the
 * query, has the client list the containers under the parsed filters, applies the `health` filter
 * itself, sorts and cuts the result, and turns each remaining container into a summary. A
 * summary's status text is layered: the state word decides first, then the runtime status, then
 * the last run's exit code and age, and a health suffix comes last. Exit data comes from the
 * process-wide exit code store, health records from a manager that may be absent.
 */
#include "Routes/Containers/ContainerListRoute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "Clients/ClientContainerService.hpp"
#include "Http/Application.hpp"
#include "Models/Codec.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Lifecycle/ContainerRecordParts.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/MobyBool.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;
using hostservice::RuntimeStatus;

namespace {

// The caller decides on the plural, so that "0 seconds" takes an s and "1 minute" does not.
std::string plural(std::int64_t n, const char* unit, bool many) {
  return fmt::format("{} {}{}", n, unit, many ? "s" : "");
}

}  // namespace

std::string ContainerListRoute::humanReadableAge(Date since, Date now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  if (s < 0) s = 0;
  if (s < 60) return plural(s, "second", s != 1);
  // Division drops the remainder and the plural starts at two whole units: 119 s gives 119 / 60 =
  // 1, "1 minute", while 120 s gives "2 minutes". Hours and days follow the same pattern.
  if (s < 3600) return plural(s / 60, "minute", s >= 120);
  if (s < 86400) return plural(s / 3600, "hour", s >= 7200);
  return plural(s / 86400, "day", s >= 172800);
}

std::string ContainerListRoute::exitedStatus(std::optional<std::int32_t> exitCode, std::optional<Date> finishedAt,
                                             Date now) {
  // Without a code the finish date is not shown either, even when it is known.
  if (!exitCode) return "Exited";
  if (!finishedAt) return fmt::format("Exited ({})", *exitCode);
  return fmt::format("Exited ({}) {} ago", *exitCode, humanReadableAge(*finishedAt, now));
}

std::string ContainerListRoute::statusText(const hostservice::ContainerSnapshot& container, Date now) {
  // The state word takes precedence over the runtime status: "created" and "dead" return before
  // the switch is reached.
  const auto word = ClientContainerService::stateWord(container);
  if (word == "created") return "created";
  if (word == "dead") return "Dead";
  switch (container.status) {
    case RuntimeStatus::unknown: return "created";
    case RuntimeStatus::stopping: return "exited";
    case RuntimeStatus::running:
      return container.startedDate ? "Up " + humanReadableAge(*container.startedDate, now) : "Up";
    case RuntimeStatus::stopped: {
      // With no recorded last run the text is the bare "Exited".
      auto last = ContainerExitCodeStore::shared().lastRun(container);
      if (!last) return exitedStatus(std::nullopt, std::nullopt, now);
      return exitedStatus(last->code, last->finishedAt, now);
    }
  }
  // Each case above returns, so this is reached only by a status value outside the listed ones.
  return "created";
}

Models::RESTContainerSummary ContainerListRoute::summary(const hostservice::ContainerSnapshot& container,
                                                         std::optional<Date> created, const HealthCheckManager* health) {
  const auto& configuration = container.configuration;
  Models::RESTContainerSummary s{};
  s.Id = DockerContainerID::hexId(container);
  s.Names = {"/" + configuration.id};
  s.Image = configuration.image.reference;
  // A missing or non-text digest leaves ImageID at its default instead of failing the whole
  // listing.
  if (auto digest = configuration.image.descriptor.find("digest");
      digest != configuration.image.descriptor.end() && digest->is_string())
    s.ImageID = digest->get<std::string>();
  std::string command = configuration.initProcess.executable;
  // Joined with single spaces and no quoting: sh, -c and "echo hi" become "sh -c echo hi", so the
  // argument boundaries cannot be recovered from this text.
  for (const auto& argument : configuration.initProcess.arguments) command += " " + argument;
  s.Command = command;
  s.Created = created ? std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count() : 0;
  s.Ports = dockerPorts(configuration.publishedPorts);
  s.Labels = LabelNormalization::restore(configuration.labels);
  s.State = std::string(ClientContainerService::stateWord(container));
  s.Status = statusText(container, std::chrono::system_clock::now());
  // Appended after the state text, for example "Up 5 minutes (healthy)"; no manager or no record
  // means no suffix.
  if (health)
    if (auto record = health->currentHealth(configuration.id)) s.Status += " (" + record->Status + ")";
  s.HostConfig.NetworkMode = container.networks.empty() ? "default" : container.networks.front().network;
  // "none" needs both lists empty. A container that has configured networks but no attachments
  // keeps "default" from above, and its Networks stay unset.
  if (configuration.networks.empty() && container.networks.empty()) {
    s.HostConfig.NetworkMode = "none";
    s.NetworkSettings.Networks = std::map<std::string, Models::ContainerEndpointSettings>{
        {"none", Models::ContainerEndpointSettings::none()}};
  } else if (!container.networks.empty()) {
    // Keyed by network name, so of two attachments to one network the later one stays.
    std::map<std::string, Models::ContainerEndpointSettings> networks;
    for (const auto& attachment : container.networks)
      networks[attachment.network] = Models::ContainerEndpointSettings::live(attachment);
    s.NetworkSettings.Networks = std::move(networks);
  }
  s.Mounts = dockerMountPoints(container.configuration.mounts, true);
  s.Platform = "linux";
  return s;
}

RouteHandler ContainerListRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto all = queryFlag(request, "all");
    const auto limit = queryInteger(request, "limit", std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max());
    auto logger = request.hasApplication() ? request.logger() : nullptr;
    auto filters = DockerContainerFilterUtility::parseContainerFilters(request.query("filters"), logger.get());
    // A positive limit implies stopped containers too; zero or a negative limit neither widens the
    // list here nor shortens it below.
    const bool showAll = all.value_or(false) || (limit && *limit > 0);
    auto containers = co_await client->list(showAll, filters);

    std::shared_ptr<HealthCheckManager> health;
    if (request.hasApplication()) health = request.application().storage().get<HealthCheckManagerKey>().value_or(nullptr);
    // A container without a health record counts as "none", so health=none matches it; without a
    // manager that holds for every container. An empty value list filters nothing.
    if (auto wanted = filters.find("health"); wanted != filters.end() && !wanted->second.empty()) {
      std::vector<hostservice::ContainerSnapshot> kept;
      for (auto& container : containers) {
        std::string status = "none";
        if (health)
          if (auto record = health->currentHealth(container.configuration.id)) status = record->Status;
        if (std::find(wanted->second.begin(), wanted->second.end(), status) != wanted->second.end())
          kept.push_back(std::move(container));
      }
      containers = std::move(kept);
    }

    // Newest first, those without a creation date last; the records stay where they are.
    using Pair = std::pair<const hostservice::ContainerSnapshot*, std::optional<Date>>;
    // The pairs point into `containers`, which must not be changed or moved from until the
    // summaries are built.
    std::vector<Pair> pairs;
    pairs.reserve(containers.size());
    for (const auto& container : containers)
      pairs.emplace_back(&container, AppleContainerTimestampResolver::containerCreationDate(container));
    // Two undated containers compare as equal, as the ordering requires, and the stable sort then
    // keeps them in the order the client listed them.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
      if (!a.second) return false;
      if (!b.second) return true;
      return *a.second > *b.second;
    });
    // Cut after filtering and sorting, so limit=2 gives the two newest matches. The sign is tested
    // before the cast, because a negative value would turn into a huge unsigned one.
    if (limit && *limit > 0 && static_cast<std::uint64_t>(*limit) < pairs.size()) pairs.resize(*limit);

    std::vector<Models::RESTContainerSummary> summaries;
    summaries.reserve(pairs.size());
    for (const auto& [container, created] : pairs) summaries.push_back(summary(*container, created, health.get()));
    co_return Http::Response::jsonText(200, Models::encode(summaries));
  };
}

}  // namespace keelbridge
