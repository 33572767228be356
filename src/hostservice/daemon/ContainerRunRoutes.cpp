/*
 * Serves the requests that run a container and its processes: boot, create, start, wait, resize,
 * input, signals and stop. A handler looks up the record by id, reads the request's fields and
 * either answers at once or passes a job to the daemon's offload and resumes when it is done. A
 * run goes through containerBootstrap and then processStart with the container's own id; extra
 * processes go through processCreate and processStart. The record's run fields and forwarding are
 * shared with the exit handlers of watchRun and releasePortsOnExit, so processStart and
 * containerStop check them again after a co_await.
 */
#include "Containers.hpp"

#include "ContainerSetup.hpp"
#include "Transport.hpp"

#include <NetworkStore.hpp>

#include <hostservice/Error.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <csignal>

namespace hostservice::daemon {
namespace rt = hostservice::runtime;
using hostservice::detail::msSince;

namespace {

// The handed descriptors in stdin, stdout, stderr order; `present` says which were sent.
rt::Stdio takeStdio(Request& req) {
  rt::Stdio stdio;
  auto present = req.body.value("stdio", nlohmann::json::array());
  if (!present.is_array() || present.size() > 3) throw HostError(ErrorCode::invalidArgument, "invalid stdio list");
  // `next` counts descriptors, `i` counts slots: with [true, false, true] and two descriptors, the
  // first becomes stdin, the second stderr, and stdout stays unset.
  std::size_t next = 0;
  rt::Fd* slots[3] = {&stdio.in, &stdio.out, &stdio.err};
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!present[i].is_boolean() || !present[i].get<bool>()) continue;
    if (next >= req.fds.size()) throw HostError(ErrorCode::invalidArgument, "stdio descriptor missing");
    slots[i]->reset(req.fds[next++].release());
  }
  return stdio;
}

// A signal as callers send it: a name ("TERM", "SIGRTMIN+3") or a number. `fallback` stands
// for the empty text.
int signalNumber(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  if (auto number = rt::parseSignal(text)) return *number;
  throw HostError(ErrorCode::invalidArgument, "invalid signal: " + text);
}

}  // namespace

// Boots the container and answers once its init process exists; processStart starts that process
// later. Ports are opened before the job and networks attached inside it, and each is undone on
// failure at the level that took it.
Task<Reply> ContainerService::containerBootstrap(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "id"));
  auto stdio = takeStdio(req);
  std::vector<std::string> dynamicEnv;
  for (auto& [name, value] : req.body.value("dynamicEnv", std::map<std::string, std::string>{})) {
    // An '=' in the name would move the split: name "A=B" with value "c" would become "A=B=c",
    // which reads as A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos)
      throw HostError(ErrorCode::invalidArgument, "invalid environment variable name '" + name + "'");
    dynamicEnv.push_back(name + "=" + value);
  }
  auto container = record->runtime;
  // Shared, so that the job can be copied while the descriptors keep a single owner; the job moves
  // them out once.
  auto stdioPtr = std::make_shared<rt::Stdio>(std::move(stdio));
  const auto& networks = record->configuration.networks;
  // A running container is left alone, because the job starts with a detach that would cut the
  // live run off its networks.
  bool attach = !networks.empty() && container->state() != rt::Container::State::running;
  // A container that is booted or running keeps its ports (its bootstrap fails below).
  auto state = container->state();
  bool fresh = state == rt::Container::State::created || state == rt::Container::State::stopped;
  if (fresh) forwardPorts(record);
  // Everything is captured by copy, `networks` too although it is a reference here, so the job
  // reads nothing of the record while it runs.
  auto job = [this, container, stdioPtr, attach, networks, dynamicEnv, config = record->configuration] {
    auto& store = daemon_.networks();
    const auto& id = config.id;
    std::string gateway;
    const auto start = std::chrono::steady_clock::now();
    if (attach) {
      store.detach(id);  // what a run that ended on its own left behind
      gateway = store.attach(id, networks).front().ipv4Gateway;
    }
    const auto attached = msSince(start);
    try {
      // Has to stand between attach and bootstrap: the gateway comes from the attach, and the
      // container mounts the file when it boots.
      if (attach) writeResolvConf(config, gateway);
      auto init = container->bootstrap(std::move(*stdioPtr), dynamicEnv);
      spdlog::debug("container {}: booted in {:.1f} ms (networks {:.1f} ms)", id, msSince(start), attached);
      return init;
    } catch (...) {
      if (attach) store.detach(id);
      throw;
    }
  };
  std::shared_ptr<rt::Process> init;
  try {
    init = co_await d.offload(job);
  } catch (...) {
    // Only a forwarding that this request opened is dropped; a container that was already booted
    // keeps the one of its run.
    if (fresh) record->forwarding.reset();
    throw;
  }
  releasePortsOnExit(record, *init);
  co_return Reply{};
}

Task<Reply> ContainerService::processCreate(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "containerId"));
  auto processId = requireString(req.body, "processId");
  auto config = require<ProcessConfiguration>(req.body, "configuration");
  auto stdio = std::make_shared<rt::Stdio>(takeStdio(req));
  // The container's own id is reserved for init: findProcess maps it to initProcess, so an extra
  // process of that name could not be reached.
  if (record->runtime->process(processId) || processId == record->configuration.id)
    throw HostError(ErrorCode::exists, "process " + processId + " already exists");
  auto container = record->runtime;
  auto job = [container, processId, config, stdio] {
    container->createProcess(processId, processSpec(config), std::move(*stdio));
  };
  co_await d.offload(job);
  co_return Reply{};
}

// Starts a created process. For init it also opens a new run in the record before the start, and
// puts the old run's fields back if the start fails with no exit recorded.
Task<Reply> ContainerService::processStart(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "containerId"));
  auto processId = requireString(req.body, "processId");
  auto process = findProcess(*record, processId);
  if (process->pid() != 0)
    throw HostError(ErrorCode::invalidState, "process " + processId + " expected to be in created state");
  auto job = [process] { process->start(); };
  if (processId != record->configuration.id) {
    co_await d.offload(job);
    co_return Reply{};
  }
  // The run is marked before it starts: a short run's exit (and its auto-removal) may be
  // handled before this request resumes, and must not be undone by it.
  auto previousStart = record->started;
  auto previousExit = record->lastExitStatus;
  auto previousFinish = record->finished;
  auto previousOomKilled = record->oomKilled;
  record->started = std::chrono::system_clock::now();
  // A start date without an exit status marks a run under way; restore reads that pair as a
  // container that died with the service.
  record->lastExitStatus.reset();
  record->finished.reset();
  record->oomKilled = false;
  try {
    const auto start = std::chrono::steady_clock::now();
    co_await d.offload(job);
    spdlog::debug("container {}: started in {:.1f} ms", processId, msSince(start));
  } catch (...) {
    // An exit status at this point was set by watchRun's handler during the start, so the run did
    // take place and its result stays.
    if (!record->lastExitStatus) {
      record->started = previousStart;
      record->lastExitStatus = previousExit;
      record->finished = previousFinish;
      record->oomKilled = previousOomKilled;
    }
    throw;
  }
  // Written after the start, so a start that fails writes nothing from here. An auto-removal may
  // have taken the folder meanwhile, hence the check.
  if (!record->removed) recordLater(record);
  co_return Reply{};
}

// The exit code comes from one of three places: the remembered exits of auto-removed containers,
// the record of an earlier run, or the process itself through waitExit.
Task<Reply> ContainerService::processWait(Request& req) {
  auto containerId = requireString(req.body, "containerId");
  auto processId = requireString(req.body, "processId");
  // An auto-removed container's init still answers with the exit status it had.
  auto live = records_.find(containerId);
  // A live record goes before a remembered exit, as a new container may have taken the name. A
  // dead one has no runtime and does not count.
  bool isLive = live != records_.end() && !live->second->removed && live->second->runtime;
  if (auto gone = autoRemovedExits_.find(containerId); !isLive && gone != autoRemovedExits_.end() && processId == containerId) {
    Reply r;
    r.body["exitCode"] = gone->second;
    co_return r;
  }
  auto record = find(containerId);
  std::optional<std::chrono::seconds> timeout;
  if (req.body.contains("timeoutInSeconds")) timeout = std::chrono::seconds(require<std::int64_t>(req.body, "timeoutInSeconds"));
  Reply r;
  // Without an init process there is nothing to wait for, as after a restart of the service, when
  // the record knows the last run but the runtime container is new.
  if (processId == record->configuration.id && !record->runtime->initProcess()) {
    if (!record->lastExitStatus) throw HostError(ErrorCode::invalidState, "container " + processId + " has not run");
    r.body["exitCode"] = *record->lastExitStatus;
    co_return r;
  }
  r.body["exitCode"] = co_await waitExit(findProcess(*record, processId), timeout);
  co_return r;
}

Task<Reply> ContainerService::processResize(Request& req) {
  auto record = find(requireString(req.body, "containerId"));
  auto size = require<TerminalSize>(req.body, "size");
  findProcess(*record, requireString(req.body, "processId"))->resize(rt::TerminalSize{size.rows, size.columns});
  co_return Reply{};
}

Task<Reply> ContainerService::containerAttachStdin(Request& req) {
  auto record = find(requireString(req.body, "id"));
  if (req.fds.empty()) throw HostError(ErrorCode::invalidArgument, "input descriptor missing");
  record->runtime->attachInput(rt::Fd(req.fds.front().release()));
  co_return Reply{};
}

Task<Reply> ContainerService::processKill(Request& req) {
  auto record = find(requireString(req.body, "containerId"));
  int signal = signalNumber(requireString(req.body, "signal"), SIGKILL);
  findProcess(*record, requireString(req.body, "processId"))->kill(signal);
  co_return Reply{};
}

// Returns with the run ended and its ports and networks given back. A container that is neither
// running nor booted is left as it is and still gets a plain reply.
Task<Reply> ContainerService::containerStop(Request& req) {
  auto& d = daemon_;
  auto record = find(requireString(req.body, "id"));
  ContainerStopOptions options;
  if (req.body.contains("options")) options = require<ContainerStopOptions>(req.body, "options");
  // The default ("SIGTERM", or no text) gives way to the container's own stop signal.
  int signal = signalNumber(options.signal, SIGTERM);
  // With a stopSignal of "SIGINT", both "" and "SIGTERM" send SIGINT, while "TERM" is not the
  // default text and sends SIGTERM.
  if ((options.signal.empty() || options.signal == "SIGTERM") && record->configuration.stopSignal)
    signal = signalNumber(*record->configuration.stopSignal, SIGTERM);
  auto container = record->runtime;
  // A booted container that never started is let go too (its boot attached its networks).
  auto state = container->state();
  if (state != rt::Container::State::running && state != rt::Container::State::booted) co_return Reply{};
  record->stopping = true;
  auto forwarding = record->forwarding;
  auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(0, options.timeoutInSeconds) * 1000);
  auto job = [container, signal, timeout] { container->stop(signal, timeout); };
  co_await d.offload(job);
  record->stopping = false;
  // Its ports are free when the stop returns (unless a new run has taken over meanwhile).
  if (forwarding && record->forwarding == forwarding) record->forwarding.reset();
  // This reference would otherwise keep the forwarding alive through the detach below.
  forwarding.reset();
  if (!record->configuration.networks.empty()) co_await detachNetworks(record->configuration.id);
  co_return Reply{};
}

// Leaves the record alone: if the signal ends the run, watchRun's handler records it.
Task<Reply> ContainerService::containerKill(Request& req) {
  auto record = find(requireString(req.body, "id"));
  record->runtime->kill(signalNumber(requireString(req.body, "signal"), SIGKILL));
  co_return Reply{};
}

void ContainerService::addRunRoutes() {
  daemon_.addRoutes(*this, {
      {"containerBootstrap", &ContainerService::containerBootstrap},
      {"processCreate", &ContainerService::processCreate},
      {"processStart", &ContainerService::processStart},
      {"processWait", &ContainerService::processWait},
      {"processResize", &ContainerService::processResize},
      {"containerAttachStdin", &ContainerService::containerAttachStdin},
      {"processKill", &ContainerService::processKill},
      {"containerStop", &ContainerService::containerStop},
      {"containerKill", &ContainerService::containerKill},
  });
}

}  // namespace hostservice::daemon
