// Container look-up and the start path: attach hand-off, bootstrap, staged files written into
// the booted container, hosts-file refresh, init process start and the exit-code watcher.

#include "Clients/ClientContainerService.hpp"
#include "Clients/ClientContainerServiceInternal.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"
#include "Utilities/Bridge/PendingAttachStart.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"

#include <hostservice/Parsers.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace keelbridge {

namespace asio = boost::asio;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::RuntimeStatus;
using Container = ClientContainerService::Container;

namespace container_service {

// The pool is built on first use and shared by the whole process. With two threads, at most two
// jobs run at once and a third waits in the queue.
asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace container_service

using container_service::callAllowingLostReply;
using container_service::offload;

// ---- errors

ClientContainerError::ClientContainerError(Kind kind, std::string text, std::vector<std::string> matches,
                                           std::optional<ContainerWaitCondition> condition)
    : std::runtime_error([&] {
        // Indexed by the numeric value of Kind, so the order must follow the enum's declaration:
        // notRunning is 1 and picks the second entry. A new kind needs its name at the same
        // position, or what() shows a wrong one or reads past the end.
        static constexpr const char* names[] = {"notFound", "notRunning", "ambiguousId", "unsupportedCondition",
                                                "invalidName", "nameConflict", "renameRequiresUnstarted"};
        // Base classes are initialised before members, so the parameter `text` is still whole here
        // and is moved into text_ only afterwards. notFound("web") gives "notFound(web)"; for an
        // unsupported condition the raw value of the condition takes the place of the empty text.
        std::string what = names[static_cast<int>(kind)];
        if (condition) what += std::string("(") + std::string(ContainerWaitConditions::rawValue(*condition)) + ")";
        else what += "(" + text + ")";
        return what;
      }()),
      kind_(kind),
      text_(std::move(text)),
      matches_(std::move(matches)),
      condition_(condition) {}

ClientContainerError ClientContainerError::notFound(std::string id) { return {Kind::notFound, std::move(id), {}, {}}; }
ClientContainerError ClientContainerError::notRunning(std::string id) {
  return {Kind::notRunning, std::move(id), {}, {}};
}
ClientContainerError ClientContainerError::ambiguousId(std::string reference, std::vector<std::string> matches) {
  return {Kind::ambiguousId, std::move(reference), std::move(matches), {}};
}
ClientContainerError ClientContainerError::unsupportedCondition(ContainerWaitCondition condition) {
  return {Kind::unsupportedCondition, {}, {}, condition};
}
ClientContainerError ClientContainerError::invalidName(std::string name) {
  return {Kind::invalidName, std::move(name), {}, {}};
}
ClientContainerError ClientContainerError::nameConflict(std::string name) {
  return {Kind::nameConflict, std::move(name), {}, {}};
}
ClientContainerError ClientContainerError::renameRequiresUnstarted(std::string id) {
  return {Kind::renameRequiresUnstarted, std::move(id), {}, {}};
}

// ---- service value

ClientContainerService::ClientContainerService(std::shared_ptr<hostservice::ClientFactory> clients, Options options)
    : ClientContainerService(clients, std::make_shared<ContainerClient>([clients] { return clients->containers(); }),
                             std::move(options)) {}

ClientContainerService::ClientContainerService(std::shared_ptr<hostservice::ClientFactory> clients,
                                               std::shared_ptr<ContainerClient> containerClient, Options options)
    : clients_(std::move(clients)), containerClient_(std::move(containerClient)), options_(std::move(options)) {}

VMLifecycleAdmission& ClientContainerService::preStartInjectionAdmission() {
  return VMLifecycleAdmission::preStartInjectionAdmission();
}

std::filesystem::path ClientContainerService::dataDirectory() const {
  return options_.dataDirectory.empty() ? AppleContainerTimestampResolver::appSupportURL() : options_.dataDirectory;
}

bool ClientContainerService::isValidContainerName(std::string_view name) {
  return hostservice::ContainerName::isValid(name);
}

// The kernel client is held in a local, so it lives in the coroutine frame until the awaited call
// has ended.
asio::awaitable<hostservice::Kernel> ClientContainerService::defaultKernel() {
  auto kernels = clients_->kernel();
  hostservice::Platform platform = hostservice::Platform::current();
  co_return co_await kernels->defaultKernel(platform);
}

// ---- look-up

asio::awaitable<std::optional<Container>> ClientContainerService::getContainer(std::string id) {
  // The lambda refers to the `id` in this coroutine's frame, which stays valid because the frame
  // waits here until the slot's work is done.
  auto lookUp = [this, &id]() { return getContainerWithoutPreparationWait(id); };
  co_return co_await preStartInjectionAdmission().withSlot(lookUp);
}

asio::awaitable<std::optional<Container>> ClientContainerService::getContainerWithoutPreparationWait(std::string id) {
  // The cheap way first: ask the host for the sanitized name directly. An empty reference skips
  // this step and goes straight to the listing.
  if (!id.empty()) {
    auto name = ContainerNameUtility::sanitize(id);
    auto get = [&name](hostservice::ContainerClient& client) { return client.get(name); };
    try {
      auto found = co_await containerClient_->withClient(get);
      auto role = found.configuration.labels.find(roleLabel);
      // A direct hit on a DNS forwarder ends the look-up with none; the reference is not tried as
      // an ID prefix afterwards.
      if (role != found.configuration.labels.end() && role->second == dnsRole) co_return std::nullopt;
      co_return found;
    } catch (const HostError& error) {
      // Only "not found" leads on to the listing. Other host errors are passed on, so that a
      // failed call is not mistaken for a missing container.
      if (error.code() != ErrorCode::notFound) throw;
    }
  }
  auto listed = co_await listAll();
  // Forwarders are dropped before the prefix is resolved, so they can neither match it nor make it
  // ambiguous.
  auto containers = withoutDNSSidecars(std::move(listed));
  std::vector<DockerContainerID::Entry> entries;
  entries.reserve(containers.size());
  for (const auto& c : containers) entries.push_back({c.configuration.id, DockerContainerID::hexId(c)});
  auto resolution = DockerContainerID::resolve(id, entries);
  if (auto* found = std::get_if<DockerContainerID::Found>(&resolution)) {
    // The resolution carries only the native ID, so the snapshot is picked from the same listing,
    // without a second host call.
    for (auto& c : containers)
      if (c.configuration.id == found->nativeId) co_return std::move(c);
  }
  if (auto* ambiguous = std::get_if<DockerContainerID::Ambiguous>(&resolution))
    throw ClientContainerError::ambiguousId(id, ambiguous->nativeIds);
  co_return std::nullopt;
}

// Takes the look-up admission through getContainer(). That admission has one holder, so code that
// already holds it must use getContainerWithoutPreparationWait() instead, or it would wait for
// itself.
asio::awaitable<Container> ClientContainerService::requireContainer(const std::string& reference) {
  auto found = co_await getContainer(reference);
  if (!found) throw ClientContainerError::notFound(reference);
  co_return std::move(*found);
}

// ---- start

bool ClientContainerService::isAlreadyStarted(const std::exception& error) {
  // The failure is recognised by its wording alone, case included. If the host service words these
  // errors differently, a repeated start is reported as a failure instead of a success.
  std::string_view text = error.what();
  return text.find("booted") != std::string_view::npos ||
         text.find("expected to be in created state") != std::string_view::npos;
}

// Rethrows to get at the exception's text; anything not derived from std::exception counts as a
// real failure. The pointer must not be null.
bool ClientContainerService::isAlreadyStarted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isAlreadyStarted(e);
  } catch (...) {
    return false;
  }
}

// The detach keys are not used here. The look-up ends, and gives its admission back, before the
// lifecycle slot is requested. The status can therefore be out of date once the slot is granted;
// startInternal() covers that by accepting "already started" failures.
asio::awaitable<void> ClientContainerService::start(std::string id, std::optional<std::string> /*detachKeys*/) {
  auto container = co_await requireContainer(id);
  if (container.status == RuntimeStatus::running) co_return;
  auto run = [this, &container]() { return startInternal(container); };
  co_await VMLifecycleAdmission::shared().withSlot(run);
}

namespace {

// A negative descriptor stands for a stream that is not attached and gives an empty result. The
// copy is close-on-exec, so programs this server executes do not inherit it and hold the pipe
// open.
hostservice::UniqueFd duplicate(int fd) {
  if (fd < 0) return {};
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup of a stdio pipe");
  return hostservice::UniqueFd(copy);
}

// The process's ends for one bootstrap attempt: copies, so that a retried bootstrap gets them
// too. The pipe set keeps the originals until the bootstrap is over.
hostservice::Stdio stdioFor(const std::shared_ptr<StdioPipes>& pipes) {
  if (!pipes) return {};
  auto fds = pipes->stdioArray();
  return hostservice::Stdio(duplicate(fds[0]), duplicate(fds[1]), duplicate(fds[2]));
}

}  // namespace

// Runs under a lifecycle slot. The order matters: staged files are checked before the boot,
// written after it, and the init process starts last, when its files and hosts entries are in
// place. Each step stores its exception in `failure` and deals with it before the next step
// begins, so `failure` is null whenever a step starts.
asio::awaitable<void> ClientContainerService::startInternal(Container container) {
  const std::string id = container.configuration.id;
  // An offline rewrite of the container's image finishes before the boot reads it.
  auto gate = co_await VMLifecycleAdmission::containerGate(id);
  auto& handOff = PendingAttachStart::shared();
  std::shared_ptr<StdioPipes> pipes;
  // Without a claim `pipes` stays null. That marks a detached start for the rest of the method:
  // empty stdio, no failure report, and an exit watch at the end.
  if (auto claimed = co_await handOff.claim(id)) pipes = *claimed;

  // Tells a waiting attach client about a failure; closes all pipes or only the server's ends.
  auto reportFailure = [&](std::exception_ptr failure, bool processHasEnds) {
    if (!pipes) return;
    // Callers pass false up to and including the bootstrap, and true once handOffProcessEnds() has
    // run.
    if (processHasEnds) pipes->closeAfterHandoff();
    else pipes->closeAll();
    handOff.finish(id, failure);
  };

  std::exception_ptr failure;
  std::vector<StagedCopy> staged;
  try {
    // Read before the boot, so that a missing staged copy fails the start while there is no boot
    // to undo.
    staged = co_await stagedCopies(container);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure, false);
    std::rethrow_exception(failure);
  }

  std::shared_ptr<hostservice::ClientProcess> process;
  try {
    auto bootstrap = [&id, &pipes](hostservice::ContainerClient& client) {
      return client.bootstrap(id, stdioFor(pipes), std::map<std::string, std::string>());
    };
    process = co_await containerClient_->withClient(bootstrap);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure, false);
    // Another start may have booted the container while this one waited for its slot. The caller
    // gets a success then, but a waiting attach client is still told of the failure, since its
    // pipes were not connected.
    if (isAlreadyStarted(failure)) co_return;
    std::rethrow_exception(failure);
  }
  // The process holds its own copies of its ends now.
  if (pipes) pipes->handOffProcessEnds();

  // Files copied in before the first start go where the start mounts them, before it runs.
  if (!staged.empty()) {
    try {
      co_await writeStaged(id, staged);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      reportFailure(failure, true);
      std::rethrow_exception(failure);
    }
  }

  // Drops the code of an earlier run before the process starts, so that it cannot be taken for the
  // result of this run. Starts that fail before this point leave the old code in place.
  ContainerExitCodeStore::shared().remove(id);

  try {
    auto networks = clients_->networks();
    auto plan = [this, &id, &networks](hostservice::ContainerClient& client) {
      return ExtraHostsFile::plan(client, networks.get(), id,
                                  options_.hostsRoot.empty() ? ExtraHostsFile::hostsRoot() : options_.hostsRoot);
    };
    // The plan is made with host calls and may be empty, in which case the hosts file stays as it
    // is. Applying it is file work and goes to the blocking pool; both finish before the process
    // starts.
    if (auto rewrite = co_await containerClient_->withClient(plan)) {
      auto write = [rewrite = *rewrite] { rewrite.apply(); };
      co_await offload(write);
    }
    co_await process->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure, true);
    if (isAlreadyStarted(failure)) co_return;
    std::rethrow_exception(failure);
  }

  // A client that left after the claim takes nothing: watch the exit here then.
  if (pipes && handOff.finish(id, process)) co_return;
  // Also the way of a start without pipes. The call returns once the watcher is spawned, so the
  // lifecycle slot is not held while the container runs.
  co_await watchExit(id, process);
}

// The watcher captures copies and not `this`, so it can outlive the service object and the
// request. co_spawn keeps the moved lambda, and with it the captures, alive while the coroutine
// runs.
asio::awaitable<void> ClientContainerService::watchExit(std::string containerId,
                                                       std::shared_ptr<hostservice::ClientProcess> process) {
  static const auto logger = spdlog::default_logger()->clone(exitCodeLoggerName);
  auto executor = co_await asio::this_coro::executor;
  auto timing = options_.timing;
  auto watcher = [containerId, process, timing]() -> asio::awaitable<void> {
    std::function<asio::awaitable<std::int32_t>()> waitForExit = [process] { return process->wait(std::nullopt); };
    auto code = co_await resolveExitCode(timing.exitWaitAttempts, timing.exitWaitRetryDelay, logger, waitForExit);
    // The time stored is the moment the wait returned, and the code is -1 when no attempt gave
    // one.
    ContainerExitCodeStore::shared().set(containerId, code, std::chrono::system_clock::now());
  };
  asio::co_spawn(executor, std::move(watcher), asio::detached);
}

// There is no process handle for a container this server did not start, so the watcher waits by
// native ID. Each attempt goes through the reconnecting client, which the lambda keeps alive; the
// rest works as in watchExit().
asio::awaitable<void> ClientContainerService::watchExitOf(std::string nativeId) {
  static const auto logger = spdlog::default_logger()->clone(exitCodeLoggerName);
  auto executor = co_await asio::this_coro::executor;
  auto timing = options_.timing;
  auto client = containerClient_;
  auto watcher = [nativeId, client, timing]() -> asio::awaitable<void> {
    std::function<asio::awaitable<std::int32_t>()> waitForExit = [nativeId, client] {
      auto call = [nativeId](hostservice::ContainerClient& c) { return c.wait(nativeId); };
      return client->withClient(call);
    };
    auto code = co_await resolveExitCode(timing.exitWaitAttempts, timing.exitWaitRetryDelay, logger, waitForExit);
    ContainerExitCodeStore::shared().set(nativeId, code, std::chrono::system_clock::now());
  };
  asio::co_spawn(executor, std::move(watcher), asio::detached);
}

// With the default 5 attempts and 100 ms, pauses follow attempts 1 to 4, which adds at most about
// 400 ms to the waits themselves. A count of zero or less returns -1 without calling `wait`. The
// logger may be null.
asio::awaitable<std::int32_t> ClientContainerService::resolveExitCode(
    int maxAttempts, std::chrono::nanoseconds retryDelay, std::shared_ptr<spdlog::logger> logger,
    std::function<asio::awaitable<std::int32_t>()> wait) {
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    std::string description;
    try {
      co_return co_await wait();
    } catch (...) {
      // Only the text is taken here: co_await is not allowed inside a handler, so the pause has to
      // come after it.
      description = exceptionText(std::current_exception());
    }
    if (logger && logger->should_log(spdlog::level::warn))
      logger->warn("exit-code wait() threw on attempt {}/{}: {}", attempt, maxAttempts, description);
    if (attempt < maxAttempts) {
      try {
        co_await container_service::pause(retryDelay);
      } catch (const std::exception&) {
        // A cancelled pause does not end the watcher.
      }
    }
  }
  co_return -1;
}

// ---- pre-start files

asio::awaitable<std::vector<StagedCopy>> ClientContainerService::stagedCopies(const Container& container) {
  const std::string id = container.configuration.id;
  // Captures copies of the ID and the mounts, so the pool thread does not touch the caller's
  // container.
  auto read = [id, mounts = container.configuration.mounts] {
    auto staged = PreStartInjectionStore::shared().pending(id);
    // A container set up by an earlier version mounts its staged copies: those stay mounted.
    std::erase_if(staged, [&](const StagedFile& file) {
      return std::any_of(mounts.begin(), mounts.end(), [&](const hostservice::Filesystem& m) {
        // Both ends must match. A mount at the same guest path from another source does not count,
        // and the file is still copied in.
        return m.destination == file.guestPath && m.source == file.hostPath;
      });
    });
    std::vector<StagedCopy> copies;
    for (auto& file : staged) {
      // lstat does not follow links, so a symbolic link in place of the staged copy is refused.
      // One bad entry fails the whole list, and nothing is written.
      struct stat st {};
      if (::lstat(file.hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw PreStartInjectionError::notWritten(id, "the staged copy of " + file.guestPath + " is missing or no file");
      // The mask drops the file-type bits and keeps the permission, set-ID and sticky bits:
      // 0100644 becomes 0644. `file` may be moved from here because this is its last use.
      copies.push_back({std::move(file), static_cast<std::uint32_t>(st.st_mode & 07777)});
    }
    return copies;
  };
  co_return co_await offload(read);
}

// Copies one file after another and stops at the first failure. Files already written are not
// forgotten either, so a later start writes the whole list again. Owner IDs come from the staged
// record, the mode from the copy on the host.
asio::awaitable<void> ClientContainerService::writeStaged(const std::string& id, const std::vector<StagedCopy>& copies) {
  std::exception_ptr failure;
  try {
    for (const auto& copy : copies) {
      auto write = [&id, &copy](hostservice::ContainerClient& client) {
        hostservice::FileOwner owner(copy.file.uid, copy.file.gid);
        return client.copyIn(id, copy.file.hostPath, copy.file.guestPath, copy.mode, true, owner);
      };
      co_await containerClient_->withClient(write);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block because the stop has to be awaited.
  if (failure) {
    // The boot is let go, so that a later start boots again and retries the staged files.
    try {
      auto release = [&id](hostservice::ContainerClient& client) { return client.stop(id); };
      co_await containerClient_->withClient(release);
    } catch (const std::exception& e) {
      // A failed stop is only logged, so that the caller still gets the reason why the files were
      // not written.
      spdlog::warn("container {}: the boot of a failed start stays: {}", id, e.what());
    }
    throw PreStartInjectionError::notWritten(id, exceptionText(failure));
  }
  // Reached only when every file is in the container. The store is given exactly the files
  // written, and the work runs on the blocking pool.
  auto forget = [&id, &copies] {
    std::vector<StagedFile> files;
    for (const auto& copy : copies) files.push_back(copy.file);
    PreStartInjectionStore::shared().forget(id, files);
  };
  co_await offload(forget);
}

}  // namespace keelbridge
