/*
 * Runs a repeating test command for each registered container and turns the exit codes into a
 * health status. start() registers a Loop object under the container ID and spawns runLoop, which
 * probes, feeds the result to its Tracker, stores the outcome through updateStatus and sleeps for
 * the pause the Tracker names. The maps of loops, statuses and logs share one mutex, and a loop
 * counts as running only while the map still holds its own Loop pointer, so it checks that again
 * after each probe. execProbe supplies a probe that starts a process in the container.
 */
#include "Routes/Containers/HealthCheckManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>

#include <algorithm>
#include <limits>
#include <random>

#include "Events/DockerEvent.hpp"
#include "Models/ContainerStats.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Server/Logging.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t second = 1'000'000'000;
// Longest duration any setting is taken at: far beyond any useful health check, and far from
// the clock's overflow.
constexpr std::int64_t longestNs = 100LL * 365 * 24 * 3600 * second;

// A negative duration becomes 0 and a huge one is cut to longestNs, about 3.15e18 ns, which leaves
// room below the 64-bit limit of about 9.22e18 when it is added to a clock reading.
std::chrono::nanoseconds bounded(std::int64_t ns) { return std::chrono::nanoseconds(std::clamp<std::int64_t>(ns, 0, longestNs)); }

std::chrono::nanoseconds atLeastFloor(std::chrono::nanoseconds value, std::uint64_t floorNs) {
  // The comparison is made unsigned, before the cast: a floor above the signed range would turn
  // negative in the cast and then be clamped to 0, which would remove the floor.
  auto floor = bounded(floorNs > static_cast<std::uint64_t>(longestNs) ? longestNs : static_cast<std::int64_t>(floorNs));
  return std::max(value, floor);
}

std::string dateText(std::chrono::system_clock::time_point time) { return Models::RESTContainerStats::iso8601(time); }

std::string randomUUID() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator), low = bits(generator);
  // These masks set the version 4 and variant bits of a random UUID: the 13th hex digit is 4 and
  // the 17th is one of 8, 9, a or b.
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  auto hex = fmt::format("{:016x}{:016x}", high, low);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Containers whose probe process is still being waited for.
class ProbesInFlight {
 public:
  static ProbesInFlight& shared() {
    static ProbesInFlight instance;
    return instance;
  }
  bool insert(const std::string& id) {
    std::lock_guard guard(mu_);
    return ids_.insert(id).second;
  }
  void erase(const std::string& id) {
    std::lock_guard guard(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

// What the background wait of one probe process leaves behind.
struct ProbeWait {
  OneShotEvent done;
  std::mutex mu;
  std::int32_t code = 1;
};

// Sends a signal to a probe process; failures are ignored.
asio::awaitable<void> signalProcess(std::shared_ptr<hostservice::ClientProcess> process, std::string signal) {
  try {
    co_await process->kill(signal);
  } catch (...) {
  }
}

}  // namespace

// The address of this object identifies one run of a container's loop. After stop() and a new
// start() the ID is the same but the pointer differs, which is how an old loop learns that it has
// been replaced.
struct HealthCheckManager::Loop {
  OneShotEvent stopped;
};

// ---- settings and status machine

HealthCheckManager::Timing HealthCheckManager::timing(const Models::HealthcheckConfig& config,
                                                      std::uint64_t intervalFloorNs) {
  Timing t;
  t.interval = atLeastFloor(config.Interval ? bounded(*config.Interval) : bounded(30 * second), intervalFloorNs);
  // An interval of 0 only rises to the floor, but a timeout of 0 or any value below one second
  // becomes one second; an absent one becomes 30 seconds.
  t.timeout = config.Timeout ? std::max(bounded(*config.Timeout), std::chrono::nanoseconds(second))
                             : std::chrono::nanoseconds(30 * second);
  t.retries = config.Retries.value_or(3);
  t.startInterval = atLeastFloor(
      config.StartInterval && *config.StartInterval >= 1 ? bounded(*config.StartInterval) : bounded(5 * second),
      intervalFloorNs);
  if (config.StartPeriod && *config.StartPeriod >= 1) t.startPeriod = bounded(*config.StartPeriod);
  return t;
}

HealthCheckManager::Tracker::Tracker(Timing timing, Clock::time_point loopStart) : timing_(timing) {
  if (timing_.startPeriod) startDeadline_ = loopStart + *timing_.startPeriod;
}

HealthCheckManager::Tracker::Step HealthCheckManager::Tracker::record(std::int32_t exitCode,
                                                                     Clock::time_point probeStart,
                                                                     const std::string& current) {
  // A failure is forgiven by when its probe began, not when it ended. With a start period of 10 s,
  // a probe that starts at 9 s and fails at 12 s still gives "starting" with streak 0 and leaves
  // failures_ alone.
  if (startDeadline_ && probeStart < *startDeadline_ && exitCode != 0) return {"starting", 0};
  if (exitCode != 0) {
    ++failures_;
    // Below the limit the stored status stands. With 3 retries a healthy container stays "healthy"
    // at streaks 1 and 2 and turns "unhealthy" at 3.
    return {failures_ >= timing_.retries ? "unhealthy" : (current.empty() ? "starting" : current), failures_};
  }
  // From here on failures count, even those inside the original start period, and pause() changes
  // to the normal interval.
  startDeadline_.reset();  // the start period ends with the first success
  failures_ = 0;
  return {"healthy", 0};
}

std::chrono::nanoseconds HealthCheckManager::Tracker::pause(Clock::time_point now) const {
  if (startDeadline_ && now < *startDeadline_) return timing_.startInterval;
  return timing_.interval;
}

std::optional<std::vector<std::string>> HealthCheckManager::parseTest(const std::vector<std::string>& test) {
  if (test.empty() || test.front() == "NONE") return std::nullopt;
  const auto& kind = test.front();
  if (kind == "CMD-SHELL") {
    std::string line;
    for (std::size_t i = 1; i < test.size(); ++i) line += (i > 1 ? " " : "") + test[i];
    // The words are joined into one argument because sh -c takes its script from the single
    // argument after -c: "CMD-SHELL", "test", "-f", "/ready" becomes the script "test -f /ready".
    return std::vector<std::string>{"/bin/sh", "-c", line};
  }
  if (kind == "CMD") {
    if (test.size() < 2) return std::nullopt;
    return std::vector<std::string>(test.begin() + 1, test.end());
  }
  return test;
}

std::optional<std::vector<std::string>> HealthCheckManager::parseTest(
    const std::optional<std::vector<std::string>>& test) {
  return test ? parseTest(*test) : std::nullopt;
}

// ---- manager

HealthCheckManager::HealthCheckManager(Probe probe, std::uint64_t intervalFloorNs,
                                       std::shared_ptr<EventBroadcaster> broadcaster,
                                       asio::any_io_executor executor)
    : probe_(std::move(probe)),
      intervalFloorNs_(intervalFloorNs),
      broadcaster_(std::move(broadcaster)),
      executor_(std::move(executor)) {}

void HealthCheckManager::start(const std::string& containerId, const Models::HealthcheckConfig& config) {
  if (!parseTest(config.Test)) return;
  auto loop = std::make_shared<Loop>();
  {
    // The check and both insertions share one critical section, so two calls for the same ID
    // cannot both spawn a loop, and the new loop finds itself registered at its first isCurrent
    // check. A second call leaves the first configuration in force.
    std::lock_guard guard(lock_);
    if (tasks_.count(containerId)) return;
    statuses_[containerId] = Models::ContainerHealth{"starting", 0, {}};
    tasks_[containerId] = loop;
  }
  // The manager must be owned by a shared_ptr, or this throws. The coroutine holds self, which
  // keeps the manager and its probe_ alive until the loop ends.
  auto self = shared_from_this();
  auto body = [self, containerId, config, loop]() -> asio::awaitable<void> {
    co_await self->runLoop(containerId, config, loop);
  };
  asio::co_spawn(executor_, std::move(body), asio::detached);
  namedLogger("keelbridge.healthcheck")->info("[healthcheck] started for {}", containerId);
}

void HealthCheckManager::stop(const std::string& containerId) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard guard(lock_);
    if (auto it = tasks_.find(containerId); it != tasks_.end()) {
      loop = it->second;
      tasks_.erase(it);
    }
    statuses_.erase(containerId);
    logs_.erase(containerId);
  }
  // The event wakes a loop that is sleeping between probes. One that is inside a probe finishes it
  // first, then sees through isCurrent that it was removed and drops the result.
  if (loop) loop->stopped.set();
}

void HealthCheckManager::endLoop(const std::string& id, const std::shared_ptr<Loop>& loop) {
  {
    std::lock_guard guard(lock_);
    auto it = tasks_.find(id);
    // Comparing the pointer keeps a late loop from erasing the records of a newer one that was
    // started under the same ID.
    if (it == tasks_.end() || it->second != loop) return;
    tasks_.erase(it);
    statuses_.erase(id);
    logs_.erase(id);
  }
  loop->stopped.set();
}

std::optional<Models::ContainerHealth> HealthCheckManager::currentHealth(const std::string& containerId) const {
  std::lock_guard guard(lock_);
  auto it = statuses_.find(containerId);
  if (it == statuses_.end()) return std::nullopt;
  auto health = it->second;
  // Stored statuses carry an empty Log; the entries live in logs_ and are joined to the copy here.
  if (auto log = logs_.find(containerId); log != logs_.end()) health.Log = log->second;
  return health;
}

bool HealthCheckManager::isProbing(const std::string& containerId) const {
  std::lock_guard guard(lock_);
  return tasks_.count(containerId) != 0;
}

bool HealthCheckManager::isCurrent(const std::string& id, const std::shared_ptr<Loop>& loop) const {
  std::lock_guard guard(lock_);
  auto it = tasks_.find(id);
  return it != tasks_.end() && it->second == loop;
}

void HealthCheckManager::updateStatus(const std::string& id, const std::shared_ptr<Loop>& loop,
                                      Models::ContainerHealth health, std::optional<Models::HealthLogEntry> entry) {
  std::optional<std::string> previous;
  {
    std::lock_guard guard(lock_);
    auto task = tasks_.find(id);
    // A result that arrives after stop() or a restart is discarded here, under the same lock that
    // writes the maps, so it cannot bring back a forgotten record.
    if (task == tasks_.end() || task->second != loop) return;
    if (auto it = statuses_.find(id); it != statuses_.end()) previous = it->second.Status;
    statuses_[id] = health;
    if (entry) {
      auto& log = logs_[id];
      log.push_back(std::move(*entry));
      if (log.size() > 5) log.erase(log.begin(), log.end() - 5);
    }
  }
  // The event goes out after the lock is released, and only for a change. As start() stores
  // "starting", a first probe that also gives "starting" publishes nothing.
  if ((previous && *previous == health.Status) || !broadcaster_) return;
  broadcaster_->broadcast(DockerEvent::simpleEvent(id, "container", "health_status: " + health.Status, "", ""));
}

asio::awaitable<void> HealthCheckManager::runLoop(std::string containerId, Models::HealthcheckConfig config,
                                                  std::shared_ptr<Loop> loop) {
  auto log = namedLogger("keelbridge.healthcheck");
  const auto settings = timing(config, intervalFloorNs_);
  Tracker tracker(settings, Clock::now());
  const auto command = parseTest(config.Test);
  while (isCurrent(containerId, loop)) {
    const auto probeStart = std::chrono::system_clock::now();
    // The system clock dates the log entry, while the start period is measured on the steady
    // clock, which adjustments of the wall time do not move.
    const auto probeStartSteady = Clock::now();
    ProbeResult result;
    if (command) result = co_await probe_(containerId, *command, static_cast<std::uint64_t>(settings.timeout.count()));
    if (!isCurrent(containerId, loop)) co_return;
    if (result.containerGone) {
      // Removed behind the server's back: nothing left to probe, and a new container of the
      // same name must not inherit this loop.
      log->info("[healthcheck] {} is gone; its health check ends", containerId);
      endLoop(containerId, loop);
      co_return;
    }
    Models::HealthLogEntry entry{dateText(probeStart), dateText(std::chrono::system_clock::now()), result.exitCode, ""};
    std::string current = "starting";
    if (auto health = currentHealth(containerId)) current = health->Status;
    auto step = tracker.record(result.exitCode, probeStartSteady, current);
    updateStatus(containerId, loop, Models::ContainerHealth{step.status, step.streak, {}}, std::move(entry));
    if (result.exitCode != 0)
      log->debug("[healthcheck] {} → {} (streak={}, exit={})", containerId, step.status, step.streak, result.exitCode);
    // The first probe runs at once and the pause comes after it, counted from the end of the
    // probe, so a slow command stretches the time between two starts.
    if (co_await loop->stopped.waitFor(tracker.pause(Clock::now()))) co_return;
  }
}

// ---- default probe

HealthCheckManager::Probe HealthCheckManager::execProbe(std::shared_ptr<hostservice::ClientFactory> clients) {
  return [clients](std::string containerId, std::vector<std::string> command,
                   std::uint64_t timeoutNs) -> asio::awaitable<ProbeResult> {
    auto& inFlight = ProbesInFlight::shared();
    if (!inFlight.insert(containerId)) co_return ProbeResult{1, false};
    std::shared_ptr<hostservice::ClientProcess> process;
    bool gone = false;
    try {
      auto containers = clients->containers();
      auto snapshot = co_await containers->get(containerId);
      hostservice::ProcessConfiguration configuration = snapshot.configuration.initProcess;
      // command.front() needs a non-empty list, which parseTest guarantees whenever it gives a
      // command. The other settings of the container's init process are taken over unchanged.
      configuration.executable = command.front();
      configuration.arguments.assign(command.begin() + 1, command.end());
      configuration.terminal = false;
      process = co_await containers->createProcess(containerId, "hc-" + randomUUID(), configuration,
                                                   hostservice::Stdio{});
      co_await process->start();
    } catch (const hostservice::HostError& error) {
      // Only a notFound error that mentions the container's ID ends the loop. Any other notFound
      // counts as an ordinary failed probe.
      gone = error.code() == hostservice::ErrorCode::notFound &&
             error.message().find(containerId) != std::string::npos;
      process.reset();
    } catch (...) {
      process.reset();
    }
    if (!process) {
      // No waiter exists on this path, so the entry must be dropped here; otherwise each later
      // probe of the container would be refused with 1.
      inFlight.erase(containerId);
      co_return ProbeResult{1, gone};
    }

    auto wait = std::make_shared<ProbeWait>();
    auto waiter = [wait, process, containerId]() -> asio::awaitable<void> {
      std::int32_t code = 1;
      try {
        code = co_await process->wait(std::nullopt);
      } catch (...) {
      }
      {
        std::lock_guard guard(wait->mu);
        wait->code = code;
      }
      // The entry goes before the event is set: the awakened loop could otherwise begin its next
      // probe while the entry is still there and record a false failure.
      ProbesInFlight::shared().erase(containerId);
      wait->done.set();
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(waiter), asio::detached);

    const auto limit = std::chrono::nanoseconds(std::min<std::uint64_t>(timeoutNs, longestNs));
    if (co_await wait->done.waitFor(limit)) {
      std::lock_guard guard(wait->mu);
      co_return ProbeResult{wait->code, false};
    }
    // Over time: ask it to end, then make it end; the answer is a failure either way.
    asio::co_spawn(executor, signalProcess(process, "SIGTERM"), asio::detached);
    // The signals are sent from coroutines of their own, so a slow kill cannot delay the answer,
    // which comes at most about a second after the limit. The waiter keeps the process and its
    // entry until it really ends.
    if (!co_await wait->done.waitFor(1s)) asio::co_spawn(executor, signalProcess(process, "SIGKILL"), asio::detached);
    co_return ProbeResult{1, false};
  };
}

}  // namespace keelbridge
