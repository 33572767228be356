/*
 * Translates two lists of the host's container configuration into Docker's record types. Each
 * function is a stateless pass that yields one output element per input element, in the same
 * order, so an empty list gives an empty result.
 */
#pragma once
// Parts of Docker's container records taken from the host's container configuration: published
// ports and mounts.

#include <algorithm>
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
    // Only the exact text "udp" is kept; every other protocol text is shown as "tcp".
    p.type = port.proto == "udp" ? "udp" : "tcp";
    out.push_back(std::move(p));
  }
  return out;
}

// The mounts as Docker shows them; named volumes carry driver "local" when `withDriver`.
inline std::vector<Models::ContainerMountPoint> dockerMountPoints(const std::vector<hostservice::Filesystem>& mounts,
                                                                  bool withDriver) {
  std::vector<Models::ContainerMountPoint> out;
  out.reserve(mounts.size());
  for (const auto& mount : mounts) {
    Models::ContainerMountPoint point{};
    if (mount.isVolume()) {
      point.type = "volume";
      point.name = mount.name;
      if (withDriver) point.driver = "local";
    } else {
      // Whatever is neither a volume nor "tmpfs" is shown as a bind mount, with name and driver
      // left at their defaults.
      point.type = mount.type == "tmpfs" ? "tmpfs" : "bind";
    }
    point.source = mount.source;
    point.destination = mount.destination;
    // One flag feeds both fields below, so they cannot disagree: options containing "ro" give mode
    // "ro" and rw false, while no options give "rw" and true.
    bool readOnly = std::find(mount.options.begin(), mount.options.end(), "ro") != mount.options.end();
    point.mode = readOnly ? "ro" : "rw";
    point.rw = !readOnly;
    point.propagation = "";
    out.push_back(std::move(point));
  }
  return out;
}

}  // namespace keelbridge
