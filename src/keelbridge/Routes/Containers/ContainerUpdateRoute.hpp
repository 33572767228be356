#pragma once
// POST /containers/{id}/update: only the restart policy can change (kept as an override that
// the exit observer reads at the next decision); resource fields are refused alone and
// ignored with a warning beside a policy. 200 {"Warnings": [...]} and an "update" event; 400
// for an invalid policy, a body that does not decode or nothing to update; 404 unknown.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/RestartPolicy.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;

struct ContainerUpdateRequest {
  std::optional<Models::RestartPolicy> RestartPolicy;
  std::optional<std::int64_t> Memory;
  std::optional<std::int64_t> MemorySwap;
  std::optional<std::int64_t> MemoryReservation;
  std::optional<std::int64_t> NanoCpus;
  std::optional<std::int64_t> CpuShares;
  std::optional<std::int64_t> CpuPeriod;
  std::optional<std::int64_t> CpuQuota;
  std::optional<std::string> CpusetCpus;
  std::optional<std::int64_t> PidsLimit;
  std::optional<std::int64_t> BlkioWeight;

  static constexpr auto fields = std::tuple{
      Models::optional("RestartPolicy", &ContainerUpdateRequest::RestartPolicy),
      Models::optional("Memory", &ContainerUpdateRequest::Memory),
      Models::optional("MemorySwap", &ContainerUpdateRequest::MemorySwap),
      Models::optional("MemoryReservation", &ContainerUpdateRequest::MemoryReservation),
      Models::optional("NanoCpus", &ContainerUpdateRequest::NanoCpus),
      Models::optional("CpuShares", &ContainerUpdateRequest::CpuShares),
      Models::optional("CpuPeriod", &ContainerUpdateRequest::CpuPeriod),
      Models::optional("CpuQuota", &ContainerUpdateRequest::CpuQuota),
      Models::optional("CpusetCpus", &ContainerUpdateRequest::CpusetCpus),
      Models::optional("PidsLimit", &ContainerUpdateRequest::PidsLimit),
      Models::optional("BlkioWeight", &ContainerUpdateRequest::BlkioWeight),
  };
};

struct ContainerUpdateRoute {
  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);
  // The resource members that ask for a change, in a fixed order.
  static std::vector<std::string> requestedFixedResources(const ContainerUpdateRequest& request);
};

}  // namespace keelbridge
