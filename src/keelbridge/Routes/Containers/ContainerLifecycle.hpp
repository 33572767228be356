#pragma once
// What every run of a container shares, whichever way it started (start, restart, a restart by
// policy, or a container found running when the server starts): the post-start work (fresh
// snapshot, DNS names, health check), the per-run exit observer with the restart loop, the
// clean-up after automatic removal and the removal after a failed start.
//
// Concurrency: no state of its own; every step is a call on the shared stores (each one short
// atomic step). An observer is a detached task on the executor it is armed on; nothing cancels
// it, and a newer restart generation makes it end without acting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostservice/Container.hpp>
#include <spdlog/logger.h>

#include "Models/RestartPolicy.hpp"

namespace keelbridge {

namespace Http {
class Request;
}

class ClientContainerProtocol;
class EventBroadcaster;
class HealthCheckManager;
class KeelbridgeDNSServer;

using Labels = std::map<std::string, std::string>;
using ContainerSnapshot = hostservice::ContainerSnapshot;

// Deletes the anonymous volumes of a removed container: the names, the logger, retries while a
// volume is in use (100 ms apart). Never fails.
using AnonymousVolumeRemover =
    std::function<boost::asio::awaitable<void>(std::vector<std::string>, std::shared_ptr<spdlog::logger>, int)>;

// The shared services a lifecycle step uses. Only `client` is required.
struct LifecycleServices {
  std::shared_ptr<ClientContainerProtocol> client;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::shared_ptr<KeelbridgeDNSServer> dnsServer;
  std::shared_ptr<HealthCheckManager> healthManager;
  std::shared_ptr<spdlog::logger> logger;
  AnonymousVolumeRemover removeVolumes;  // empty: the default remover
  // Post-start wait for network attachments.
  std::chrono::milliseconds attachmentPoll{100};
  int attachmentPolls = 5;

  // The services in the request's application storage, the request's logger and `client`.
  static LifecycleServices from(Http::Request& request, std::shared_ptr<ClientContainerProtocol> client);
  spdlog::logger& log() const;
};

// Inputs of one exit observer: copied into its task and handed on to the next run's observer.
struct ExitObservation {
  std::string nativeId;
  std::string eventId;  // Docker ID
  std::string image;
  std::string name;
  Labels labels;  // keys as the client wrote them
  std::optional<Models::RestartPolicy> restartPolicy;
  std::int64_t generation = 0;
  std::int64_t runEpoch = 0;
};

struct ContainerLifecycle {
  // ---- post-start work

  // Fresh snapshot (waiting briefly for network attachments), DNS names, health check. Never
  // fails; none when the container cannot be looked up.
  static boost::asio::awaitable<std::optional<ContainerSnapshot>> performPostStartSetup(std::string id,
                                                                                       LifecycleServices services);
  // Network names that get no DNS names: "", "default", "bridge", "host", "none".
  static bool isDNSServedNetwork(const std::string& network);
  // Address/prefix texts of the attachments on DNS-served networks, in order.
  static std::vector<std::string> dnsAttachmentCIDRs(const std::optional<ContainerSnapshot>& snapshot);
  // The address (without prefix) of the first attachment on a DNS-served network.
  static std::optional<std::string> dnsAttachmentIP(const std::optional<ContainerSnapshot>& snapshot);
  // The container's DNS names: its ID and the first 12 digits of its Docker ID (each when not
  // empty), `keelbridge.dns.names` pieces, the compose service and service.project.
  static std::vector<std::string> dnsNames(const std::string& nativeId, const std::string& dockerId,
                                           const Labels& labels);
  // Drops the names a container registered under `ip`; nothing without an address.
  static void unregisterAllAliases(const std::string& nativeId, const std::string& dockerId, const Labels& labels,
                                   const std::optional<std::string>& ip, KeelbridgeDNSServer* dnsServer);

  // ---- restart policy

  // Whether a run that ended with `exitCode` is restarted: "always" and "unless-stopped" unless
  // stopped explicitly; "on-failure" unless stopped, for a non-zero code, while `nextAttempt`
  // is within a positive MaximumRetryCount; never otherwise.
  static bool shouldRestart(const std::optional<Models::RestartPolicy>& policy, bool explicitlyStopped,
                            std::int32_t exitCode, std::int64_t nextAttempt);
  // Whether a container found stopped when the server starts is started again: only one that
  // has run; "always" does, "unless-stopped" unless a client stopped it, "on-failure" after a
  // non-zero exit while the restarts it has had (`restartCount`) leave room for one more.
  static bool restartsWhenServerStarts(const std::optional<Models::RestartPolicy>& policy, bool hasRun,
                                       bool stoppedByClient, std::optional<std::int32_t> exitCode,
                                       std::int64_t restartCount);
  // Starts such a container again as its policy would have (one more restart counted), with the
  // run's post-start work, "start" event and exit observer. The caller marks it pending when it
  // queues it; a stop meanwhile keeps it stopped, and a client's start, restart or removal
  // (which end the pending mark) leave it to the client. Never fails.
  static boost::asio::awaitable<void> restartWhenServerStarts(ContainerSnapshot snapshot, LifecycleServices services);
  // After a stop of `id` (a client's stop, which marked it): waits out a restart by policy that
  // was already under way and stops the container again when it runs, so that it stays
  // stopped. Failures of that stop pass on.
  static boost::asio::awaitable<void> keepStopped(std::string id, std::string nativeId, LifecycleServices services,
                                                  std::optional<std::string> signal,
                                                  std::optional<std::int64_t> timeout);
  // The persisted "stopped by a client" mark of "unless-stopped" (ManualStopStore), written off
  // the event loop.
  static boost::asio::awaitable<void> markStoppedByClient(std::string nativeId);
  static boost::asio::awaitable<void> clearStoppedByClient(std::string nativeId);
  // Saves a restart-policy override (update) off the event loop.
  static boost::asio::awaitable<void> saveRestartPolicyOverride(std::string hexId, Models::RestartPolicy policy);

  // ---- exit observer

  // Arms the observer of one run as a detached task on `executor`. The caller has reserved the
  // run for `observation.generation` before.
  static void observeExit(boost::asio::any_io_executor executor, LifecycleServices services,
                          ExitObservation observation);
  // The observer's body: waits for the exit code, publishes "die" when the run is its own,
  // cleans up after automatic removal or applies the restart policy.
  static boost::asio::awaitable<void> runObserver(LifecycleServices services, ExitObservation observation);
  // The new run after a restart by policy: run number, post-start work, cache entry, the next
  // observer, mount events (from `fallback` when the post-start look-up finds nothing) and
  // "start".
  static boost::asio::awaitable<void> followRestart(LifecycleServices services, ExitObservation observation,
                                                    std::optional<ContainerSnapshot> fallback);

  // The bookkeeping after an automatic removal: anonymous volumes, hosts file, DNS names,
  // health check, "destroy", info cache, restart-policy override, die-event records.
  static boost::asio::awaitable<void> autoRemoveCleanup(std::string hexId, std::string nativeId,
                                                        std::string fallbackImage, Labels fallbackLabels,
                                                        LifecycleServices services);
  // After a failed start: removes a container marked for automatic removal and cleans up once
  // the host's delete went through. Never fails.
  static boost::asio::awaitable<void> removeAfterFailedStart(ContainerSnapshot snapshot, LifecycleServices services);

  // The names in the label `keelbridge.anonymous-volumes` (a JSON array), sorted, unique.
  static std::vector<std::string> anonymousVolumeNames(const Labels& labels);
  // `services.removeVolumes`, else the default remover (only volumes marked anonymous go).
  static AnonymousVolumeRemover volumeRemover(const LifecycleServices& services);
  // Drops what the server keeps about a removed container: health check, info cache (both
  // IDs), restart bookkeeping, restart-policy override, exec instances and die-event records.
  static void forgetContainer(const std::string& hexId, const std::string& nativeId, const LifecycleServices& services);

  // ---- containers found running at server start

  // Cache entry, auto-remove mark, exit-code watch and an exit observer with the container's
  // restart policy, so that no exit goes unobserved across a server restart.
  static boost::asio::awaitable<void> adoptRunning(ContainerSnapshot snapshot, LifecycleServices services);
  // The inputs of an observer of the container's runs, from its snapshot (run number 0).
  static ExitObservation observationOf(const ContainerSnapshot& snapshot);
};

}  // namespace keelbridge
