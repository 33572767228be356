/*
 * Turns the host service's published ports into Docker port records, one for one and in the same
 * order; a protocol other than exactly "udp" is reported as "tcp", and empty input gives an empty
 * list.
 */
#pragma once
// A container's published ports as Docker's list records show them.

#include <vector>

#include <hostservice/Container.hpp>

#include "Models/ContainerMembers.hpp"

namespace keelbridge {

inline std::vector<Models::ContainerPort> dockerPorts(const std::vector<hostservice::PublishPort>& published) {
  std::vector<Models::ContainerPort> out;
  out.reserve(published.size());
  for (const auto& port : published) {
    Models::ContainerPort p{};
    p.IP = port.hostAddress;
    p.PrivatePort = port.containerPort;
    p.PublicPort = port.hostPort;
    p.type = port.proto == "udp" ? "udp" : "tcp";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace keelbridge
