#pragma once
// The exit watch of a container's main process that an attach connection started: obtains the
// exit code from the process handle (5 tries, -1 when none succeeds), unregisters the process,
// claims the run's "die" event, gives the output a moment to reach the client, records the code
// under both IDs, publishes "die" (after "oom" for a run killed for its memory limit) when it won
// the claim and cleans up after an auto-removed container. Stateless; never fails.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace keelbridge {

class EventBroadcaster;
class KeelbridgeDNSServer;

struct ContainerProcessExitMonitor {
  using Labels = std::map<std::string, std::string>;

  // What the auto-remove clean-up needs: the Docker ID, the host-service ID, the fallback
  // image and labels, and the optional DNS server and broadcaster.
  struct CleanupContext {
    CleanupContext() = default;  // not an aggregate (GCC 12 and co_await)
    std::string hexId;
    std::string nativeId;
    std::string fallbackImage;
    Labels fallbackLabels;
    std::shared_ptr<KeelbridgeDNSServer> dnsServer;
    std::shared_ptr<EventBroadcaster> broadcaster;
  };
  using AutoRemoveCleanup = std::function<boost::asio::awaitable<void>(CleanupContext)>;

  struct Inputs {
    Inputs() = default;  // not an aggregate (GCC 12 and co_await)
    // Waits for the process's exit status; may fail (it is then tried again).
    std::function<boost::asio::awaitable<std::int32_t>()> wait;
    std::string hexId;     // the container's Docker ID
    std::string nativeId;  // the host service's container ID
    std::string fallbackImage;
    Labels fallbackLabels;  // keys as the client wrote them
    std::shared_ptr<KeelbridgeDNSServer> dnsServer;
    std::shared_ptr<EventBroadcaster> broadcaster;  // none: no die claim, no events
    std::int64_t runEpoch = 0;
    std::chrono::nanoseconds outputFlushGrace{200'000'000};
    std::chrono::nanoseconds exitCodeRetryDelay{100'000'000};
    // Runs once the auto-remove mark was consumed; empty: no clean-up.
    AutoRemoveCleanup autoRemoveCleanup;
    // Whether the kernel killed the run for its memory limit ("oom" before "die"); never fails.
    // Empty: never.
    std::function<boost::asio::awaitable<bool>()> oomKilled;
  };

  static constexpr int maxWaitCalls = 5;

  // The exit code (-1 when no exit status was obtained).
  static boost::asio::awaitable<std::int32_t> run(Inputs inputs);
};

}  // namespace keelbridge
