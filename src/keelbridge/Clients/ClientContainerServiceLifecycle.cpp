// Stop, kill, restart, delete, rename, wait and prune.

#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientContainerServiceInternal.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include <algorithm>
#include <limits>

namespace keelbridge {

namespace asio = boost::asio;
using hostservice::ErrorCode;
using hostservice::RuntimeStatus;
using Container = ClientContainerService::Container;
using container_service::callAllowingLostReply;
using container_service::offload;
using container_service::pause;

namespace {

// What a retried call may find when its first attempt went through before the connection broke.
const std::vector<ErrorCode> goneAlready{ErrorCode::notFound};
// For kill: once the signal has ended the container, a retry finds it either gone or in a state
// that takes no signal.
const std::vector<ErrorCode> stoppedAlready{ErrorCode::notFound, ErrorCode::invalidState};
// For the create calls in rename: a retry that finds the name taken is meeting the container its
// own first attempt made.
const std::vector<ErrorCode> madeAlready{ErrorCode::exists};

}  // namespace

// ---- stop, kill, restart

hostservice::ContainerStopOptions ClientContainerService::stopOptions(
    const std::optional<std::string>& signal, std::optional<std::int64_t> timeout,
    const std::optional<std::string>& configuredStopSignal) {
  // The request's signal wins over the one in the container's configuration, and an empty text
  // counts as absent in both places. With signal "" and a configured "SIGINT", the result is
  // SIGINT; with neither, it stays SIGTERM.
  std::string chosen = "SIGTERM";
  if (signal && !signal->empty()) chosen = *signal;
  else if (configuredStopSignal && !configuredStopSignal->empty()) chosen = *configuredStopSignal;
  std::int64_t seconds = timeout.value_or(5);
  // The request carries 64 bits and the host option 32, so a plain cast could turn a huge timeout
  // into a negative one. 3000000000 becomes 2147483647 here; negative values within the range pass
  // through unchanged.
  seconds = std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
  return hostservice::ContainerStopOptions(static_cast<std::int32_t>(seconds), chosen);
}

// Only the host call: the explicit-stop mark and the lifecycle slot are the caller's job, so that
// restart can run this and the start under one slot. The container is taken by reference, so the
// caller must keep it alive until the awaited call ends.
asio::awaitable<void> ClientContainerService::stopInternal(const Container& container, std::optional<std::string> signal,
                                                           std::optional<std::int64_t> timeout) {
  const std::string id = container.configuration.id;
  auto options = stopOptions(signal, timeout, container.configuration.stopSignal);
  auto stopCall = [&id, &options](hostservice::ContainerClient& client) { return client.stop(id, options); };
  co_await callAllowingLostReply(*containerClient_, stopCall, goneAlready);
}

asio::awaitable<void> ClientContainerService::stop(std::string id, std::optional<std::string> signal,
                                                   std::optional<std::int64_t> timeout) {
  auto container = co_await requireContainer(id);
  // Set before the host call, so that the mark is already there when the container exits.
  ContainerRestartState::shared().markExplicitlyStopped(container.configuration.id);
  // The captured references point into this coroutine's frame, which lives until the co_await
  // below returns.
  auto run = [this, &container, &signal, &timeout]() { return stopInternal(container, signal, timeout); };
  co_await VMLifecycleAdmission::shared().withSlot(run);
}

asio::awaitable<void> ClientContainerService::kill(std::string id, std::optional<std::string> signal) {
  auto container = co_await requireContainer(id);
  const std::string nativeId = container.configuration.id;
  // Anything but running is refused, a container that is still stopping included. From here on, a
  // "not found" or "invalid state" on a retry can be read as the work of the first attempt.
  if (container.status != RuntimeStatus::running) throw ClientContainerError::notRunning(nativeId);
  ContainerRestartState::shared().markExplicitlyStopped(nativeId);
  const std::string sent = signal.value_or("SIGKILL");
  auto killCall = [&nativeId, &sent](hostservice::ContainerClient& client) { return client.kill(nativeId, sent); };
  co_await callAllowingLostReply(*containerClient_, killCall, stoppedAlready);
}

asio::awaitable<void> ClientContainerService::restart(std::string id, std::optional<std::string> signal,
                                                      std::optional<std::int64_t> timeout) {
  auto container = co_await requireContainer(id);
  // Read once and used for both the mark and the stop step. A container in any other state is not
  // stopped or marked, just started.
  const bool wasRunning = container.status == RuntimeStatus::running;
  if (wasRunning) ContainerRestartState::shared().markExplicitlyStopped(container.configuration.id);
  // Stop and start form one unit of work under a single slot, so the container does not have to
  // queue again between the two. If the stop throws, the start is not tried.
  auto run = [this, &container, &signal, &timeout, wasRunning]() -> asio::awaitable<void> {
    if (wasRunning) co_await stopInternal(container, signal, timeout);
    co_await startInternal(container);
  };
  co_await VMLifecycleAdmission::shared().withSlot(run);
}

// ---- delete

asio::awaitable<void> ClientContainerService::deleteContainer(std::string id) {
  auto container = co_await requireContainer(id);
  const std::string nativeId = container.configuration.id;
  auto removeCall = [&nativeId](hostservice::ContainerClient& client) { return client.remove(nativeId, false); };
  // Host removal comes first: if it fails, the exception leaves the container's staging and hosts
  // files in place, since the container still exists.
  co_await callAllowingLostReply(*containerClient_, removeCall, goneAlready);
  co_await removeLeftovers(container);
}

// Cleans up what the bridge keeps on disk for a container that the host no longer has. It works
// from the record fetched before the removal, because the labels can't be read from the host
// afterwards. Both closures own copies of what they need, as they run on pool threads.
asio::awaitable<void> ClientContainerService::removeLeftovers(const Container& container) {
  auto clearStaging = [nativeId = container.configuration.id] { PreStartInjectionStore::shared().clear(nativeId); };
  co_await offload(clearStaging);
  auto removeHosts = [labels = container.configuration.labels, root = options_.hostsRoot] {
    if (root.empty()) ExtraHostsFile::remove(labels);
    else ExtraHostsFile::remove(labels, root);
  };
  co_await offload(removeHosts);
}

// ---- rename

asio::awaitable<void> ClientContainerService::rename(std::string id, std::string newName) {
  // Checks and look-ups use the sanitized name, while the error reports the name as the caller
  // wrote it.
  const std::string name = ContainerNameUtility::sanitize(newName);
  if (!isValidContainerName(name)) throw ClientContainerError::invalidName(newName);

  // A start of the container under way finishes first (it has an image of its own then); its
  // gate is taken before the look-up admission, so that no look-up waits for that start.
  FifoSemaphore::Permit gate;
  // The permit lives in this outer frame, so it is held until the whole rename is over. If nothing
  // is found the gate stays empty, and the second look-up inside the body reports the missing
  // container.
  if (auto found = co_await getContainer(id)) gate = co_await VMLifecycleAdmission::containerGate(found->configuration.id);
  // The host calls used here offer no rename in place, so the container is removed and created
  // again under the new name. The record is fetched anew because it may have changed while this
  // call waited for the gate, and by the look-up that skips the preparation wait, as the body
  // itself runs inside that admission.
  auto body = [this, &id, &name]() -> asio::awaitable<void> {
    auto container = co_await getContainerWithoutPreparationWait(id);
    if (!container) throw ClientContainerError::notFound(id);
    const std::string oldId = container->configuration.id;
    // Renaming a container to its own name succeeds without touching it.
    if (oldId == name) co_return;

    auto holder = co_await getContainerWithoutPreparationWait(name);
    // A look-up can also match by something other than the exact name, so only a container whose
    // native ID equals the new name is a conflict.
    if (holder && holder->configuration.id == name) throw ClientContainerError::nameConflict(name);

    auto rootfs = dataDirectory() / "containers" / oldId / "rootfs.ext4";
    auto hasRun = [rootfs] {
      std::error_code ec;
      return std::filesystem::exists(rootfs, ec);
    };
    bool rootfsExists = co_await offload(hasRun);
    // Removing and creating again would lose everything a run has written, so each sign of an
    // earlier run blocks the rename: the status, a start date, or a root file system on disk.
    if (container->status != RuntimeStatus::stopped || container->startedDate || rootfsExists)
      throw ClientContainerError::renameRequiresUnstarted(oldId);

    auto oldConfiguration = container->configuration;
    auto& oldLabels = oldConfiguration.labels;
    // The new container would otherwise get a creation date of its own. The label goes into the
    // old configuration, from which the new one is copied, so a restore after a failed create
    // carries it too.
    if (!oldLabels.count(AppleContainerTimestampResolver::creationTimestampLabel)) {
      if (auto created = AppleContainerTimestampResolver::containerCreationDate(*container)) {
        // The same double the ID hashes, so the renamed container keeps its Docker ID.
        double seconds = DockerContainerID::secondsSince1970(*created);
        oldLabels[AppleContainerTimestampResolver::creationTimestampLabel] = DockerContainerID::secondsText(seconds);
      }
    }
    auto newConfiguration = oldConfiguration;
    newConfiguration.id = name;
    auto seed = oldLabels.find(DockerContainerID::seedLabel);
    // The first name stays the seed through any number of renames. Going from a to b stores seed
    // a; going on from b to c finds that label and keeps a, so the Docker ID doesn't change.
    newConfiguration.labels[DockerContainerID::seedLabel] = seed != oldLabels.end() ? seed->second : oldId;

    // The kernel and the auto-remove flag are fetched before the removal, so that a failure here
    // leaves the old container untouched.
    auto kernel = co_await defaultKernel();
    auto readFlag = [oldId] { return PreStartInjectionStore::shared().autoRemove(oldId); };
    auto autoRemove = co_await offload(readFlag);
    hostservice::ContainerCreateOptions options(autoRemove.value_or(false));

    auto removeCall = [&oldId](hostservice::ContainerClient& client) { return client.remove(oldId, true); };
    co_await callAllowingLostReply(*containerClient_, removeCall, goneAlready);

    // C++ doesn't allow co_await inside a catch handler, so the failure is kept and the restore
    // runs after the try block.
    std::exception_ptr createFailure;
    try {
      auto create = [&](hostservice::ContainerClient& client) { return client.create(newConfiguration, options, kernel); };
      co_await callAllowingLostReply(*containerClient_, create, madeAlready);
    } catch (...) {
      createFailure = std::current_exception();
    }
    if (createFailure) {
      // With the old container back in place, the caller gets the original create error. If the
      // restore fails as well, neither container is left, and the caller is told that the old one
      // is not found.
      bool restored = true;
      try {
        auto recreate = [&](hostservice::ContainerClient& client) {
          return client.create(oldConfiguration, options, kernel);
        };
        co_await callAllowingLostReply(*containerClient_, recreate, madeAlready);
      } catch (...) {
        restored = false;
      }
      if (restored) std::rethrow_exception(createFailure);
      throw ClientContainerError::notFound(oldId);
    }

    // Staged data moves only after the create has worked, so a failed rename leaves it under the
    // old ID, where the restored container expects it.
    auto moveStaging = [oldId, name] { PreStartInjectionStore::shared().move(oldId, name); };
    co_await offload(moveStaging);
  };
  co_await preStartInjectionAdmission().withSlot(body);
}

// ---- wait

asio::awaitable<bool> ClientContainerService::isListed(std::string nativeId) {
  auto all = co_await listAll();
  co_return std::any_of(all.begin(), all.end(), [&](const Container& c) { return c.configuration.id == nativeId; });
}

// Polls until an exit code is stored or the container has left the list. An unknown ID is reported
// before an unsupported condition, because the look-up comes first.
asio::awaitable<Models::RESTContainerWait> ClientContainerService::wait(std::string id, ContainerWaitCondition condition) {
  auto container = co_await requireContainer(id);
  if (condition == ContainerWaitCondition::healthy) throw ClientContainerError::unsupportedCondition(condition);
  const std::string nativeId = container.configuration.id;
  auto& store = ContainerExitCodeStore::shared();
  const auto& timing = options_.timing;

  while (!store.get(nativeId)) {
    // While the container is listed there is no time limit. Once it has gone, the code gets at
    // most graceChecks pauses of gracePoll each to turn up, and then the loop ends with or without
    // it.
    if (co_await isListed(nativeId)) {
      co_await pause(timing.exitCodePoll);
      continue;
    }
    // Gone: give a late exit observer a few moments to record the code.
    for (int sleeps = 0; !store.get(nativeId) && sleeps < timing.graceChecks; ++sleeps) co_await pause(timing.gracePoll);
    break;
  }
  // This condition needs more than the exit code: the container must also have disappeared from
  // the host's list.
  if (condition == ContainerWaitCondition::removed) {
    while (co_await isListed(nativeId)) co_await pause(timing.removedPoll);
  }
  Models::RESTContainerWait result{};
  // Read again here, since the code may have arrived during the waits above. A container that went
  // without leaving a code reports 0.
  result.StatusCode = store.get(nativeId).value_or(0);
  co_return result;
}

// ---- prune

asio::awaitable<ContainerPruneResult> ClientContainerService::prune(DockerFilters filters) {
  auto listed = co_await listAll();
  auto candidates = pruneCandidates(withoutDNSSidecars(std::move(listed)), filters);
  ContainerPruneResult result;
  for (const auto& candidate : candidates) {
    const std::string nativeId = candidate.configuration.id;
    // Each candidate has its own try block, and its ID is added only after both the removal and
    // the clean-up have succeeded.
    try {
      auto removeCall = [&nativeId](hostservice::ContainerClient& client) { return client.remove(nativeId, false); };
      co_await callAllowingLostReply(*containerClient_, removeCall, goneAlready);
      co_await removeLeftovers(candidate);
    } catch (const std::exception&) {
      continue;  // left out of the result; the prune goes on
    }
    result.deletedContainers.push_back(nativeId);
  }
  co_return result;
}

}  // namespace keelbridge
