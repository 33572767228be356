/*
 * Validates a new restart policy, stores it under the container's hex ID and then announces it,
 * while resource members end up as a warning or a refusal. The container is looked up before the
 * body is read, so a failing look-up is reported ahead of a malformed body. Saving comes before
 * broadcasting, so listeners hear of a policy that is already stored.
 */
#include "Routes/Containers/ContainerUpdateRoute.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Models/Codec.hpp"
#include "Models/DecodingError.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

namespace keelbridge {

using namespace ContainerRouteSupport;

namespace {
constexpr const char* fixedAtCreate = ": Apple Container VM resources are fixed at create time";
}

// A number counts as a request when it is present and not zero, so a Memory of 0 is skipped while
// a MemorySwap of -1 is listed. An empty CpusetCpus is skipped too.
std::vector<std::string> ContainerUpdateRoute::requestedFixedResources(const ContainerUpdateRequest& r) {
  std::vector<std::string> names;
  auto number = [&](const char* name, const std::optional<std::int64_t>& value) {
    if (value && *value != 0) names.emplace_back(name);
  };
  number("Memory", r.Memory);
  number("MemorySwap", r.MemorySwap);
  number("MemoryReservation", r.MemoryReservation);
  number("NanoCpus", r.NanoCpus);
  number("CpuShares", r.CpuShares);
  number("CpuPeriod", r.CpuPeriod);
  number("CpuQuota", r.CpuQuota);
  if (r.CpusetCpus && !r.CpusetCpus->empty()) names.emplace_back("CpusetCpus");
  // Presence alone counts here, zero included: Memory 0 with PidsLimit 0 yields just PidsLimit.
  if (r.PidsLimit) names.emplace_back("PidsLimit");
  number("BlkioWeight", r.BlkioWeight);
  return names;
}

RouteHandler ContainerUpdateRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const auto snapshot = co_await lookUp(*client, id);
    const auto body = co_await request.collectBody();
    ContainerUpdateRequest update;
    try {
      // A JSON null member reads as absent.
      update = Models::decode<ContainerUpdateRequest>(body.empty() ? std::string_view("{}") : std::string_view(body));
    } catch (const std::exception& error) {
      throw Http::HttpError(400, error.what());
    }
    const auto fixed = requestedFixedResources(update);
    // A policy with an empty name is treated as no policy and falls through to the refusals at the
    // end.
    if (update.RestartPolicy && !update.RestartPolicy->Name.empty()) {
      if (auto invalid = RestartPolicyManager::validatePolicy(*update.RestartPolicy)) throw Http::HttpError(400, *invalid);
      const auto hexId = DockerContainerID::hexId(snapshot);
      co_await ContainerLifecycle::saveRestartPolicyOverride(hexId, *update.RestartPolicy);
      // The event is optional: without an application or a broadcaster the update still succeeds.
      if (request.hasApplication())
        if (auto broadcaster = request.application().storage().get<EventBroadcasterKey>(); broadcaster && *broadcaster)
          (*broadcaster)->broadcast(DockerEvent::simpleEvent(hexId, "container", "update",
                                                             snapshot.configuration.image.reference,
                                                             snapshot.configuration.id,
                                                             LabelNormalization::restore(snapshot.configuration.labels)));
      nlohmann::ordered_json answer;
      answer["Warnings"] = nlohmann::ordered_json::array();
      // Memory 1 and CpuShares 2 beside a policy give "Ignored Memory, CpuShares" followed by the
      // fixed text.
      if (!fixed.empty()) answer["Warnings"].push_back(fmt::format("Ignored {}{}", fmt::join(fixed, ", "), fixedAtCreate));
      co_return Http::Response::json(200, answer);
    }
    if (!fixed.empty()) throw Http::HttpError(400, fmt::format("Cannot update {}{}", fmt::join(fixed, ", "), fixedAtCreate));
    throw Http::HttpError(400, "Nothing to update: no updatable fields in request");
  };
}

}  // namespace keelbridge
