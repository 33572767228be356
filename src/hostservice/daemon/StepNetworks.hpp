#pragma once
// Network namespaces for the steps of the builds a container runs (the builder's): each build
// gets one on the default network, as a container attached there has, made where the
// container's processes may join it and bound into the container's mount namespace. It goes
// when the build lets it go, when its container stops or is replaced (at the next request), and
// at the daemon's next start.

#include "Daemon.hpp"

#include <functional>
#include <memory>
#include <string>

namespace hostservice::runtime {
class Container;
}

namespace hostservice::daemon {

// The running container of an id (notFound, invalidState when it is not running); asked on the
// event-loop thread.
using RunningContainer = std::function<std::shared_ptr<runtime::Container>(const std::string&)>;

// Adds "containerStepNetworkCreate" {id, name, destination} -> {path, address, nameservers}
// and "containerStepNetworkDelete" {id, name}.
void addStepNetworkRoutes(Daemon& daemon, RunningContainer running);

}  // namespace hostservice::daemon
