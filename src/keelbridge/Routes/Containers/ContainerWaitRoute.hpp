#pragma once
// POST /containers/{id}/wait: 200 with the head at once, then one record {"StatusCode": n}
// when the condition is met. "not-running" (the default, and any unknown text) answers at once
// for a container that does not run, else races the bridge's wait, an exit-code poll, the
// container's "die" event and a state poll; "next-exit" takes only an exit that happens after
// the request; "removed" waits for the container to go; "healthy" polls its health record.
// Exit codes and health are read by the container's own IDs, whatever reference the client
// used. Once every source has given up the record is {"StatusCode": -1, "Error": {...}}.
// 404 / 400 before the head for an unknown or ambiguous reference.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Models/ContainerReplies.hpp"
#include "Utilities/Lifecycle/ContainerWaitCondition.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class ClientContainerProtocol;
class EventStream;
class HealthCheckManager;
struct DockerEvent;

// Polling pace of a wait (tests shorten it).
struct ContainerWaitTiming {
  std::chrono::nanoseconds poll{100'000'000};
  std::int64_t polls = 300;  // ~30 s of polling for the bounded sources
  std::chrono::nanoseconds stopGrace{750'000'000};
  std::chrono::nanoseconds healthPoll{500'000'000};
  std::int64_t codeGracePolls = 30;  // polls for the code of a run that has just ended
};

struct ContainerWaitRoute {
  using Record = Models::RESTContainerWait;

  // The container a wait is about.
  struct Target {
    std::string reference;  // as the client wrote it
    std::string nativeId;
    std::string hexId;
    std::chrono::system_clock::time_point requestedAt;
  };
  using Timing = ContainerWaitTiming;

  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client);

  // "not-running" / "next-exit" for a container that was running (or, for next-exit, in any
  // state) when the request came. Never fails.
  static boost::asio::awaitable<Record> resolveNotRunning(Target target, std::shared_ptr<ClientContainerProtocol> client,
                                                          ContainerWaitCondition condition,
                                                          std::shared_ptr<EventStream> events, Timing timing = {});
  // "removed": once the container is gone, its last run's exit code (else 0).
  static boost::asio::awaitable<Record> resolveRemoved(Target target, std::shared_ptr<ClientContainerProtocol> client,
                                                       Timing timing = {});
  // "healthy": 0 once healthy; when it stops first, its exit code (else 1).
  static boost::asio::awaitable<Record> resolveHealthy(Target target, std::shared_ptr<ClientContainerProtocol> client,
                                                       std::shared_ptr<HealthCheckManager> health, Timing timing = {});

  // The condition named by the query text; "not-running" for none or an unknown text.
  static ContainerWaitCondition condition(const std::optional<std::string>& text);
  // A container "die" event of exactly this container (its Docker ID, or its name).
  static bool isDieOf(const DockerEvent& event, const Target& target);
  // The "exitCode" attribute: optional sign and digits within 64 bits, else none.
  static std::optional<std::int64_t> exitCodeAttribute(const std::string& text);
  // The exit code recorded for the container; for next-exit only one recorded after the request.
  static std::optional<std::int64_t> recordedCode(const Target& target, bool afterRequestOnly);
};

}  // namespace keelbridge
