#pragma once
// Mounts made where nobody else sees them.

#include <functional>

namespace hostservice::runtime {

// Runs `job` on a thread of its own in a mount namespace of its own, private: what it attaches
// there is seen by nobody else and goes with the thread. Rethrows what the job threw.
void inPrivateMountNamespace(const std::function<void()>& job);

}  // namespace hostservice::runtime
